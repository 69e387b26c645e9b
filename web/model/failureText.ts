// What a user reads about a failure. The backend and the browser answer in English and in their
// own terms; the user reads the system's Korean lead (what was being done) and a Korean category
// of what went wrong, and the raw answer goes to the console only.
import { NoAnswerError } from "./deadline.ts";

export type FailureKind = "unreachable" | "session-ended" | "refused" | "other";

export const failureKindTexts: Record<FailureKind, string> = {
  unreachable: "서버에 연결하지 못했습니다",
  "session-ended": "로그인이 끝났습니다",
  refused: "서버가 요청을 받아 주지 않았습니다",
  other: "뜻밖의 오류가 났습니다",
};

/** A failed backend answer under the Korean lead of what was being done. */
export class BackendFailure extends Error {
  constructor(
    readonly lead: string,
    readonly detail: string,
    readonly code = "",
    readonly status = 0,
  ) {
    super(`${lead}: ${detail}`);
    this.name = "BackendFailure";
  }
}

export interface BackendAnswerError {
  message?: string;
  code?: string;
  status?: number;
}

export function backendFailure(
  lead: string,
  error: BackendAnswerError,
  status?: number,
): BackendFailure {
  return new BackendFailure(
    lead,
    error.message ?? "",
    error.code ?? "",
    status ?? error.status ?? 0,
  );
}

// A request that never got an answer: the browser's fetch failures, aborts and time-outs.
const unreachablePattern =
  /failed to fetch|networkerror|network request failed|load failed|fetch failed|aborterror|timeouterror|timed? ?out|noanswererror|econnrefused/i;
// The backend no longer takes this device's token.
const sessionEndedPattern =
  /jwt|session (has )?(ended|expired|not found)|invalid refresh token|refresh token not found/i;
const sessionEndedCodes = new Set(["PGRST301", "PGRST302", "PGRST303"]);
const hangul = /[\uac00-\ud7a3]/;

function rawKind(detail: string, code: string, status: number): FailureKind {
  if (status === 401 || sessionEndedCodes.has(code)) return "session-ended";
  if (sessionEndedPattern.test(detail)) return "session-ended";
  if (unreachablePattern.test(detail)) return "unreachable";
  return "refused";
}

export interface FailureDescription {
  kind: FailureKind;
  /** Korean only: what the user reads. */
  text: string;
}

/** The kind of a thrown value and its Korean text; the system's own Korean messages are kept. */
export function describeFailure(thrown: unknown): FailureDescription {
  if (thrown instanceof BackendFailure) {
    const kind = rawKind(thrown.detail, thrown.code, thrown.status);
    return { kind, text: `${thrown.lead}: ${failureKindTexts[kind]}` };
  }
  if (thrown instanceof NoAnswerError)
    return { kind: "unreachable", text: thrown.message };
  const message =
    thrown instanceof Error
      ? `${thrown.name}: ${thrown.message}`
      : String(thrown);
  if (unreachablePattern.test(message))
    return { kind: "unreachable", text: failureKindTexts.unreachable };
  if (sessionEndedPattern.test(message))
    return { kind: "session-ended", text: failureKindTexts["session-ended"] };
  if (thrown instanceof Error && hangul.test(thrown.message))
    return { kind: "other", text: thrown.message };
  return { kind: "other", text: failureKindTexts.other };
}

/** `describeFailure`, with the raw failure logged for whoever looks into it. */
export function reportFailure(thrown: unknown): FailureDescription {
  const described = describeFailure(thrown);
  if (described.text !== (thrown instanceof Error ? thrown.message : thrown))
    console.warn(thrown);
  return described;
}

/** How a passphrase check ended: the wrong passphrase is told apart from a failure to check it. */
export type PassphraseOutcome = "done" | "wrong" | "unreachable" | "failed";

export function passphraseFailureOutcome(
  kind: FailureKind,
): "unreachable" | "failed" {
  return kind === "unreachable" ? "unreachable" : "failed";
}

/** Said in a passphrase dialog when the server could not be reached to check it. */
export const unreachableRetryText =
  "서버에 연결하지 못했습니다. 연결되면 다시 해 주세요.";
/** Said in a passphrase dialog when the check failed for another reason (the toast says which). */
export const checkFailedText = "하지 못했습니다. 잠시 뒤에 다시 해 주세요.";
