// Web Crypto steps under a test's control: passphrase derivations at a few rounds for tests whose
// subject is not the round count, and one step held back until the test lets it go.

import { vi } from "vitest";
import { pbkdf2Iterations } from "../cipher.ts";

const subtle = globalThis.crypto.subtle;
type HeldStep = "deriveKey" | "decrypt" | "generateKey" | "encrypt";
type Step = (...args: unknown[]) => Promise<unknown>;
const realSteps = Object.fromEntries(
  (["deriveKey", "decrypt", "generateKey", "encrypt"] as const).map((step) => [
    step,
    subtle[step] as Step,
  ]),
) as Record<HeldStep, Step>;
const realDeriveKey = subtle.deriveKey.bind(subtle);

/** PBKDF2 rounds run while quick; every wrap still records, and is checked for, its full count. */
const quickRounds = 1_000;

function isPbkdf2(algorithm: AlgorithmIdentifier | Pbkdf2Params): boolean {
  return typeof algorithm === "object" && algorithm.name === "PBKDF2";
}

/**
 * Until the mocks are restored, passphrase derivations run a few rounds: the tests then take the
 * same time on a loaded machine as on an idle one. Both sides of a wrap go through here, so wraps
 * made and opened in the test agree.
 */
export function deriveQuickly(): void {
  vi.spyOn(subtle, "deriveKey").mockImplementation(
    (algorithm, baseKey, derivedKeyType, extractable, keyUsages) =>
      realDeriveKey(
        isPbkdf2(algorithm)
          ? { ...(algorithm as Pbkdf2Params), iterations: quickRounds }
          : algorithm,
        baseKey,
        derivedKeyType,
        extractable,
        keyUsages,
      ),
  );
}

/**
 * A time limit for a test doing about `derivations` passphrase derivations at the full count, from
 * one derivation timed now: it follows the machine's speed and load, not a fixed figure.
 */
export async function limitForDerivations(
  derivations: number,
): Promise<number> {
  const material = await subtle.importKey(
    "raw",
    new TextEncoder().encode("passphrase"),
    "PBKDF2",
    false,
    ["deriveKey"],
  );
  const started = performance.now();
  await realDeriveKey(
    {
      name: "PBKDF2",
      hash: "SHA-256",
      salt: new Uint8Array(16),
      iterations: pbkdf2Iterations,
    },
    material,
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt"],
  );
  const oneMs = performance.now() - started;
  // Room for the load to grow tenfold while the file runs.
  return 5_000 + Math.ceil(10 * derivations * oneMs);
}

/**
 * Holds the next call of the step (after `passing` calls that run as usual) until `release`;
 * `reached` settles once the call is made. The step then runs as it would have.
 */
export function holdNext(
  step: HeldStep,
  passing = 0,
): {
  reached: Promise<void>;
  release: () => void;
} {
  let reach = () => {};
  let release = () => {};
  const reached = new Promise<void>((resolve) => (reach = resolve));
  const released = new Promise<void>((resolve) => (release = resolve));
  // The step as it runs now (quick, when so set), not through the calls queued here.
  const installed = subtle[step];
  const current: Step =
    (vi.isMockFunction(installed)
      ? (installed.getMockImplementation() as Step | undefined)
      : undefined) ?? realSteps[step];
  const spy = vi.spyOn(subtle, step) as unknown as {
    mockImplementationOnce(
      fn: (...args: unknown[]) => Promise<unknown>,
    ): unknown;
  };
  for (let call = 0; call < passing; call += 1)
    spy.mockImplementationOnce((...args) => current.apply(subtle, args));
  spy.mockImplementationOnce(async (...args) => {
    reach();
    await released;
    return current.apply(subtle, args);
  });
  return { reached, release };
}
