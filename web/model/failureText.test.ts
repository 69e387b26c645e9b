import { describe, expect, it } from "vitest";
import { NoAnswerError } from "./deadline.ts";
import {
  BackendFailure,
  backendFailure,
  describeFailure,
  type FailureKind,
} from "./failureText.ts";

describe("what the user reads about a failure", () => {
  it.each<[string, unknown, FailureKind, string]>([
    [
      "a fetch the browser could not make",
      backendFailure("노트북 pull 실패", {
        message: "TypeError: Failed to fetch",
      }),
      "unreachable",
      "노트북 pull 실패: 서버에 연결하지 못했습니다",
    ],
    [
      "Firefox's network error",
      backendFailure("열쇠 읽기 실패", {
        message: "TypeError: NetworkError when attempting to fetch resource.",
      }),
      "unreachable",
      "열쇠 읽기 실패: 서버에 연결하지 못했습니다",
    ],
    [
      "a request aborted at its deadline",
      backendFailure("노트 push 실패", {
        message: "NoAnswerError: 요청: 서버가 응답하지 않습니다",
      }),
      "unreachable",
      "노트 push 실패: 서버에 연결하지 못했습니다",
    ],
    [
      "an ended session by its message",
      backendFailure("노트북 pull 실패", { message: "JWT session has ended" }),
      "session-ended",
      "노트북 pull 실패: 로그인이 끝났습니다",
    ],
    [
      "an ended session by its status",
      new BackendFailure("노트 push 실패", "unauthorized", "", 401),
      "session-ended",
      "노트 push 실패: 로그인이 끝났습니다",
    ],
    [
      "an ended session by its code",
      backendFailure("첨부 pull 실패", { message: "x", code: "PGRST301" }),
      "session-ended",
      "첨부 pull 실패: 로그인이 끝났습니다",
    ],
    [
      "any other backend answer",
      backendFailure("노트 push 실패", {
        message: 'new row violates row-level security policy for table "notes"',
        code: "42501",
      }),
      "refused",
      "노트 push 실패: 서버가 요청을 받아 주지 않았습니다",
    ],
    [
      "a bare fetch failure",
      new TypeError("Failed to fetch"),
      "unreachable",
      "서버에 연결하지 못했습니다",
    ],
    [
      "an abort",
      new DOMException("The operation was aborted.", "AbortError"),
      "unreachable",
      "서버에 연결하지 못했습니다",
    ],
    [
      "no answer in time keeps its own Korean text",
      new NoAnswerError("세션 확인"),
      "unreachable",
      "세션 확인: 서버가 응답하지 않습니다",
    ],
    [
      "the system's own Korean message",
      new Error(
        "이미 암호문구가 있는 계정입니다. 새로 정하는 대신 잠금을 푸세요.",
      ),
      "other",
      "이미 암호문구가 있는 계정입니다. 새로 정하는 대신 잠금을 푸세요.",
    ],
    [
      "a Korean lead over a raw network error",
      new Error("첨부 내려받기 실패: TypeError: Failed to fetch"),
      "unreachable",
      "서버에 연결하지 못했습니다",
    ],
    [
      "an English error of anything else",
      new Error("QuotaExceededError: the quota has been exceeded"),
      "other",
      "뜻밖의 오류가 났습니다",
    ],
    ["a thrown non-error", "boom", "other", "뜻밖의 오류가 났습니다"],
  ])("%s", (_, thrown, kind, text) => {
    expect(describeFailure(thrown)).toEqual({ kind, text });
  });
});
