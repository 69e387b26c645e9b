// Two tabs of one browser profile: one works on the library at a time, the other says so and can
// take it over; what one wrote is what the other shows when the library comes back to it, and an
// account switch that both take up parks the previous account's library whole.
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import {
  newNote,
  newPage,
  openCard,
  openHolder,
  openProfile,
  setUpVault,
  signIn,
  signOut,
  startAppWorld,
  stopAppWorld,
  type AppWorld,
} from "./appProfiles.ts";

let world: AppWorld;
beforeAll(async () => {
  world = await startAppWorld();
});
afterAll(() => stopAppWorld(world));

const notice = "다른 탭에서 열려 있습니다";

/** Another tab of the profile, showing that the library is open elsewhere. */
async function waitingTab(context: BrowserContext): Promise<Page> {
  const page = await context.newPage();
  page.on("pageerror", (error) => console.error("[app]", error));
  await page.goto(world.appAddress);
  await page.getByRole("dialog", { name: notice }).waitFor();
  return page;
}

it("a second tab waits with a notice, takes the library over on request with the words just typed in the first, and hands it back with its edit when closed", async () => {
  const { context, page: first } = await openProfile(world);
  await signIn(world, first, "tabs@example.com");
  await setUpVault(first, "탭 하나의 암호문구");
  await newNote(first, "탭 노트");
  await newPage(first, "한 탭 글", "첫 탭에서 쓴 말");

  const second = await waitingTab(context);
  expect(await first.getByRole("dialog", { name: notice }).count()).toBe(0);

  // Taken over before the first tab's save of its last words was due.
  await first.getByLabel("본문").fill("첫 탭에서 쓴 말, 마지막 말");
  await second.getByRole("button", { name: "이 탭에서 쓰기" }).click();
  await second.locator(".workspace").waitFor();
  await first.getByRole("dialog", { name: notice }).waitFor();
  await openHolder(second, "탭 노트");
  await openCard(second, "한 탭 글");
  const body = second.getByLabel("본문");
  expect(await body.inputValue()).toBe("첫 탭에서 쓴 말, 마지막 말");
  await body.press("End");
  await body.pressSequentially(", 둘째 탭에서");
  await second.getByText("저장됨").waitFor();

  await second.close();
  await first.locator(".workspace").waitFor();
  await openHolder(first, "탭 노트");
  await openCard(first, "한 탭 글");
  await expect
    .poll(() => first.getByLabel("본문").inputValue())
    .toBe("첫 탭에서 쓴 말, 마지막 말, 둘째 탭에서");

  // A reload of the one tab is no second tab.
  await first.reload();
  await first.locator(".workspace").waitFor();
  expect(await first.getByRole("dialog", { name: notice }).count()).toBe(0);
});

it("another account signed in while two tabs are open parks the first account's library whole", async () => {
  const { context, page: first } = await openProfile(world);
  await signIn(world, first, "park-a@example.com");
  await setUpVault(first, "앞 계정의 암호문구");
  await newNote(first, "앞 계정 노트");
  // Written while the server takes no page: this device alone holds it.
  await context.route("**/rest/v1/notes**", (route) =>
    route.request().method() === "GET" ? route.continue() : route.abort(),
  );
  await newPage(first, "앞 계정 글", "이 기기에만 있는 말");
  const second = await waitingTab(context);
  await signOut(first);
  await context.unroute("**/rest/v1/notes**");

  // The first tab leaves for the sign-in page and comes back as B: the second tab had the library
  // meanwhile, and both take B's sign-in up.
  await signIn(world, first, "park-b@example.com");
  await setUpVault(second, "뒤 계정의 암호문구");
  await first.getByRole("dialog", { name: notice }).waitFor();
  expect(
    await second.locator(".tree-row__open", { hasText: "앞 계정" }).count(),
  ).toBe(0);

  // A again, signed in from the second tab: the first one has the library, and A's opens there
  // without the passphrase, with what only this device held.
  await signOut(second);
  await signIn(world, second, "park-a@example.com");
  const unlock = first.getByRole("dialog", { name: "이 기기 잠금 풀기" });
  await first.locator(".workspace").or(unlock).waitFor();
  expect(await unlock.count()).toBe(0);
  await openHolder(first, "앞 계정 노트");
  await openCard(first, "앞 계정 글");
  expect(await first.getByLabel("본문").inputValue()).toBe(
    "이 기기에만 있는 말",
  );
  // Three sign-ins, two vault set-ups and two sign-outs: some twenty seconds on a quiet machine.
}, 120_000);
