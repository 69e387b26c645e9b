// The input rules and fixed texts of the vault screens, apart from the screens themselves.
import { unreachableRetryText } from "../model/failureText.ts";
import { olderKeyRowMessage, unverifiedKeyRowMessage } from "./vaultFlows.ts";

/** Counted as typed: UTF-16 code units, nothing trimmed. */
export const minPassphraseLength = 8;

export type NewPassphraseProblem = "short" | "mismatch" | null;

/** The line under a new passphrase: too short first, then a differing, non-empty confirmation. */
export function newPassphraseProblem(
  passphrase: string,
  confirmation: string,
): NewPassphraseProblem {
  if (passphrase !== "" && passphrase.length < minPassphraseLength)
    return "short";
  if (confirmation !== "" && confirmation !== passphrase) return "mismatch";
  return null;
}

export function isNewPassphraseReady(
  passphrase: string,
  confirmation: string,
): boolean {
  return (
    passphrase.length >= minPassphraseLength && passphrase === confirmation
  );
}

export const recoveryFileName = "tavrel-recovery-key.txt";

/** The title line, an empty line and the code, each ended by a single LF. */
export function recoveryFileText(display: string): string {
  return `Tavrel 복구키\n\n${display}\n`;
}

/** `missing`: attachments without bytes on this device, for the "attachments" refusal. */
export function rotateErrorText(refusal: {
  reason: string;
  missing?: number;
}): string {
  switch (refusal.reason) {
    case "passphrase":
      return "암호문구가 맞지 않습니다.";
    case "attachments":
      return `이 기기에 바이트가 없는 첨부가 ${refusal.missing ?? 0}개 있습니다. 그대로 갈면 그 파일을 영영 못 읽습니다 — 그 파일을 받아 둔 기기에서 해 주세요.`;
    case "escrow":
      return "이 빌드에는 마스터 공개키가 없습니다.";
    case "unreachable":
      return unreachableRetryText;
    case "older":
      return olderKeyRowMessage;
    case "unverified":
      return unverifiedKeyRowMessage;
    default:
      return "갈지 못했습니다. 잠시 뒤에 다시 시도해 주세요.";
  }
}
