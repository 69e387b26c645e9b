// The backend configuration as the entry module gives it, and the signed-in user's name.
import { afterEach, expect, test } from "vitest";
import {
  backendClient,
  configureBackend,
  currentBackendConfig,
  isBackendConfigured,
} from "./backend.ts";
import { currentUser, toAuthUser } from "./auth.ts";
import type { User } from "@supabase/supabase-js";

afterEach(() => configureBackend({}));

test.each([
  [{ url: "http://127.0.0.1:54321", anonKey: "   " }, null],
  [{ url: " ", anonKey: "key" }, null],
  [
    { url: " http://127.0.0.1:54321 ", anonKey: " key ", redirectTo: "   " },
    { url: "http://127.0.0.1:54321", anonKey: "key" },
  ],
  [
    { url: "http://h", anonKey: "k", redirectTo: " tavrel://app " },
    { url: "http://h", anonKey: "k", redirectTo: "tavrel://app" },
  ],
])("configureBackend(%j)", async (settings, config) => {
  configureBackend(settings);
  expect(currentBackendConfig()).toEqual(config);
  expect(isBackendConfigured()).toBe(config !== null);
  if (config === null) {
    expect(backendClient()).toBeNull();
    expect(await currentUser()).toBeNull();
  }
});

test.each([
  [{ full_name: "  민아 ", name: "mina" }, "민아"],
  [{ full_name: "   ", name: " mina " }, "mina"],
  [{ full_name: 7, name: "" }, null],
  [{}, null],
])("the name of metadata %j is %s", (metadata, name) => {
  const user = {
    id: "u1",
    email: undefined,
    user_metadata: metadata,
  } as unknown as User;
  expect(toAuthUser(user)).toEqual({ id: "u1", email: null, name });
});
