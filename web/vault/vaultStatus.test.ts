// The pure vault status decision.
import { describe, expect, it } from "vitest";
import {
  isEpochStale,
  vaultLockReasonOf,
  vaultStatusOf,
  type VaultStatusFacts,
} from "./vaultStatus.ts";

const none: VaultStatusFacts = {
  deviceKey: false,
  staleKey: false,
  unreachable: false,
  hasServerKeys: false,
  miss: "none",
};

describe("vault status decision", () => {
  it.each([
    ["current device key", { deviceKey: true }, "open", null],
    [
      "device key, server unreachable",
      { deviceKey: true, unreachable: true },
      "open",
      null,
    ],
    [
      "stale device key",
      { deviceKey: true, staleKey: true, hasServerKeys: true },
      "locked",
      "stale",
    ],
    [
      "no key, account has a vault",
      { hasServerKeys: true },
      "locked",
      "no-key",
    ],
    ["no key, offline", { unreachable: true }, "locked", "offline"],
    [
      "unreadable copy, offline",
      { unreachable: true, miss: "unreadable" },
      "locked",
      "unreadable",
    ],
    [
      "unreadable copy, account has a vault",
      { hasServerKeys: true, miss: "unreadable" },
      "locked",
      "unreadable",
    ],
    ["no key, no vault", {}, "off", null],
    [
      "unreadable copy but no vault on the server",
      { miss: "unreadable" },
      "off",
      null,
    ],
  ] as const)("%s", (_name, overrides, status, reason) => {
    const facts = { ...none, ...overrides };
    expect(vaultStatusOf(facts)).toBe(status);
    expect(vaultLockReasonOf({ ...facts, status: vaultStatusOf(facts) })).toBe(
      reason,
    );
  });

  it.each([
    [null, 3, false],
    [2, null, false],
    [null, null, false],
    [2, 3, true],
    [3, 3, false],
  ] as const)("isEpochStale(%s, %s) is %s", (local, server, stale) => {
    expect(isEpochStale(local, server)).toBe(stale);
  });
});
