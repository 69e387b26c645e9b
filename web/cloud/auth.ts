// Sign-in and session of the cloud account: the signed-in user, the provider probe, OAuth sign-in
// (a page redirect on the web, the desktop bridge inside the host), finishing a sign-in from its
// callback address, the session check and the three sign-out scopes.
import { isAuthRetryableFetchError, type User } from "@supabase/supabase-js";
import { startupAnswerMs, withinTime } from "../model/deadline.ts";
import {
  authErrorText,
  isSessionGoneError,
  providerErrorText,
} from "./authErrors.ts";
import {
  backendClient,
  currentBackendConfig,
  requireClient,
  sessionStorageKey,
} from "./backend.ts";
import {
  oauthProviders,
  providerQueryParams,
  type OAuthProviderId,
} from "./providers.ts";

export interface AuthUser {
  id: string;
  email: string | null;
  name: string | null;
}

/** The desktop sign-in's slot: loopback redirect, place preference and the wait for the redirect. */
export interface AuthBridge {
  redirectUri(): Promise<string>;
  prefersBrowser(): boolean;
  setPrefersBrowser(on: boolean): void;
  authorize(url: string): Promise<string>;
}

export const emptyCallbackText =
  "로그인 응답이 비어 있습니다. 되돌림이 `?code=` 로 오도록 설정돼 있는지 확인하세요 (flowType: pkce).";
export const noCredentialsText = "로그인 응답에 인증 정보가 없습니다.";
export const noAuthorizeUrlText = "로그인 주소를 받지 못했습니다.";

const providerProbeTimeoutMs = 5_000;

let bridge: AuthBridge | null = null;
let providerProbe: {
  url: string;
  answer: Promise<OAuthProviderId[] | null>;
} | null = null;

function trimmedText(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const trimmed = value.trim();
  return trimmed ? trimmed : null;
}

export function toAuthUser(user: User): AuthUser {
  const meta = (user.user_metadata ?? {}) as Record<string, unknown>;
  return {
    id: user.id,
    email: user.email ?? null,
    name: trimmedText(meta.full_name) ?? trimmedText(meta.name),
  };
}

/**
 * The user of the session the client holds. The server is asked only when the session must be
 * renewed; when it cannot be reached for that (or does not answer in time) the device stays
 * signed in with the session it holds, so a remembered vault opens offline, and the server
 * decides once it answers again.
 */
export async function currentUser(): Promise<AuthUser | null> {
  const client = backendClient();
  if (!client) return null;
  const answer = await withinTime(
    client.auth.getSession(),
    startupAnswerMs,
    "세션 확인",
  ).catch(() => null);
  if (answer?.data.session) return toAuthUser(answer.data.session.user);
  if (answer === null || isAuthRetryableFetchError(answer.error))
    return storedSessionUser();
  return null;
}

function storedSessionUser(): AuthUser | null {
  try {
    const raw = globalThis.localStorage?.getItem(sessionStorageKey);
    const user = raw ? (JSON.parse(raw) as { user?: User }).user : undefined;
    return user?.id ? toAuthUser(user) : null;
  } catch {
    return null;
  }
}

/**
 * Calls back on every auth event with the event's user, or null. The callback runs after the
 * client has finished announcing, so it may call the client again without waiting on itself.
 */
export function onUserChange(
  callback: (user: AuthUser | null) => void,
): () => void {
  const client = backendClient();
  if (!client) return () => {};
  const { data } = client.auth.onAuthStateChange((event, session) => {
    // An empty first announcement tells nothing `currentUser` did not; it is also what the
    // client says while it cannot renew a session offline, which is no sign-out.
    if (event === "INITIAL_SESSION" && !session) return;
    const user = session ? toAuthUser(session.user) : null;
    setTimeout(() => callback(user), 0);
  });
  return () => data.subscription.unsubscribe();
}

async function probeProviders(
  url: string,
  anonKey: string,
): Promise<OAuthProviderId[] | null> {
  try {
    const response = await fetch(
      `${url.replace(/\/+$/, "")}/auth/v1/settings`,
      {
        headers: { apikey: anonKey },
        signal: AbortSignal.timeout(providerProbeTimeoutMs),
      },
    );
    if (!response.ok) return null;
    const settings = (await response.json()) as unknown;
    if (!settings || typeof settings !== "object" || !("external" in settings))
      return null;
    const external = (settings as { external: unknown }).external;
    if (!external || typeof external !== "object") return [];
    return oauthProviders.filter(
      (id) => (external as Record<string, unknown>)[id] === true,
    );
  } catch {
    return null;
  }
}

/**
 * The providers the backend has switched on, or null when that could not be read. One request per
 * backend address for the life of the page; a failed answer is kept too.
 */
export function fetchEnabledProviders(): Promise<OAuthProviderId[] | null> {
  const config = currentBackendConfig();
  if (!config) return Promise.resolve([]);
  if (providerProbe?.url !== config.url)
    providerProbe = {
      url: config.url,
      answer: probeProviders(config.url, config.anonKey),
    };
  return providerProbe.answer;
}

export function setAuthBridge(installed: AuthBridge): void {
  bridge = installed;
}

export function authPrefersBrowser(): boolean {
  return bridge?.prefersBrowser() === true;
}

export function canChooseAuthPlace(): boolean {
  return typeof bridge?.setPrefersBrowser === "function";
}

export function setAuthPrefersBrowser(on: boolean): void {
  bridge?.setPrefersBrowser(on);
}

export async function signInWithProvider(
  provider: OAuthProviderId,
): Promise<void> {
  returnedRefusal = null;
  const client = requireClient();
  const queryParams = providerQueryParams[provider];
  if (!bridge) {
    const redirectTo =
      currentBackendConfig()?.redirectTo ?? window.location.origin;
    const { error } = await client.auth.signInWithOAuth({
      provider,
      options: { redirectTo, queryParams },
    });
    if (error) throw new Error(providerErrorText(error.message, provider));
    return;
  }
  const desktop = bridge;
  const redirectTo = await desktop.redirectUri();
  const { data, error } = await client.auth.signInWithOAuth({
    provider,
    options: { redirectTo, queryParams, skipBrowserRedirect: true },
  });
  if (error) throw new Error(providerErrorText(error.message, provider));
  if (!data.url) throw new Error(noAuthorizeUrlText);
  await completeSignIn(await desktop.authorize(data.url));
}

/** The provider's or backend's refusal a callback address carries, from its query or fragment. */
export function refusalIn(address: URL): string | null {
  const fragment = new URLSearchParams(address.hash.replace(/^#/, ""));
  return (
    address.searchParams.get("error_description") ??
    fragment.get("error_description")
  );
}

const refusalParams = ["error", "error_code", "error_description"];
let returnedRefusal: string | null = null;

/**
 * On the web the sign-in returns to the page itself: a refusal it came back with is kept for the
 * sign-in dialog, and its parameters leave the address bar so a reload does not show it again.
 */
export function takeReturnedRefusal(): void {
  const address = new URL(window.location.href);
  const refusal = refusalIn(address);
  if (refusal === null) return;
  returnedRefusal = refusal;
  const fragment = new URLSearchParams(address.hash.replace(/^#/, ""));
  for (const name of refusalParams) {
    address.searchParams.delete(name);
    fragment.delete(name);
  }
  address.hash = fragment.size > 0 ? fragment.toString() : "";
  window.history.replaceState(window.history.state, "", address.href);
}

/** The refusal the page came back with, until the next sign-in attempt starts. */
export function returnedSignInRefusal(): string | null {
  return returnedRefusal;
}

/** Finishes a sign-in from the address the provider redirected to. */
export async function completeSignIn(callbackUrl: string): Promise<void> {
  const client = requireClient();
  let address: URL;
  try {
    address = new URL(callbackUrl);
  } catch {
    throw new Error(noCredentialsText);
  }
  const query = address.searchParams;
  const fragment = new URLSearchParams(address.hash.replace(/^#/, ""));
  const refusal = refusalIn(address);
  if (refusal !== null) throw new Error(refusal);

  const code = query.get("code");
  if (code !== null) {
    const { error } = await client.auth.exchangeCodeForSession(code);
    if (error) throw new Error(authErrorText(error.message));
    return;
  }
  const accessToken = fragment.get("access_token");
  const refreshToken = fragment.get("refresh_token");
  if (accessToken && refreshToken) {
    const { error } = await client.auth.setSession({
      access_token: accessToken,
      refresh_token: refreshToken,
    });
    if (error) throw new Error(authErrorText(error.message));
    return;
  }
  throw new Error(
    address.search === "" && address.hash === ""
      ? emptyCallbackText
      : noCredentialsText,
  );
}

/**
 * Whether this device's session still exists on the server: true, false when it is gone, null
 * when that cannot be told (no backend, server unreachable, another failure).
 */
export async function checkSession(): Promise<boolean | null> {
  const client = backendClient();
  if (!client) return null;
  const stored = await client.auth.getSession();
  if (stored.error) return isSessionGoneError(stored.error) ? false : null;
  if (!stored.data.session) return false;
  try {
    const { error } = await client.auth.getUser(
      stored.data.session.access_token,
    );
    if (!error) return true;
    return isSessionGoneError(error) ? false : null;
  } catch {
    return null;
  }
}

/**
 * The client keeps its stored session when the server cannot be told of a sign-out, so a device
 * signed out while offline would be signed in again at the next start: its copy goes regardless.
 */
async function signOutHere(scope: "global" | "local"): Promise<void> {
  const client = backendClient();
  if (!client) return;
  const { error } = await client.auth.signOut({ scope });
  if (!error) return;
  for (const suffix of ["", "-code-verifier", "-user"])
    globalThis.localStorage?.removeItem(sessionStorageKey + suffix);
}

/** Ends every session of the account, this one included. */
export async function signOutEverywhere(): Promise<void> {
  await signOutHere("global");
}

/** Ends every other session of the account; the client's error is thrown as it came. */
export async function signOutOthers(): Promise<void> {
  const client = backendClient();
  if (!client) return;
  const { error } = await client.auth.signOut({ scope: "others" });
  if (error) throw error;
}

/** Ends this device's session only. */
export async function signOutLocal(): Promise<void> {
  await signOutHere("local");
}
