// Turns the backend's auth messages into the Korean texts the user sees, and tells which errors
// mean that this device's session no longer exists on the server.
import { providerLabels, type OAuthProviderId } from "./providers.ts";

const authErrorRows: { matches: string[]; text: string }[] = [
  {
    matches: ["invalid login credentials"],
    text: "이메일 또는 비밀번호가 올바르지 않습니다.",
  },
  {
    matches: ["email not confirmed"],
    text: "이메일 인증이 완료되지 않았습니다.",
  },
  { matches: ["user already registered"], text: "이미 가입된 이메일입니다." },
  {
    matches: ["password should be at least"],
    text: "비밀번호가 너무 짧습니다 (최소 6자).",
  },
  {
    matches: ["rate limit", "too many"],
    text: "요청이 너무 많습니다. 잠시 후 다시 시도하세요.",
  },
];

/** The Korean text for a backend auth message; an unknown message comes back unchanged. */
export function authErrorText(message: string): string {
  const lower = message.toLowerCase();
  const row = authErrorRows.find((candidate) =>
    candidate.matches.some((part) => lower.includes(part)),
  );
  return row ? row.text : message;
}

export function providerErrorText(
  message: string,
  provider: OAuthProviderId,
): string {
  const lower = message.toLowerCase();
  if (
    lower.includes("provider is not enabled") ||
    lower.includes("unsupported provider")
  )
    return `${providerLabels[provider]} 로그인이 Supabase 프로젝트에서 켜져 있지 않습니다.`;
  return authErrorText(message);
}

const sessionGoneCodes = new Set([
  "session_not_found",
  "session_expired",
  "refresh_token_not_found",
  "user_not_found",
]);

const sessionGoneMessage = /session.*(not found|does not exist)/i;

/**
 * Whether an auth error says the session is gone. The pinned client answers the server's
 * "session_not_found" with its own session-missing error (no code, status 400), so that error
 * counts as gone too; it reaches this check only when a session was stored.
 */
export function isSessionGoneError(error: unknown): boolean {
  if (!error || typeof error !== "object") return false;
  const { code, message, name } = error as {
    code?: unknown;
    message?: unknown;
    name?: unknown;
  };
  if (typeof code === "string" && sessionGoneCodes.has(code)) return true;
  if (name === "AuthSessionMissingError") return true;
  return typeof message === "string" && sessionGoneMessage.test(message);
}
