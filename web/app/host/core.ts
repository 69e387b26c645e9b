// The command call of the desktop host. The host injects its page interface into every page of
// the app's origin before the page's own scripts run; outside the host it is absent, and every
// call here fails with HostUnavailableError instead. The interface is handed out to the first
// claim only and kept here, not on a global, so a frame that reaches the page's globals finds
// nothing it can call.

/**
 * What the page's claim of the host's interface answers. An answer that is an object or an array
 * comes without a prototype, so that nothing the page's realm holds is asked about it.
 */
export interface HostInternals {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  addListener(
    event: string,
    handler: (message: HostEventMessage) => void,
  ): number;
  removeListener(id: number): void;
}

/** What the host's injected script leaves under `__TAVREL_INTERNALS__`. */
interface HostPageInterface {
  claim(): HostInternals | null;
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

let claimedFrom: unknown = null;
let claimed: HostInternals | null = null;

export function hostInternals(): HostInternals {
  const scope = (typeof window === "undefined" ? undefined : window) as
    (Record<string, unknown> & Window) | undefined;
  const page = scope?.["__TAVREL_INTERNALS__"] as
    Partial<HostPageInterface> | undefined;
  if (page && page === claimedFrom && claimed) return claimed;
  const internals = typeof page?.claim === "function" ? page.claim() : null;
  if (!internals || typeof internals.invoke !== "function")
    throw new HostUnavailableError();
  claimedFrom = page;
  claimed = internals;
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
