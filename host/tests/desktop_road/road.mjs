// The desktop road as a user walks it, in the real host under Xvfb (scripts/session.sh): first
// start, sign-in window, vault set-up, recovery file, a locked page, close to the tray, quit from
// the tray, start again from the device copy with the page shut until its passphrase; a second
// device in Chromium unlocks with the recovery code, opens the page with its passphrase and edits
// it while the host is signed out (one signed-in device per account), and the host shows the edit
// once signed in again; a start without the server opens the library from the device copy; the
// settings turn start at login off and on and choose "ask every time", the next start asks for
// the passphrase, a narrow window stacks the panes and keeps the editor usable, the start-at-login
// entry starts the host hidden, and the dark theme shows the same. The host is driven only
// from outside (xdotool keys and clicks); what it shows is kept as screenshots in the artefacts
// folder, and what it stores is read from the disk, the keyring and the server.
// Usage: node road.mjs --host BIN --cloud BIN --key-dir DIR --port N --x11 BIN
//                      --artifacts DIR --web WEB_DIR --dist BUILT_FRONT_END
import { execFileSync, spawn } from "node:child_process";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { parseArgs } from "node:util";

const { values: opts } = parseArgs({
  options: {
    host: { type: "string" },
    cloud: { type: "string" },
    "key-dir": { type: "string" },
    port: { type: "string" },
    x11: { type: "string" },
    artifacts: { type: "string" },
    web: { type: "string" },
    dist: { type: "string" },
  },
});
for (const name of [
  "host",
  "cloud",
  "key-dir",
  "port",
  "x11",
  "artifacts",
  "web",
  "dist",
]) {
  if (!opts[name]) throw new Error(`missing --${name}`);
}
if (!process.env.DISPLAY) {
  console.error("needs a display and a keyring: run inside scripts/session.sh");
  process.exit(1);
}

// The second device is the front end's own Chromium, driven as its browser tests drive it.
const { chromium } = createRequire(join(opts.web, "package.json"))(
  "playwright-core",
);

const email = "desk-road@example.com";
const passphrase = "road pass 4821";
const pageTitle = "Shut page";
const pageBody = "words only the passphrase opens";
const recoveryFileName = "tavrel-recovery-key.txt";

const root = mkdtempSync(join(tmpdir(), "tavrel-road-"));
const home = join(root, "home");
const downloads = join(home, "Downloads");
const hostEnv = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: join(root, "config"),
  XDG_DATA_HOME: join(root, "data"),
  XDG_CACHE_HOME: join(root, "cache"),
  XDG_RUNTIME_DIR: join(root, "run"),
};
for (const dir of [downloads, hostEnv.XDG_CONFIG_HOME, hostEnv.XDG_DATA_HOME]) {
  mkdirSync(dir, { recursive: true });
}
mkdirSync(hostEnv.XDG_RUNTIME_DIR, { mode: 0o700 });
// The desktop's downloads folder, as the user-folder settings of a desktop name it.
writeFileSync(
  join(hostEnv.XDG_CONFIG_HOME, "user-dirs.dirs"),
  'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n',
);
rmSync(opts.artifacts, { recursive: true, force: true });
mkdirSync(opts.artifacts, { recursive: true });

const children = [];
process.on("exit", () => {
  for (const child of children)
    if (child.exitCode === null) child.kill("SIGKILL");
  rmSync(root, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function waitFor(what, probe, timeoutMs = 20_000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(150);
  }
}

function run(command, args, env = hostEnv) {
  return execFileSync(command, args, { env, encoding: "utf8" });
}

function tryRun(command, args) {
  try {
    return run(command, args);
  } catch {
    return "";
  }
}

function start(name, command, args, env = hostEnv) {
  const child = spawn(command, args, {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.output = "";
  const keep = (chunk) => {
    child.output += chunk;
    writeFileSync(join(opts.artifacts, `${name}.log`), child.output);
  };
  child.stdout.setEncoding("utf8").on("data", keep);
  child.stderr.setEncoding("utf8").on("data", keep);
  child.ended = new Promise((done) => child.on("exit", (code) => done(code)));
  children.push(child);
  return child;
}

// --- the screen -----------------------------------------------------------------------------

const xdo = (...args) => run("xdotool", args);

/** Visible top-level windows whose name matches, newest last. */
function windows(name) {
  return tryRun("xdotool", ["search", "--onlyvisible", "--name", name])
    .split("\n")
    .filter(Boolean);
}

function geometry(window) {
  const out = tryRun("xdotool", ["getwindowgeometry", "--shell", window]);
  const field = (key) => Number(out.match(new RegExp(`${key}=(\\d+)`))?.[1]);
  return {
    x: field("X"),
    y: field("Y"),
    width: field("WIDTH"),
    height: field("HEIGHT"),
  };
}

let shotNumber = 0;
function shoot(name, window = "root") {
  shotNumber += 1;
  const file = join(
    opts.artifacts,
    `${String(shotNumber).padStart(2, "0")}-${name}.png`,
  );
  run(opts.x11, ["shot", window, file]);
  return file;
}

/** Keys go to the window under the pointer (there is no window manager): focus it first. */
function focus(window) {
  const { x, y, width, height } = geometry(window);
  xdo("mousemove", String(x + width - 5), String(y + height - 5));
  tryRun("xdotool", ["windowfocus", "--sync", window]);
}

function type(text) {
  xdo("type", "--delay", "30", "--", text);
}

function keys(...names) {
  xdo("key", "--delay", "80", ...names);
}

/** Clicks at a point given as a share of the window's width and height. */
/** One pixel at a share of the window's width and height. */
function pixelAt(window, fx, fy) {
  const { width, height } = geometry(window);
  const out = run(opts.x11, [
    "pixel",
    window,
    String(Math.round(width * fx)),
    String(Math.round(height * fy)),
  ]);
  const [r, g, b] = out.trim().split(" ").map(Number);
  return { r, g, b };
}

/** A rectangle given as shares of the window, in pixels. */
function pixelRect(window, { x, y, width, height }) {
  const size = geometry(window);
  return [
    x * size.width,
    y * size.height,
    width * size.width,
    height * size.height,
  ].map(Math.round);
}

/** How many dark (text) pixels a rectangle holds, given as shares of the window. */
function inkIn(window, rect) {
  return Number(
    run(opts.x11, [
      "ink",
      window,
      ...pixelRect(window, rect).map(String),
    ]).trim(),
  );
}

/** How many pixels of strong colour (a colour emoji's) a rectangle holds. */
function colourIn(window, rect) {
  return Number(
    run(opts.x11, [
      "colour",
      window,
      ...pixelRect(window, rect).map(String),
    ]).trim(),
  );
}

/**
 * The middle of what is blue in a rectangle (a dialog's one primary button), as shares of the
 * window; nothing when nothing is blue there.
 */
function blueIn(window, rect) {
  const [left, top] = pixelRect(window, rect);
  const found = run(opts.x11, [
    "blue",
    window,
    ...pixelRect(window, rect).map(String),
  ]).trim();
  if (!found) return undefined;
  const [x, y, width, height] = found.split(" ").map(Number);
  const size = geometry(window);
  return {
    x: (left + x + width / 2) / size.width,
    y: (top + y + height / 2) / size.height,
  };
}

// Where a centred dialog stands in the window.
const dialogArea = { x: 0.25, y: 0.1, width: 0.5, height: 0.85 };

function clickAt(window, fx, fy) {
  const { x, y, width, height } = geometry(window);
  xdo(
    "mousemove",
    String(Math.round(x + width * fx)),
    String(Math.round(y + height * fy)),
    "click",
    "1",
  );
}

/** The host's device secret entries in the session's keyring (service "Tavrel"). */
function deviceSecretsInKeyring() {
  const found = run("gdbus", [
    "call",
    "--session",
    "--dest",
    "org.freedesktop.secrets",
    "--object-path",
    "/org/freedesktop/secrets",
    "--method",
    "org.freedesktop.Secret.Service.SearchItems",
    "{'service': 'Tavrel', 'account': 'vault-device-secret'}",
  ]);
  return found.match(/\/org\/freedesktop\/secrets\/collection\//g)?.length ?? 0;
}

// The built front end for the browser, on a localhost address the local cloud lets sign-in
// return to.
const mediaTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".webmanifest": "application/manifest+json",
};
async function serveFrontEnd(dir) {
  const server = createServer((request, response) => {
    const path = normalize(
      decodeURIComponent(new URL(request.url, "http://x").pathname),
    );
    let file = join(dir, path);
    if (!file.startsWith(dir) || !existsSync(file) || !statSync(file).isFile())
      file = join(dir, "index.html");
    response.writeHead(200, {
      "Content-Type": mediaTypes[extname(file)] ?? "application/octet-stream",
    });
    response.end(readFileSync(file));
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const address = `http://localhost:${server.address().port}/`;
  return { address, close: () => server.close() };
}

// A failed step leaves the screen as it was, beside the steps before it.
process.on("uncaughtException", (error) => {
  console.error(error);
  try {
    shoot("failure");
  } catch {
    // The display may be gone with the session.
  }
  process.exit(1);
});

// --- the local cloud and its database -----------------------------------------------------

const cloudData = join(root, "cloud");
mkdirSync(cloudData, { mode: 0o700 });
copyFileSync(
  join(opts["key-dir"], "jwt-secret"),
  join(cloudData, "jwt-secret"),
);
async function startCloud() {
  const child = start("localcloud", opts.cloud, [
    "--data",
    cloudData,
    "--port",
    opts.port,
    "--providers",
    "google",
  ]);
  await waitFor("the local cloud", () => child.output.includes("anon key:"));
  return child;
}
let cloud = await startCloud();

/** The server's database and its log as bytes, for words that must never reach it in clear. */
function serverText() {
  return readdirSync(cloudData)
    .filter((file) => file.startsWith("localcloud.db"))
    .map((file) => readFileSync(join(cloudData, file)).toString("latin1"))
    .join("");
}

function cloudQuery(sql) {
  const db = readdirSync(cloudData).find(
    (file) => file.endsWith(".db") || file.endsWith(".sqlite"),
  );
  return run("sqlite3", ["-readonly", join(cloudData, db), sql]).trim();
}

// --- the road -------------------------------------------------------------------------------

start("trayer", "trayer", [
  "--edge",
  "top",
  "--align",
  "left",
  "--widthtype",
  "request",
  "--heighttype",
  "pixel",
  "--height",
  "32",
  "--SetDockType",
  "false",
  "--SetPartialStrut",
  "false",
  "--transparent",
  "false",
  "--expand",
  "false",
]);

/** The tray icon's menu (right click), its second item "종료"; the host ends with 0. */
async function quitFromTray(child) {
  for (let attempt = 0; attempt < 5 && child.exitCode === null; attempt += 1) {
    const { x, y, width, height } = geometry(await trayPanel());
    xdo(
      "mousemove",
      String(x + width / 2),
      String(y + height / 2),
      "click",
      "3",
    );
    xdo("sleep", "1", "key", "Down", "Down", "Return");
    if ((await Promise.race([child.ended, sleep(8000)])) === undefined)
      keys("Escape");
  }
  const code = await child.ended;
  // Off the tray, where the next host's icon would show its tooltip.
  xdo("mousemove", "960", "700");
  if (code !== 0)
    throw new Error(`quitting from the tray ended the host with ${code}`);
}

async function trayPanel() {
  return waitFor("the notification area", () =>
    tryRun("xdotool", ["search", "--onlyvisible", "--class", "trayer"])
      .split("\n")
      .filter(Boolean)
      .find((id) => geometry(id).width >= 32),
  );
}

function startHost(args = []) {
  return start(`host-${shotNumber}`, opts.host, args);
}

/** The main window: the tray icon's tooltip, also named "Tavrel", is a small one. */
function mainWindowNow() {
  return windows("^Tavrel$")
    .filter((id) => geometry(id).width > 400)
    .at(-1);
}

async function mainWindow() {
  return waitFor("the main window", mainWindowNow);
}

// --- the workspace as pixels ---------------------------------------------------------------

const isBlue = ({ r, g, b }) => b > r + 60 && b > 150;

/**
 * A blue button at a share of the window's width and height: most of a box at its middle is
 * blue, where any one pixel may lie on a stroke of its white label, as the font draws it.
 */
function isBlueButtonAt(window, fx, fy) {
  const { width, height } = geometry(window);
  const box = { width: 41, height: 21 };
  const out = run(opts.x11, [
    "pixels",
    window,
    String(Math.round(width * fx) - (box.width - 1) / 2),
    String(Math.round(height * fy) - (box.height - 1) / 2),
    String(box.width),
    String(box.height),
  ]);
  const blue = out
    .trim()
    .split("\n")
    .filter((line) => {
      const [r, g, b] = line.split(" ").map(Number);
      return isBlue({ r, g, b });
    }).length;
  return blue > (box.width * box.height) / 2;
}

// "암호문구로 열기" on the sheet of a shut page.
const shutButton = { x: 0.7127, y: 0.3432 };
const isShut = () => isBlueButtonAt(main, shutButton.x, shutButton.y);
// A dialog's backdrop darkens the sidebar.
const isDimmed = () =>
  Math.min(...Object.values(pixelAt(main, 0.05, 0.6))) < 225;

/** The note in the sidebar, then the page's card, until the page shows shut (the lists may still be loading). */
async function showShutPage(what) {
  await waitFor(
    what,
    async () => {
      if (isShut()) return true;
      clickAt(main, 0.0544, 0.118); // the note in the sidebar
      await sleep(500);
      clickAt(main, 0.249, 0.1373); // the page's card
      await sleep(1000);
      return isShut();
    },
    30_000,
  );
}

/** "암호문구로 열기", the passphrase into its dialog, and the page open. */
async function openShutPage(what) {
  clickAt(main, shutButton.x, shutButton.y);
  await waitFor(`${what}: the passphrase dialog`, isDimmed);
  type(passphrase);
  keys("Return");
  await waitFor(
    `${what}: the page opened by the passphrase`,
    () => !isDimmed() && !isShut(),
  );
}

console.log("first start");
let host = startHost();
let main = await mainWindow();
await sleep(3000);
shoot("first-start");

/** "Google(으)로 계속" in the main window, then the development page in the sign-in window. */
async function signInFromHost() {
  clickAt(main, 0.5, 0.53); // the middle of the centred dialog
  const signInWindow = await waitFor("the sign-in window", () =>
    windows(".").find(
      (id) =>
        id !== main &&
        geometry(id).width > 300 &&
        !windows("^Tavrel$").includes(id),
    ),
  );
  await sleep(2000);
  console.log(
    "sign-in window name:",
    tryRun("xdotool", ["getwindowname", signInWindow]),
  );
  shoot("sign-in-window");
  focus(signInWindow);
  keys("Tab");
  type(email);
  keys("Tab");
  type("Desk Walker");
  keys("Return");
  await waitFor(
    "the sign-in window to close",
    () => !windows(".").includes(signInWindow),
    30_000,
  );
}

console.log("sign-in window and the development sign-in page");
await signInFromHost();
// The set-up dialog, its "시작하기" pale blue until the passphrase is typed twice.
await waitFor("the set-up dialog", () => blueIn(main, dialogArea), 30_000);
shoot("vault-set-up");

console.log("vault set-up");
focus(main);
type(passphrase);
keys("Tab");
type(passphrase);
keys("Return");
await sleep(4000);
shoot("recovery-sheet");

console.log("recovery file");
clickAt(main, 0.4416, 0.5777); // "파일로 저장"
const recoveryFile = join(downloads, recoveryFileName);
await waitFor(
  "the recovery file in the downloads folder",
  () => existsSync(recoveryFile),
  10_000,
);
const recoveryText = readFileSync(recoveryFile, "utf8");
const recoveryCode = recoveryText.match(
  /^Tavrel 복구키\n\n([A-Z0-9-]{39})\n$/,
)?.[1];
if (!recoveryCode)
  throw new Error(`unexpected recovery file: ${JSON.stringify(recoveryText)}`);
// Saved again, the file keeps the first and the second lands beside it.
clickAt(main, 0.4416, 0.5777);
const secondFile = join(downloads, "tavrel-recovery-key (2).txt");
await waitFor(
  "the second recovery file beside the first",
  () => existsSync(secondFile),
  10_000,
);
if (readFileSync(secondFile, "utf8") !== recoveryText)
  throw new Error("the second file differs");
shoot("recovery-saved");
// "닫기", the sheet's one blue button, at the right end of its last row.
const closeSheet = blueIn(main, dialogArea);
if (!closeSheet || closeSheet.x < 0.6)
  throw new Error(`the sheet's "닫기" stands at ${JSON.stringify(closeSheet)}`);
clickAt(main, 0.6415, 0.6371); // "적어 두었습니다." switch
clickAt(main, closeSheet.x, closeSheet.y);
await sleep(1500);
shoot("workspace");

console.log("a page in a note");
clickAt(main, 0.1002, 0.1567); // "첫 노트 만들기"
await sleep(1500);
shoot("note");
clickAt(main, 0.248, 0.081); // "새 페이지"
await sleep(1500);
shoot("page");
clickAt(main, 0.4947, 0.1165); // the title
type(pageTitle);
clickAt(main, 0.4947, 0.2065); // the body
type(pageBody);
await sleep(1500);
shoot("page-written");

console.log("lock the page");
clickAt(main, 0.9488, 0.028); // "글 잠그기" in the editor's head
await waitFor("the lock dialog", isDimmed);
shoot("lock-dialog");
type(passphrase);
keys("Return");
await waitFor("the lock dialog to close", () => !isDimmed());
shoot("page-locked");

// What reached the server: the page's row, sealed.
await waitFor(
  "the page's row on the server",
  () => Number(cloudQuery("SELECT count(*) FROM notes")) >= 1,
);
for (const text of [pageTitle, pageBody]) {
  if (serverText().includes(text))
    throw new Error(`"${text}" reached the server in clear`);
}

console.log("close to the tray, quit from the tray");
run(opts.x11, ["close", main]);
await waitFor("the window to hide", () => !windows("^Tavrel$").includes(main));
if (host.exitCode !== null)
  throw new Error("closing the window ended the host");
shoot("hidden-in-tray");
await quitFromTray(host);

console.log("start again: the vault opens from the device copy");
host = startHost();
main = await mainWindow();
await sleep(4000);
shoot("restarted");
// No dialog dims the workspace: the sidebar keeps its light background.
const sidebar = pixelAt(main, 0.05, 0.6);
if (Math.min(sidebar.r, sidebar.g, sidebar.b) < 225) {
  throw new Error(
    `a dialog covers the workspace after the restart (${JSON.stringify(sidebar)})`,
  );
}
await showShutPage("the page shut after the restart");
shoot("page-shut");
await openShutPage("after the restart");
shoot("page-opened");

console.log("a second device in Chromium: recovery code, passphrase, an edit");
// One signed-in device per account: the device that signs in last stays signed in, so the host
// is signed out while the browser works and sees the edit when it signs in again.
const site = await serveFrontEnd(opts.dist);
const browser = await chromium.launch({
  executablePath: process.env.TAVREL_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-sync"],
  headless: true,
});
const tab = await (
  await browser.newContext({ viewport: { width: 1200, height: 800 } })
).newPage();
tab.on("pageerror", (error) => console.error("[browser]", error));
const shootTab = async (name) => {
  shotNumber += 1;
  await tab.screenshot({
    path: join(
      opts.artifacts,
      `${String(shotNumber).padStart(2, "0")}-browser-${name}.png`,
    ),
  });
};
await tab.goto(site.address);
await tab.getByRole("button", { name: "Google(으)로 계속" }).click();
await tab.waitForURL((url) => url.pathname === "/auth/v1/authorize");
await tab.getByLabel("이메일").fill(email);
await tab.getByLabel("이름").fill("Desk Walker");
await tab.getByRole("button", { name: "로그인" }).click();
await tab.waitForURL((url) => url.href.startsWith(site.address));
const unlock = tab.getByRole("dialog", { name: "이 기기 잠금 풀기" });
await unlock.waitFor();
await unlock.getByRole("button", { name: "암호문구를 잊었습니다" }).click();
await unlock.getByLabel("복구키").fill(recoveryCode);
await unlock.getByRole("button", { name: "잠금 풀기" }).click();
await unlock.waitFor({ state: "detached" });
await tab.locator(".tree-row__open", { hasText: "새 노트" }).click();
await tab.locator(".page-card", { hasText: pageTitle }).click();
await tab.getByRole("heading", { name: "잠긴 글입니다" }).waitFor();
await shootTab("page-shut");
await tab.getByRole("button", { name: "암호문구로 열기" }).click();
const openPage = tab.getByRole("dialog", { name: "잠긴 글 열기" });
await openPage.getByLabel("암호문구", { exact: true }).fill(passphrase);
await openPage.getByLabel("암호문구", { exact: true }).press("Enter");
await openPage.waitFor({ state: "detached" });
const body = tab.getByLabel("본문");
if ((await body.inputValue()) !== pageBody)
  throw new Error(`the second device reads "${await body.inputValue()}"`);
const browserLine = "and a line from the second device";
await body.fill(`${pageBody}\n${browserLine}`);
await tab.getByText("저장됨").waitFor();
await tab.getByRole("button", { name: "지금 동기화" }).click();
await tab.locator('.sync-status[data-status="idle"]').waitFor();
await shootTab("page-edited");
for (const text of [pageTitle, pageBody, browserLine]) {
  if (serverText().includes(text))
    throw new Error(`"${text}" reached the server in clear`);
}

// The host's session watch finds its session ended and shows the sign-in screen, whose sunken
// background stands where the page list was white.
const isSignInScreen = () => {
  const { r, g, b } = pixelAt(main, 0.3, 0.6);
  return Math.min(r, g, b) >= 230 && Math.max(r, g, b) < 250;
};
await waitFor(
  "the host to be signed out by the second device",
  isSignInScreen,
  45_000,
);
shoot("host-signed-out");

console.log(
  "the host signs in again and sees the edit; the browser is signed out",
);
await signInFromHost();
await waitFor(
  "the workspace after signing in again",
  () => !isSignInScreen(),
  30_000,
);
await sleep(1500);
shoot("host-signed-in-again");
await showShutPage("the page shut again after the sign-out");
await openShutPage("after signing in again");
// The page's second line in the host's editor holds the browser's words once they arrive.
await waitFor(
  "the second device's line in the host's window",
  () => inkIn(main, { x: 0.43, y: 0.222, width: 0.5, height: 0.07 }) > 200,
);
shoot("edit-arrived");
await tab
  .getByRole("dialog", { name: "Tavrel 시작하기" })
  .waitFor({ timeout: 45_000 });
await shootTab("signed-out");
await browser.close();
site.close();

console.log("start without the server: the library opens from the device copy");
run(opts.x11, ["close", main]);
await waitFor("the window to hide", () => !windows("^Tavrel$").includes(main));
await quitFromTray(host);
cloud.kill("SIGKILL");
await cloud.ended;
host = startHost();
main = await mainWindow();
// The page list's white column stands where the splash and the sign-in screen are grey.
await waitFor(
  "the library without the server",
  () => !isSignInScreen(),
  30_000,
);
await showShutPage("the page, shut, without the server");
shoot("offline-start");
cloud = await startCloud();

console.log("settings: start at login off and on, ask every time");
const entry = join(
  hostEnv.XDG_CONFIG_HOME,
  "autostart",
  "kr.brinsek.tavrel.desktop",
);
clickAt(main, 0.1809, 0.9243); // the gear beside the account name
await waitFor("the settings dialog", isDimmed);
shoot("settings");
const startAtLogin = { x: 0.7309, y: 0.3607 }; // "로그인할 때 Tavrel 시작하기"
const remember = { x: 0.7309, y: 0.5604 }; // "열 때마다 암호문구 묻지 않기"
// A ticked box is blue around its white tick: read its upper left corner.
const isTicked = (box) => {
  const { width, height } = geometry(main);
  return isBlue(pixelAt(main, box.x - 4 / width, box.y - 4 / height));
};
for (const box of [startAtLogin, remember]) {
  if (!isTicked(box))
    throw new Error(
      `a settings switch is off before the road turns it: ${JSON.stringify(box)}`,
    );
}
clickAt(main, startAtLogin.x, startAtLogin.y);
await waitFor("the start-at-login entry to go", () => !existsSync(entry));
clickAt(main, startAtLogin.x, startAtLogin.y);
await waitFor("the start-at-login entry to come back", () => existsSync(entry));
if (deviceSecretsInKeyring() === 0)
  throw new Error(
    "the keyring holds no device secret while the key is remembered",
  );
clickAt(main, remember.x, remember.y);
await waitFor(
  "the device secret to leave the keyring",
  () => deviceSecretsInKeyring() === 0,
);
await waitFor(
  "the remember switch to show the choice",
  () => !isTicked(remember),
);
shoot("ask-every-time");
focus(main);
keys("Escape");
await waitFor("the settings dialog to close", () => !isDimmed());
run(opts.x11, ["close", main]);
await waitFor("the window to hide", () => !windows("^Tavrel$").includes(main));
await quitFromTray(host);

/**
 * A started host that asks for the passphrase: its unlock screen stands in front of the
 * workspace, "잠금 풀기" blue at the right end of the dialog's last row; the passphrase opens it.
 */
async function unlockAfterStart(theme) {
  main = await mainWindow();
  let unlockButton;
  let lastSeen = "";
  try {
    await waitFor(
      "the vault to ask for the passphrase after the restart",
      () => {
        // The window found first may not be the one that shows the screen.
        main = mainWindowNow() ?? main;
        unlockButton = blueIn(main, dialogArea);
        lastSeen = `${main} ${JSON.stringify(geometry(main))} ${JSON.stringify(unlockButton)}`;
        return (
          unlockButton && isBlueButtonAt(main, unlockButton.x, unlockButton.y)
        );
      },
      45_000,
    );
  } catch (error) {
    throw new Error(`${error.message}; last seen: ${lastSeen}`);
  }
  if (unlockButton.x < 0.55)
    throw new Error(`"잠금 풀기" stands at ${JSON.stringify(unlockButton)}`);
  shoot(`vault-asks-${theme}`);
  clickAt(main, 0.499, 0.51); // the passphrase field
  type(passphrase);
  keys("Return");
  await waitFor(
    "the passphrase to open the vault",
    () => !isBlueButtonAt(main, unlockButton.x, unlockButton.y),
  );
  // The sidebar in its own colour, no dialog's shade over it.
  await waitFor("the workspace", () => {
    const { r, g, b } = pixelAt(main, 0.05, 0.6);
    return theme === "dark" ? Math.max(r, g, b) < 60 : Math.min(r, g, b) >= 225;
  });
  shoot(`vault-opened-${theme}`);
}

/**
 * The window at 420 px wide: the panes stack, and the editor at the bottom takes a new page's
 * title, its emoji drawn in colour. The window gets its width back after.
 */
async function narrowWindow(theme) {
  const { width, height } = geometry(main);
  xdo("windowsize", main, "420", String(height));
  await waitFor("the window to narrow", () => geometry(main).width === 420);
  await sleep(1500);
  const editor = { x: 0, y: 0.55, width: 1, height: 0.45 };
  const before = colourIn(main, editor);
  clickAt(main, 0.136, 0.384); // "새 페이지" at the top of the pages pane, the second of three
  await sleep(1500);
  type(`Narrow ${theme} 😀`);
  await waitFor(
    "the new page's title, its emoji in colour, in the editor",
    () => colourIn(main, editor) > before + 100,
  );
  shoot(`narrow-window-${theme}`);
  xdo("windowsize", main, String(width), String(height));
  await waitFor(
    "the window to widen again",
    () => geometry(main).width === width,
  );
  await sleep(1000);
}

console.log("start again: the vault asks for the passphrase");
host = startHost();
await unlockAfterStart("light");

console.log("a narrow window keeps the editor usable");
await narrowWindow("light");
if (deviceSecretsInKeyring() !== 0)
  throw new Error("asked every time, the key went back into the keyring");
run(opts.x11, ["close", main]);
await waitFor("the window to hide", () => !windows("^Tavrel$").includes(main));
await quitFromTray(host);

console.log("start at login: the entry starts the host hidden");
const exec = readFileSync(entry, "utf8").match(/^Exec=(.*)$/m)?.[1] ?? "";
if (!exec.includes("--minimized"))
  throw new Error(`the start-at-login entry: ${exec}`);
host = startHost(["--minimized"]);
await trayPanel();
await sleep(4000);
shoot("started-hidden");
if (mainWindowNow() !== undefined)
  throw new Error("the start at login showed the window");
await quitFromTray(host);

console.log("the dark theme: the unlock screen and a narrow window");
host = start(`host-${shotNumber}`, opts.host, [], {
  ...hostEnv,
  GTK_THEME: "Adwaita:dark",
});
await unlockAfterStart("dark");
await narrowWindow("dark");
run(opts.x11, ["close", main]);
await waitFor("the window to hide", () => !windows("^Tavrel$").includes(main));
await quitFromTray(host);

// Nothing a host said on the way is a complaint of the toolkit or the web view.
const complaints = children
  .filter((child) => child.spawnfile === opts.host)
  .flatMap((child) => child.output.split("\n"))
  .filter((line) => /-(CRITICAL|WARNING) \*\*/.test(line));
if (complaints.length > 0)
  throw new Error(`the hosts complained:\n${complaints.join("\n")}`);
console.log("the road is walked");
process.exit(0); // ends the local cloud and the notification area with it
