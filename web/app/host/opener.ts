// Opens addresses with the desktop's default handler. The host opens only "mailto:", "tel:",
// "http://" and "https://" addresses and refuses every other.
import { invoke } from "./core.ts";

export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}

/** Shows a file or folder (an absolute path) in the file manager. */
export async function revealItemInDir(path: string): Promise<void> {
  await invoke("plugin:opener|reveal_item_in_dir", { path });
}
