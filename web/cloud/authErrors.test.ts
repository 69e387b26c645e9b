// The Korean texts of the backend's auth messages, and which errors mean the session is gone.
import { describe, expect, test } from "vitest";
import {
  authErrorText,
  isSessionGoneError,
  providerErrorText,
} from "./authErrors.ts";

describe("auth error texts", () => {
  test.each([
    ["Invalid login credentials", "이메일 또는 비밀번호가 올바르지 않습니다."],
    ["Email not confirmed", "이메일 인증이 완료되지 않았습니다."],
    ["User already registered", "이미 가입된 이메일입니다."],
    [
      "Password should be at least 6 characters",
      "비밀번호가 너무 짧습니다 (최소 6자).",
    ],
    [
      "Email rate limit exceeded",
      "요청이 너무 많습니다. 잠시 후 다시 시도하세요.",
    ],
    ["TOO MANY requests", "요청이 너무 많습니다. 잠시 후 다시 시도하세요."],
    ["Invalid Flow State", "Invalid Flow State"],
  ])("%s", (message, text) => {
    expect(authErrorText(message)).toBe(text);
  });

  test.each([
    [
      "Unsupported provider: provider is not enabled",
      "google",
      "Google 로그인이 Supabase 프로젝트에서 켜져 있지 않습니다.",
    ],
    [
      "UNSUPPORTED PROVIDER",
      "apple",
      "Apple 로그인이 Supabase 프로젝트에서 켜져 있지 않습니다.",
    ],
    ["too many", "google", "요청이 너무 많습니다. 잠시 후 다시 시도하세요."],
  ] as const)("provider: %s", (message, provider, text) => {
    expect(providerErrorText(message, provider)).toBe(text);
  });
});

describe("session gone", () => {
  test.each([
    [{ code: "session_not_found", message: "x" }, true],
    [
      { code: "refresh_token_not_found", message: "Invalid Refresh Token" },
      true,
    ],
    [{ code: "user_not_found" }, true],
    [{ message: "Session from session_id claim in JWT does not exist" }, true],
    [{ message: "session was not found" }, true],
    // What the pinned client makes of the server's session_not_found answer.
    [
      {
        name: "AuthSessionMissingError",
        message: "Auth session missing!",
        status: 400,
      },
      true,
    ],
    [{ code: "bad_jwt", message: "invalid JWT: token is expired" }, false],
    [{ message: "Failed to fetch", status: 0 }, false],
    [null, false],
  ])("%j → %s", (error, gone) => {
    expect(isSessionGoneError(error)).toBe(gone);
  });
});
