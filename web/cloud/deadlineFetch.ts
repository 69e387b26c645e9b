// The backend client's fetch: a request whose answer has not begun by its deadline is aborted, so
// a server that accepted the connection and went quiet ends a sync cycle with an error instead of
// holding it (and every cycle after it) for ever. The answer's body, once begun, is not timed.
import { NoAnswerError } from "../model/deadline.ts";

/** Time for the answer to begin when the request carries no body. */
export const answerStartMs = 30_000;
/** A slow link still carries this much of a request's body each second. */
export const slowestUploadBytesPerSecond = 32 * 1024;

/** About how many bytes the request's body holds (a text counts a byte per character). */
export function requestBodyBytes(body: BodyInit | null | undefined): number {
  if (body == null) return 0;
  if (typeof body === "string") return body.length;
  if (body instanceof Blob) return body.size;
  if (body instanceof ArrayBuffer || ArrayBuffer.isView(body))
    return body.byteLength;
  if (body instanceof FormData) {
    let bytes = 0;
    for (const value of body.values())
      bytes += typeof value === "string" ? value.length : value.size;
    return bytes;
  }
  return 0;
}

export function answerDeadlineMs(bodyBytes: number): number {
  return (
    answerStartMs + Math.ceil((bodyBytes / slowestUploadBytesPerSecond) * 1000)
  );
}

export function fetchWithDeadline(
  base: typeof fetch = (input, init) => fetch(input, init),
): typeof fetch {
  return async (input, init) => {
    const controller = new AbortController();
    const outer = init?.signal;
    const forward = () => controller.abort(outer?.reason);
    if (outer?.aborted) forward();
    else outer?.addEventListener("abort", forward, { once: true });
    const timer = setTimeout(
      () => controller.abort(new NoAnswerError("요청")),
      answerDeadlineMs(requestBodyBytes(init?.body)),
    );
    try {
      return await base(input, { ...init, signal: controller.signal });
    } finally {
      clearTimeout(timer);
    }
  };
}
