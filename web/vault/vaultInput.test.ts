// Checks on what the user types into the vault dialogs.
import { describe, expect, it } from "vitest";
import {
  isNewPassphraseReady,
  newPassphraseProblem,
  recoveryFileText,
  rotateErrorText,
} from "./vaultInput.ts";
import { olderKeyRowMessage, unverifiedKeyRowMessage } from "./vaultFlows.ts";

describe("new passphrase rules", () => {
  it.each([
    ["", "", null, false],
    ["1234567", "", "short", false],
    ["1234567", "1234567", "short", false],
    ["12345678", "", null, false],
    ["12345678", "1234567", "mismatch", false],
    ["12345678", "12345678", null, true],
    // counted as typed: spaces count, nothing is trimmed
    ["       a", "       a", null, true],
    ["암호문구암호문", "암호문구암호문", "short", false],
  ] as const)("%j / %j", (passphrase, confirmation, problem, ready) => {
    expect(newPassphraseProblem(passphrase, confirmation)).toBe(problem);
    expect(isNewPassphraseReady(passphrase, confirmation)).toBe(ready);
  });
});

describe("recovery file and rotate refusals", () => {
  it("holds the title line, an empty line and the code, each ended by LF", () => {
    expect(recoveryFileText("ABCD-EFGH")).toBe("Tavrel 복구키\n\nABCD-EFGH\n");
  });

  it.each([
    [{ reason: "passphrase" }, "암호문구가 맞지 않습니다."],
    [
      { reason: "attachments", missing: 3 },
      "이 기기에 바이트가 없는 첨부가 3개 있습니다. 그대로 갈면 그 파일을 영영 못 읽습니다 — 그 파일을 받아 둔 기기에서 해 주세요.",
    ],
    [{ reason: "escrow" }, "이 빌드에는 마스터 공개키가 없습니다."],
    [{ reason: "no-keys" }, "갈지 못했습니다. 잠시 뒤에 다시 시도해 주세요."],
    [
      { reason: "unreachable" },
      "서버에 연결하지 못했습니다. 연결되면 다시 해 주세요.",
    ],
    [{ reason: "older" }, olderKeyRowMessage],
    [{ reason: "unverified" }, unverifiedKeyRowMessage],
  ])("%j", (refusal, text) => {
    expect(rotateErrorText(refusal)).toBe(text);
  });
});
