// The command call of the desktop host. The host injects its page interface into every page of
// the app's origin before the page's own scripts run; outside the host it is absent, and every
// call here fails with HostUnavailableError instead.

/** What the host's injected script offers under `__TAVREL_INTERNALS__`. */
export interface HostInternals {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  addListener(
    event: string,
    handler: (message: HostEventMessage) => void,
  ): number;
  removeListener(id: number): void;
}

export interface HostEventMessage<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export class HostUnavailableError extends Error {
  constructor() {
    super("the desktop host's page interface is not available");
    this.name = "HostUnavailableError";
  }
}

export function hostInternals(): HostInternals {
  const scope = (typeof window === "undefined" ? undefined : window) as
    (Record<string, unknown> & Window) | undefined;
  const internals = scope?.["__TAVREL_INTERNALS__"] as
    HostInternals | undefined;
  if (!internals || typeof internals.invoke !== "function")
    throw new HostUnavailableError();
  return internals;
}

/**
 * Sends one command; answers its JSON result, or fails with the host's text (a string).
 * Arguments must be plain JSON.
 */
export async function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  return (await hostInternals().invoke(command, args)) as T;
}
