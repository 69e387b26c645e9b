// What the store needs of the cloud side: the sign-in functions, a cloud adapter per account and
// the one sync engine. The page uses the real ones (`cloudServices`); tests hand in stand-ins.

import type { AuthUser } from "../cloud/auth.ts";
import type { SyncEvents, SyncStatus } from "../cloud/syncEngine.ts";
import type { WrappedKeysAccess } from "../vault/wrappedKeys.ts";

export type { SyncEvents, SyncStatus };
export type StoreUser = AuthUser;

export interface AuthServices {
  isBackendConfigured(): boolean;
  currentUser(): Promise<StoreUser | null>;
  onUserChange(callback: (user: StoreUser | null) => void): () => void;
  /** true: valid; false: gone; null: cannot tell. */
  checkSession(): Promise<boolean | null>;
  signOutOthers(): Promise<void>;
  signOutLocal(): Promise<void>;
  signOutEverywhere(): Promise<void>;
}

/** The account's cloud adapter as the store uses it: its key row, and the vault key it seals with. */
export interface StoreCloudAdapter extends WrappedKeysAccess {
  setVaultKey(key: CryptoKey | null): void;
}

export interface StoreSyncEngine {
  setAdapter(
    adapter: StoreCloudAdapter | null,
    status?: "signed-out" | "disabled",
  ): Promise<void>;
  requestSync(): void;
  syncNow(): Promise<void>;
  flush(): Promise<void>;
}

export interface StoreServices {
  auth: AuthServices;
  /** A new adapter for the user, or null when there is no backend client. */
  makeCloudAdapter(user: StoreUser): StoreCloudAdapter | null;
  makeSyncEngine(events: SyncEvents): StoreSyncEngine;
}

const noBackend: AuthServices = {
  isBackendConfigured: () => false,
  currentUser: async () => null,
  onUserChange: () => () => {},
  checkSession: async () => null,
  signOutOthers: async () => {},
  signOutLocal: async () => {},
  signOutEverywhere: async () => {},
};

class IdleSyncEngine implements StoreSyncEngine {
  constructor(private readonly events: SyncEvents) {}
  async setAdapter(
    _adapter: StoreCloudAdapter | null,
    status: "signed-out" | "disabled" = "signed-out",
  ): Promise<void> {
    this.events.onStatus(status);
  }
  requestSync(): void {}
  async syncNow(): Promise<void> {}
  async flush(): Promise<void> {}
}

/** A device without a backend: nobody signs in and nothing syncs. */
export const localOnlyServices: StoreServices = {
  auth: noBackend,
  makeCloudAdapter: () => null,
  makeSyncEngine: (events) => new IdleSyncEngine(events),
};
