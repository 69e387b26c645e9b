// The loopback sign-in listener: a small HTTP server on this machine that answers the sign-in
// redirect with a page and reports the address it received as the event "oauth://url" (or
// "oauth://invalid-url" with a text when the request could not be read).
import { invoke } from "./core.ts";

export const redirectEvent = "oauth://url";
export const invalidRedirectEvent = "oauth://invalid-url";

/** Starts a listener that answers every request with `response` (HTML); answers its port. */
export async function start(config: { response: string }): Promise<number> {
  const port = await invoke<number>("plugin:oauth|start", {
    response: config.response,
  });
  if (!Number.isInteger(port))
    throw new Error(`the host answered no port: ${String(port)}`);
  return port;
}

/** Stops the listener on that port. */
export async function cancel(port: number): Promise<void> {
  await invoke("plugin:oauth|cancel", { port });
}
