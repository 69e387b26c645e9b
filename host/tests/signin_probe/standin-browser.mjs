// The desktop's "browser" in the sign-in test: opens the address in headless Chromium, answers
// the development sign-in page like a user and lets the redirect reach the loopback listener.
// Usage: node standin-browser.mjs <playwright-core folder> <email> <address>
import { pathToFileURL } from "node:url";
import { appendFileSync } from "node:fs";

const [playwrightDir, email, address, log] = process.argv.slice(2);
const { chromium } = await import(
  pathToFileURL(`${playwrightDir}/index.mjs`).href
);
const browser = await chromium.launch({
  executablePath: process.env.TAVREL_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run"],
});
try {
  const page = await browser.newPage();
  await page.goto(address);
  await page.getByLabel("이메일").fill(email);
  await page.getByRole("button", { name: "로그인" }).click();
  await page.waitForURL((url) => url.hostname === "localhost");
  await page.waitForLoadState();
  appendFileSync(log, `${page.url()}\n`);
} finally {
  await browser.close();
}
