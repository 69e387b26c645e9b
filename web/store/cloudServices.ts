// The store's cloud side on the page: the sign-in of the configured backend, an adapter per
// signed-in account over the backend's client, and the sync engine.

import {
  checkSession,
  currentUser,
  onUserChange,
  signOutEverywhere,
  signOutLocal,
  signOutOthers,
} from "../cloud/auth.ts";
import { backendClient, isBackendConfigured } from "../cloud/backend.ts";
import { CloudAdapter } from "../cloud/cloudAdapter.ts";
import { SyncEngine } from "../cloud/syncEngine.ts";
import type { StoreServices, StoreSyncEngine } from "./services.ts";

export const cloudServices: StoreServices = {
  auth: {
    isBackendConfigured,
    currentUser,
    onUserChange,
    checkSession,
    signOutOthers,
    signOutLocal,
    signOutEverywhere,
  },
  makeCloudAdapter(user) {
    const client = backendClient();
    return client ? new CloudAdapter(client, user.id) : null;
  },
  makeSyncEngine(events): StoreSyncEngine {
    const engine = new SyncEngine(events);
    // Every adapter the store hands over is one that `makeCloudAdapter` made.
    return {
      setAdapter: (adapter, status) =>
        engine.setAdapter(adapter as CloudAdapter | null, status),
      requestSync: () => engine.requestSync(),
      syncNow: () => engine.syncNow(),
      flush: () => engine.flush(),
    };
  },
};
