import { base64UrlEncode, randomBytes } from "../vault/crypto.ts";
import type { DeviceSecretProvider } from "../vault/deviceSecret.ts";
import type { HostCommandCall } from "./hostInterfaces.ts";

export const deviceSecretBytes = 32;

/** 32 secure random bytes as base64url without "=": 43 characters. */
export function newDeviceSecret(): string {
  return base64UrlEncode(randomBytes(deviceSecretBytes));
}

/**
 * The device-secret provider backed by the host's credential store. Calls that
 * overlap while no secret is stored share one creation: two secrets written one
 * after the other would leave a copy sealed with the first unopenable.
 */
export function createDesktopSecretProvider(
  call: HostCommandCall,
): DeviceSecretProvider {
  let pendingCreation: Promise<string> | null = null;

  const createAndStore = async (): Promise<string> => {
    const secret = newDeviceSecret();
    await call("device_secret_set", { value: secret });
    return secret;
  };

  return {
    async get() {
      const stored = await call("device_secret_get", {});
      if (typeof stored === "string" && stored.length > 0) return stored;
      if (!pendingCreation) {
        pendingCreation = createAndStore().finally(() => {
          pendingCreation = null;
        });
      }
      return pendingCreation;
    },
    async clear() {
      await call("device_secret_clear", {});
    },
  };
}
