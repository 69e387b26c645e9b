// Desktop notifications through the host: a title and a body, nothing else.
import { invoke } from "./core.ts";

export async function isPermissionGranted(): Promise<boolean> {
  return (
    (await invoke<boolean>("plugin:notification|is_permission_granted")) ===
    true
  );
}

/** The permission state text; only "granted" counts. */
export async function requestPermission(): Promise<string> {
  return String(await invoke<string>("plugin:notification|request_permission"));
}

/** Hands the notification to the host; a failure to show it arrives later, if at all. */
export async function sendNotification(options: {
  title: string;
  body?: string;
}): Promise<void> {
  const shown: { title: string; body?: string } = { title: options.title };
  if (options.body !== undefined) shown.body = options.body;
  await invoke("plugin:notification|notify", { options: shown });
}
