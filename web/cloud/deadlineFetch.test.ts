import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NoAnswerError } from "../model/deadline.ts";
import {
  answerDeadlineMs,
  answerStartMs,
  fetchWithDeadline,
  requestBodyBytes,
} from "./deadlineFetch.ts";

/** A server that never answers until the request is aborted, then fails as fetch does. */
function quietServer() {
  const seen: AbortSignal[] = [];
  const base = ((_input: RequestInfo | URL, init?: RequestInit) =>
    new Promise<Response>((_, reject) => {
      const signal = init!.signal!;
      seen.push(signal);
      signal.addEventListener("abort", () => reject(signal.reason));
    })) as typeof fetch;
  return { base, seen };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("fetchWithDeadline", () => {
  it("aborts a request whose answer has not begun by its deadline, longer for a larger body", async () => {
    const { base } = quietServer();
    const request = fetchWithDeadline(base);
    const small = request("https://backend/rest", { method: "GET" });
    const smallFailed = expect(small).rejects.toBeInstanceOf(NoAnswerError);
    const body = "x".repeat(64 * 1024);
    let largeSettled = false;
    const large = request("https://backend/rest", { method: "POST", body });
    large.catch(() => (largeSettled = true));
    await vi.advanceTimersByTimeAsync(answerStartMs);
    await smallFailed;
    expect(largeSettled).toBe(false);
    await vi.advanceTimersByTimeAsync(answerDeadlineMs(body.length));
    expect(largeSettled).toBe(true);
  });

  it("an answer in time clears the timer; the caller's own abort still reaches the request", async () => {
    const answered = fetchWithDeadline(async () => new Response("ok"));
    expect(await (await answered("https://backend/")).text()).toBe("ok");
    expect(vi.getTimerCount()).toBe(0);

    const { base, seen } = quietServer();
    const caller = new AbortController();
    const request = fetchWithDeadline(base)("https://backend/", {
      signal: caller.signal,
    });
    caller.abort(new Error("사용자가 멈춤"));
    await expect(request).rejects.toThrow("사용자가 멈춤");
    expect(seen[0]!.aborted).toBe(true);
  });

  it("counts the bytes of each kind of body", () => {
    const cases: [BodyInit | null | undefined, number][] = [
      [undefined, 0],
      [null, 0],
      ["abc", 3],
      [new Uint8Array(5), 5],
      [new ArrayBuffer(6), 6],
      [new Blob(["1234567"]), 7],
      [new URLSearchParams("a=1"), 0],
    ];
    const form = new FormData();
    form.append("name", "ab");
    form.append("file", new Blob(["12345"]));
    cases.push([form, 7]);
    for (const [body, bytes] of cases)
      expect(requestBodyBytes(body)).toBe(bytes);
  });
});
