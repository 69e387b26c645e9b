// The debouncers that hold back saves and sync requests.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Debouncer, KeyedDebouncer } from "./debounce.ts";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("Debouncer", () => {
  it("runs only the last scheduled callback, a full wait after the last schedule", () => {
    const debouncer = new Debouncer(400);
    const calls: string[] = [];
    debouncer.schedule(() => calls.push("first"));
    vi.advanceTimersByTime(300);
    debouncer.schedule(() => calls.push("second"));
    vi.advanceTimersByTime(399);
    expect(calls).toEqual([]);
    expect(debouncer.hasPending()).toBe(true);
    vi.advanceTimersByTime(1);
    expect(calls).toEqual(["second"]);
    expect(debouncer.hasPending()).toBe(false);
  });

  it("flush runs the pending callback now and once; cancel drops it", () => {
    const debouncer = new Debouncer(400);
    const run = vi.fn();
    debouncer.schedule(run);
    debouncer.flush();
    expect(run).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1000);
    expect(run).toHaveBeenCalledTimes(1);

    debouncer.schedule(run);
    debouncer.cancel();
    expect(debouncer.hasPending()).toBe(false);
    vi.advanceTimersByTime(1000);
    debouncer.flush();
    expect(run).toHaveBeenCalledTimes(1);
  });
});

describe("KeyedDebouncer", () => {
  it("keeps one pending callback per key and flushes them all, even past one that throws", () => {
    const debouncer = new KeyedDebouncer(400);
    const saved: string[] = [];
    debouncer.schedule("a", () => saved.push("a1"));
    debouncer.schedule("b", () => {
      throw new Error("write failed");
    });
    debouncer.schedule("a", () => saved.push("a2"));
    debouncer.schedule("c", () => saved.push("c"));
    expect(debouncer.hasPending("a")).toBe(true);

    expect(() => debouncer.flushAll()).toThrow("write failed");
    expect(saved).toEqual(["a2", "c"]);
    expect(debouncer.hasPending()).toBe(false);
    vi.advanceTimersByTime(1000);
    expect(saved).toEqual(["a2", "c"]);
  });
});
