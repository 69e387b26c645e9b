// The vault's device secret kept in the host's credential store, read or made through host commands.
import { base64UrlEncode, randomBytes } from "../vault/crypto.ts";
import type { DeviceSecretProvider } from "../vault/deviceSecret.ts";
import type { HostCommandCall } from "./hostInterfaces.ts";

export const deviceSecretBytes = 32;

/** 32 secure random bytes as base64url without "=": 43 characters. */
export function newDeviceSecret(): string {
  return base64UrlEncode(randomBytes(deviceSecretBytes));
}

/**
 * The device-secret provider backed by the host's credential store.
 *
 * A new secret is made only when the host says plainly that none is stored;
 * a failed or odd answer fails the call, since writing a new secret over one
 * that could not be read leaves every copy sealed with it unopenable. One
 * get-or-create runs at a time and overlapping calls share its answer: the
 * host answers in any order, so two lookups could otherwise both see "none"
 * and write two secrets.
 */
export function createDesktopSecretProvider(
  call: HostCommandCall,
): DeviceSecretProvider {
  let inFlight: Promise<string> | null = null;

  const getOrCreate = async (): Promise<string> => {
    const stored = await call("device_secret_get", {});
    if (typeof stored === "string" && stored.length > 0) return stored;
    if (stored !== null && stored !== "") {
      throw new Error("the host's device secret is not a text");
    }
    const secret = newDeviceSecret();
    await call("device_secret_set", { value: secret });
    return secret;
  };

  return {
    get() {
      inFlight ??= getOrCreate().finally(() => {
        inFlight = null;
      });
      return inFlight;
    },
    async clear() {
      await call("device_secret_clear", {});
    },
  };
}
