// Two browser profiles of one account: one locks a page and a note while the other edits both
// offline. The offline text comes back as conflict copies that stay behind those locks: shut on
// the device, never on the server in clear, and whole once opened with the passphrase.
import { afterAll, beforeAll, expect, it } from "vitest";
import { findPlaintext } from "../localcloud/plaintextScan.ts";
import * as app from "./appProfiles.ts";

let world: app.AppWorld;
beforeAll(async () => {
  world = await app.startAppWorld();
});
afterAll(() => app.stopAppWorld(world));

const passphrase = "잠금 경합 암호문구";
const email = "lockconflict@example.com";
const pageText = "오프라인에서 더한 글 하나";
const noteText = "오프라인에서 더한 글 둘";

it("an offline edit of a page locked meanwhile elsewhere is kept in a copy behind that lock", async () => {
  const x = await app.openProfile(world);
  const X = x.page;
  await app.signIn(world, X, email);
  await app.setUpVault(X, passphrase);
  await app.newNote(X, "보통 노트");
  await app.newPage(X, "잠길 글", "처음 본문");
  await app.newNote(X, "잠길 노트");
  await app.newPage(X, "노트 속 글", "노트 본문");
  await app.syncNow(X);

  await x.context.setOffline(true);
  await app.openHolder(X, "보통 노트");
  await app.openCard(X, "잠길 글");
  await X.getByLabel("본문").fill(pageText);
  await app.openHolder(X, "잠길 노트");
  await app.openCard(X, "노트 속 글");
  await X.getByLabel("본문").fill(noteText);
  await X.getByText("저장됨").waitFor();

  const y = await app.openProfile(world);
  const Y = y.page;
  await app.signIn(world, Y, email);
  await app.unlockDevice(Y, passphrase);
  await app.openHolder(Y, "보통 노트");
  await app.openCard(Y, "잠길 글");
  await Y.getByRole("button", { name: "글 잠그기" }).click();
  await app.answer(Y, "이 글을 잠급니다", passphrase);
  await Y.getByRole("button", { name: "잠길 노트 메뉴" }).click();
  await Y.getByRole("menuitem", { name: "노트 잠그기" }).click();
  await app.answer(Y, "이 노트를 잠급니다", passphrase);
  await app.syncNow(Y);
  await y.context.close();

  // The other profile's sign-in ended this one's session.
  await x.context.setOffline(false);
  await X.reload();
  await X.getByRole("dialog", { name: "Tavrel 시작하기" }).waitFor();
  await app.signIn(world, X, email);
  await X.locator(".workspace").waitFor();
  await app.syncNow(X);

  await app.openHolder(X, "보통 노트");
  expect((await app.cardTitles(X)).sort()).toEqual([
    "잠길 글",
    "잠길 글 (충돌 사본)",
  ]);
  await app.openCard(X, "잠길 글 (충돌 사본)");
  await X.getByRole("button", { name: "암호문구로 열기" }).click();
  await app.answer(X, "잠긴 글 열기", passphrase);
  await expect.poll(() => X.getByLabel("본문").inputValue()).toBe(pageText);

  await app.openHolder(X, "잠길 노트");
  await X.locator(".locked-sheet--pane")
    .getByRole("button", { name: "암호문구로 열기" })
    .click();
  await app.answer(X, "잠긴 노트 열기", passphrase);
  await app.openCard(X, "노트 속 글 (충돌 사본)");
  await expect.poll(() => X.getByLabel("본문").inputValue()).toBe(noteText);
  await app.syncNow(X);

  // Sealed on the device once opened, and on the server only sealed.
  await app.openHolder(X, "보통 노트");
  const stored = await app.storedPageRows(X);
  expect([pageText, noteText].filter((text) => stored.includes(text))).toEqual(
    [],
  );
  expect(findPlaintext(world.cloud.dataDir, [pageText, noteText])).toEqual([]);
}, 150_000);
