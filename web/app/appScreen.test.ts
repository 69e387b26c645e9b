// Which screen the frame shows for each sign-in and vault state.
import { expect, test } from "vitest";
import { appScreen, type AppScreenInputs } from "./appScreen.ts";

const signedInOpen: AppScreenInputs = {
  configured: true,
  ready: true,
  authReady: true,
  signedIn: true,
  vault: "open",
};

test.each([
  [{ configured: false, ready: false, signedIn: false }, "needs-config"],
  [{ configured: false }, "needs-config"],
  [{ ready: false }, "loading"],
  [{ authReady: false }, "loading"],
  [{ signedIn: false, vault: "off" }, "sign-in"],
  [{ vault: "unknown" }, "loading"],
  [{ vault: "off" }, "setup"],
  [{ vault: "locked" }, "unlock"],
  [{}, "app"],
] as const)("%j → %s", (change, screen) => {
  expect(appScreen({ ...signedInOpen, ...change })).toBe(screen);
});
