// Devices of one account for the sync tests: each a Chromium page of its own (own IndexedDB)
// running syncDevice.ts against the local cloud, driven from the test.
import { randomBytes } from "node:crypto";
import type { Page } from "playwright-core";
import { signIn, type LocalCloud } from "../localcloud/server.ts";
import { loadModulesInPage, type BrowserHarness } from "./harness.ts";
import type * as DeviceModule from "./syncDevice.ts";

type DeviceApi = typeof DeviceModule;
type Callable = {
  [K in keyof DeviceApi]: DeviceApi[K] extends (...args: never[]) => unknown
    ? K
    : never;
}[keyof DeviceApi];

export interface Device {
  page: Page;
  call<K extends Callable>(
    name: K,
    ...args: Parameters<DeviceApi[K]>
  ): Promise<Awaited<ReturnType<DeviceApi[K]>>>;
  /** The engine's statuses so far. */
  statuses(): Promise<DeviceApi["statuses"]>;
  /** Waits for any cycle in flight, then runs one (the store's own sync action). */
  syncNow(): Promise<void>;
  /** Signs in again (a new session) and hands the engine a new adapter. */
  signInAgain(): Promise<void>;
}

export interface Account {
  email: string;
  /** Raw bytes of the account's vault key, the same on every device. */
  vaultKey: number[];
}

export function newAccount(email: string): Account {
  return { email, vaultKey: [...randomBytes(32)] };
}

export async function openDevice(
  harness: BrowserHarness,
  cloud: Pick<LocalCloud, "url" | "anonKey">,
  account: Account,
): Promise<Device> {
  const page = await harness.newPage();
  await loadModulesInPage(page, { device: "/tests/browser/syncDevice.ts" });
  const call: Device["call"] = (name, ...args) =>
    page.evaluate(
      ([name, args]) =>
        (
          globalThis as unknown as {
            modules: { device: Record<string, (...a: unknown[]) => unknown> };
          }
        ).modules.device[name]!(...args),
      [name, args] as [string, unknown[]],
    ) as never;
  const startSession = async () => {
    const { session, user } = await signIn(cloud, account.email);
    await call("start", {
      url: cloud.url,
      anonKey: cloud.anonKey,
      accessToken: session.access_token,
      refreshToken: session.refresh_token,
      userId: user.id,
      vaultKey: account.vaultKey,
    });
  };
  await startSession();
  return {
    page,
    call,
    statuses: () =>
      page.evaluate(
        () =>
          (globalThis as unknown as { modules: { device: DeviceApi } }).modules
            .device.statuses,
      ),
    syncNow: () => call("flush"),
    signInAgain: startSession,
  };
}
