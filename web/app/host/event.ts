// Events between the host and its pages ("login-window-closed", "oauth://url", ...).
import { hostInternals, invoke, type HostEventMessage } from "./core.ts";

export type { HostEventMessage } from "./core.ts";
export type UnlistenFn = () => void;

/**
 * Subscribes to an event from any target. Answers, once the host has confirmed the subscription,
 * a function that removes it; the handler stops at once when it is called.
 */
export async function listen<T>(
  event: string,
  handler: (message: HostEventMessage<T>) => void,
): Promise<UnlistenFn> {
  const host = hostInternals();
  const id = host.addListener(
    event,
    handler as (message: HostEventMessage) => void,
  );
  try {
    await host.invoke("plugin:event|listen", { event, handler: id });
  } catch (error) {
    host.removeListener(id);
    throw error;
  }
  return () => {
    host.removeListener(id);
    host
      .invoke("plugin:event|unlisten", { event, eventId: id })
      .catch(() => undefined);
  };
}

/** Sends an event to every page that listens for it. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload: payload ?? null });
}

/** Sends an event to the page of the window with this label only. */
export async function emitTo(
  target: string,
  event: string,
  payload?: unknown,
): Promise<void> {
  await invoke("plugin:event|emit_to", {
    target,
    event,
    payload: payload ?? null,
  });
}
