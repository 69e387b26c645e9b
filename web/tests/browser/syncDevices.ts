// Devices of one account for the sync tests: each a Chromium page of its own (own IndexedDB)
// running syncDevice.ts against the local cloud, driven from the test.
import { randomBytes } from "node:crypto";
import type { Page } from "playwright-core";
import {
  signIn,
  type LocalCloud,
  type SignedIn,
} from "../localcloud/server.ts";
import { loadModulesInPage, type BrowserHarness } from "./harness.ts";
import type * as DeviceModule from "./syncDevice.ts";
import type { DeviceSetup } from "./syncDevice.ts";

type DeviceApi = typeof DeviceModule;

/** The names of a module's exported functions. */
export type Callable<M> = {
  [K in keyof M]: M[K] extends (...args: never[]) => unknown ? K : never;
}[keyof M] &
  string;
export type ArgsOf<F> = F extends (...args: infer A) => unknown ? A : never;
type AnswerOf<F> = F extends (...args: never[]) => infer R ? Awaited<R> : never;

/** Calls an export of a module that loadModulesInPage left on the page under `module`. */
export function callInPage<M, K extends Callable<M>>(
  page: Page,
  module: string,
  name: K,
  ...args: ArgsOf<M[K]>
): Promise<AnswerOf<M[K]>> {
  return page.evaluate(
    ([module, name, args]) =>
      (
        globalThis as unknown as {
          modules: Record<string, Record<string, (...a: unknown[]) => unknown>>;
        }
      ).modules[module]![name]!(...args),
    [module, name, args] as [string, string, unknown[]],
  ) as Promise<AnswerOf<M[K]>>;
}

export interface Device {
  page: Page;
  call<K extends Callable<DeviceApi>>(
    name: K,
    ...args: ArgsOf<DeviceApi[K]>
  ): Promise<AnswerOf<DeviceApi[K]>>;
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

/** A new session of the account, and what a device page needs to use it. */
export async function signInDevice(
  cloud: Pick<LocalCloud, "url" | "anonKey">,
  account: Account,
): Promise<{ setup: DeviceSetup; signedIn: SignedIn }> {
  const signedIn = await signIn(cloud, account.email);
  const setup = {
    url: cloud.url,
    anonKey: cloud.anonKey,
    accessToken: signedIn.session.access_token,
    refreshToken: signedIn.session.refresh_token,
    userId: signedIn.user.id,
    vaultKey: account.vaultKey,
  };
  return { setup, signedIn };
}

export async function openDevice(
  harness: BrowserHarness,
  cloud: Pick<LocalCloud, "url" | "anonKey">,
  account: Account,
): Promise<Device> {
  const page = await harness.newPage();
  await loadModulesInPage(page, { device: "/tests/browser/syncDevice.ts" });
  const call: Device["call"] = (name, ...args) =>
    callInPage<DeviceApi, typeof name>(page, "device", name, ...args);
  const startSession = async () => {
    const { setup } = await signInDevice(cloud, account);
    await call("start", setup);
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
