// One way for the app to show a notification: through the host when it runs inside it, else the web's own.
import { getDesktopBridge } from "./desktopBridge.ts";

export interface NotificationRequest {
  title: string;
  body?: string;
  tag?: string;
  onClick?: () => void;
}

/**
 * Shows a notification through the host when it takes it, else through the web
 * notification interface. True when shown or handed to the host. The host gets
 * only title and body: a tag or click action cannot cross to it.
 */
export async function showNotification(
  request: NotificationRequest,
): Promise<boolean> {
  const bridge = getDesktopBridge();
  if (bridge) {
    try {
      const notice =
        request.body === undefined
          ? { title: request.title }
          : { title: request.title, body: request.body };
      if (await bridge.notify(notice)) return true;
    } catch {
      // fall through to the web notification interface
    }
  }
  const WebNotification = globalThis.Notification;
  if (typeof WebNotification !== "function") return false;
  try {
    let permission = WebNotification.permission;
    if (permission === "default")
      permission = await WebNotification.requestPermission();
    if (permission !== "granted") return false;
    const shown = new WebNotification(request.title, {
      body: request.body,
      tag: request.tag,
    });
    const onClick = request.onClick;
    if (onClick) {
      shown.onclick = () => {
        onClick();
        shown.close();
      };
    }
    return true;
  } catch {
    return false;
  }
}
