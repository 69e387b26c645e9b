import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NoAnswerError, withinTime } from "./deadline.ts";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("withinTime", () => {
  it("passes on an answer or a failure that comes in time, and rejects once the time is up", async () => {
    await expect(withinTime(Promise.resolve(7), 100, "값")).resolves.toBe(7);
    await expect(
      withinTime(Promise.reject(new Error("거절")), 100, "값"),
    ).rejects.toThrow("거절");

    const never = withinTime(new Promise<number>(() => {}), 100, "열쇠 읽기");
    const outcome = expect(never).rejects.toThrow(
      new NoAnswerError("열쇠 읽기"),
    );
    await vi.advanceTimersByTimeAsync(99);
    await vi.advanceTimersByTimeAsync(1);
    await outcome;
    expect(vi.getTimerCount()).toBe(0);
  });
});
