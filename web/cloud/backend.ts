// The backend configuration and the one backend client that the page, the account wiring and
// every cloud adapter share.
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { fetchWithDeadline } from "./deadlineFetch.ts";

export interface BackendConfig {
  url: string;
  anonKey: string;
  /** Where a web sign-in returns; absent when not given. */
  redirectTo?: string;
}

/** Local-storage key of the signed-in session. */
export const sessionStorageKey = "tavrel.auth";

export const notConfiguredText =
  "Supabase 가 설정되지 않았습니다. .env 를 확인하세요.";

let config: BackendConfig | null = null;
let client: SupabaseClient | null = null;

export function configureBackend(settings: {
  url?: string;
  anonKey?: string;
  redirectTo?: string;
}): void {
  const url = settings.url?.trim() ?? "";
  const anonKey = settings.anonKey?.trim() ?? "";
  const redirectTo = settings.redirectTo?.trim() ?? "";
  config =
    url && anonKey
      ? { url, anonKey, ...(redirectTo ? { redirectTo } : {}) }
      : null;
  client = null;
}

export function currentBackendConfig(): BackendConfig | null {
  return config;
}

export function isBackendConfigured(): boolean {
  return config !== null;
}

export function backendClient(): SupabaseClient | null {
  if (!config) return null;
  client ??= createClient(config.url, config.anonKey, {
    auth: {
      persistSession: true,
      storageKey: sessionStorageKey,
      autoRefreshToken: true,
      detectSessionInUrl: true,
      flowType: "pkce",
    },
    global: { fetch: fetchWithDeadline() },
  });
  return client;
}

/** The client, or the error the user sees when no backend is configured. */
export function requireClient(): SupabaseClient {
  const configured = backendClient();
  if (!configured) throw new Error(notConfiguredText);
  return configured;
}
