// The device secret that seals this device's copy of the vault key. Inside the
// desktop host a provider hands it over from the OS credential store; in a
// browser there is none, and a remembered key is kept plain.

export interface DeviceSecretProvider {
  /** The device secret, or null/"" when there is none; may create one; may fail. */
  get(): Promise<string | null>;
  /** Removes the device secret; may fail. */
  clear(): Promise<void>;
}

export const deviceSecretProviderWaitMs = 5_000;

let provider: DeviceSecretProvider | null = null;
let armedRelease: (() => void) | null = null;
let armedSignal: Promise<void> | null = null;

/** Arms the start-up wait (inside the host, before the provider's installation starts). */
export function expectDeviceSecretProvider(): void {
  if (armedSignal) return;
  armedSignal = new Promise<void>((resolve) => {
    armedRelease = resolve;
  });
}

/** Installs the provider (or none, when its installation failed) and releases every waiter. */
export function setDeviceSecretProvider(
  next: DeviceSecretProvider | null,
): void {
  provider = next;
  const release = armedRelease;
  armedRelease = null;
  armedSignal = null;
  release?.();
}

export function hasDeviceSecretProvider(): boolean {
  return provider !== null;
}

/**
 * Completes when the provider is installed (or its installation gave up), or
 * after `limitMs`. A wait that runs out stays armed, so a later call waits again.
 */
export async function waitForDeviceSecretProvider(
  limitMs: number = deviceSecretProviderWaitMs,
): Promise<void> {
  const signal = armedSignal;
  if (!signal || provider) return;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, limitMs);
  });
  try {
    await Promise.race([signal, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

/** The device secret, or null when there is no provider, it fails, or it has none. */
export async function readDeviceSecret(): Promise<string | null> {
  if (!provider) return null;
  try {
    const secret = await provider.get();
    return typeof secret === "string" && secret.length > 0 ? secret : null;
  } catch {
    return null;
  }
}

/** Removes the device secret; never fails (the device copy goes regardless). */
export async function clearDeviceSecret(): Promise<void> {
  if (!provider) return;
  try {
    await provider.clear();
  } catch {
    // The copy sealed with it is deleted by the caller all the same.
  }
}
