// Stand-ins for the cloud side of the store: a sign-in whose answers a test sets, an adapter over
// an in-memory key row, and an engine that records what the store asked of it.

import { generateVaultKey, wrapKeyWithPassphrase } from "../../vault/crypto.ts";
import { proveKeyRow } from "../../vault/keyRowProof.ts";
import type { MasterWrap } from "../../vault/masterWrap.ts";
import { memoryKeyRow, type MemoryKeyRow } from "../../vault/testing/fakes.ts";
import type { WrappedKeys } from "../../vault/wrappedKeys.ts";
import { createAppStore } from "../appStore.ts";
import type {
  AuthServices,
  StoreCloudAdapter,
  StoreServices,
  StoreSyncEngine,
  StoreUser,
  SyncEvents,
} from "../services.ts";

export interface StandInAdapter extends StoreCloudAdapter, MemoryKeyRow {
  user: StoreUser;
  vaultKey: CryptoKey | null;
}

export interface StandInAuth extends AuthServices {
  user: StoreUser | null;
  session: boolean | null;
  announce(user: StoreUser | null): void;
  calls: string[];
}

export interface StandInEngine extends StoreSyncEngine {
  events: SyncEvents;
  adapter: StoreCloudAdapter | null;
  adapters: (StoreCloudAdapter | null)[];
  flushes: number;
  /** A cycle the test runs by hand; `flush` waits for it like the real engine. */
  inFlight: Promise<void> | null;
}

/**
 * A key row of the account holding a passphrase wrap (the check of a lock's passphrase), proven
 * under its key at `epoch` with `byMaster` as the account's own choice.
 */
export async function passphraseKeyRow(
  account: string,
  passphrase: string,
  {
    epoch = 1,
    byMaster = null,
  }: { epoch?: number; byMaster?: MasterWrap | null } = {},
): Promise<WrappedKeys> {
  const key = await generateVaultKey();
  return {
    byPass: await wrapKeyWithPassphrase(key, passphrase),
    byRecovery: null,
    byMaster,
    epoch,
    proof: await proveKeyRow(key, account, {
      epoch,
      seq: 1,
      byMaster,
      lineage: [],
    }),
  };
}

/** A sign-in whose user and session answers a test sets, announcing a user as the backend would. */
export function standInAuth(): StandInAuth {
  const listeners = new Set<(user: StoreUser | null) => void>();
  const auth: StandInAuth = {
    user: null,
    session: true,
    calls: [],
    isBackendConfigured: () => true,
    currentUser: async () => auth.user,
    onUserChange: (callback) => {
      listeners.add(callback);
      return () => listeners.delete(callback);
    },
    checkSession: async () => auth.session,
    signOutOthers: async () => void auth.calls.push("others"),
    signOutLocal: async () => void auth.calls.push("local"),
    signOutEverywhere: async () => void auth.calls.push("global"),
    announce: (user) => {
      auth.user = user;
      for (const listener of listeners) listener(user);
    },
  };
  return auth;
}

export function standInServices(rows: Record<string, WrappedKeys | null> = {}) {
  const auth = standInAuth();
  const adapters = new Map<string, StandInAdapter>();
  const adapterFor = (user: StoreUser): StandInAdapter => {
    let adapter = adapters.get(user.id);
    if (!adapter) {
      const row = memoryKeyRow(rows[user.id] ?? null, user.id);
      adapter = Object.assign(row, {
        user,
        vaultKey: null as CryptoKey | null,
        setVaultKey(key: CryptoKey | null) {
          adapter!.vaultKey = key;
        },
      });
      adapters.set(user.id, adapter);
    }
    return adapter;
  };
  let engine: StandInEngine | null = null;
  const services: StoreServices = {
    auth,
    makeCloudAdapter: adapterFor,
    makeSyncEngine: (events) => {
      const made: StandInEngine = {
        events,
        adapter: null,
        adapters: [],
        flushes: 0,
        inFlight: null,
        async setAdapter(adapter, status = "signed-out") {
          made.adapter = adapter;
          made.adapters.push(adapter);
          events.onStatus(adapter ? "idle" : status);
        },
        requestSync() {},
        async syncNow() {},
        async flush() {
          made.flushes += 1;
          await made.inFlight;
        },
      };
      engine = made;
      return made;
    },
  };
  const store = createAppStore(services);
  return {
    store,
    auth,
    adapterFor,
    engine: () => {
      if (!engine) throw new Error("init has not run");
      return engine;
    },
  };
}

/** A promise with its resolver, for holding a step until the test releases it. */
export function gate(): { promise: Promise<void>; release: () => void } {
  let release = () => {};
  const promise = new Promise<void>((resolve) => (release = resolve));
  return { promise, release };
}
