// Devices of one account for the sync tests: each a Chromium page of its own (own IndexedDB)
// running syncDevice.ts against the local cloud, driven from the test.
import { randomBytes } from "node:crypto";
import type { Page } from "playwright-core";
import { signIn, type LocalCloud } from "../localcloud/server.ts";
import { loadModulesInPage, type BrowserHarness } from "./harness.ts";
import type * as DeviceModule from "./syncDevice.ts";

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
