// The recovery code: 20 random bytes shown as Base32 in 8 groups of 4, and read back from
// whatever the user typed or pasted.
import { randomBytes, recoveryCodeBytes, type Bytes } from "./cipher.ts";
import { base32Decode, base32Encode } from "./encoding.ts";

export interface RecoveryCode {
  /** 32 Base32 characters in 8 groups of 4 joined by "-". */
  display: string;
  bytes: Bytes;
}

const codeLength = Math.ceil((recoveryCodeBytes * 8) / 5);

export function groupRecoveryCode(text: string): string {
  return text.match(/.{1,4}/gsu)?.join("-") ?? "";
}

export function newRecoveryCode(): RecoveryCode {
  const bytes = randomBytes(recoveryCodeBytes);
  return { display: groupRecoveryCode(base32Encode(bytes)), bytes };
}

/**
 * Tolerates case, any separators, and 0, 1 and 8 typed for the look-alike letters O, I and B.
 * Null unless exactly 32 significant characters of the alphabet remain.
 */
export function parseRecoveryCode(typed: string): Bytes | null {
  if (typeof typed !== "string") return null;
  const text = typed
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, "")
    .replace(/0/g, "O")
    .replace(/1/g, "I")
    .replace(/8/g, "B");
  if (text.length !== codeLength) return null;
  const bytes = base32Decode(text);
  if (!bytes || bytes.length < recoveryCodeBytes) return null;
  return bytes.subarray(0, recoveryCodeBytes);
}
