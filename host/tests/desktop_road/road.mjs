// The desktop road as a user walks it, in the real host under Xvfb (scripts/session.sh): first
// start, sign-in window, vault set-up, recovery file, a locked page, close to the tray, quit from
// the tray, start again from the device copy with the page shut until its passphrase, and the
// start-at-login entry starting the host hidden. The host is driven only from outside (xdotool keys and clicks); what it shows is kept as
// screenshots in the artefacts folder, and what it stores is read from the disk and the server.
// Usage: node road.mjs --host BIN --cloud BIN --key-dir DIR --port N --x11 BIN
//                      --artifacts DIR
import { execFileSync, spawn } from "node:child_process";
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";

const { values: opts } = parseArgs({
  options: {
    host: { type: "string" },
    cloud: { type: "string" },
    "key-dir": { type: "string" },
    port: { type: "string" },
    x11: { type: "string" },
    artifacts: { type: "string" },
  },
});
for (const name of ["host", "cloud", "key-dir", "port", "x11", "artifacts"]) {
  if (!opts[name]) throw new Error(`missing --${name}`);
}
if (!process.env.DISPLAY) {
  console.error("needs a display and a keyring: run inside scripts/session.sh");
  process.exit(1);
}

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
const cloud = start("localcloud", opts.cloud, [
  "--data",
  cloudData,
  "--port",
  opts.port,
  "--providers",
  "google",
]);
await waitFor("the local cloud", () => cloud.output.includes("anon key:"));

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

async function mainWindow() {
  return waitFor("the main window", () => windows("^Tavrel$").at(-1));
}

console.log("first start");
let host = startHost();
let main = await mainWindow();
await sleep(3000);
shoot("first-start");

console.log("sign-in window");
clickAt(main, 0.5, 0.53); // "Google(으)로 계속", the middle of the centred dialog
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

console.log("development sign-in page");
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
await sleep(3000);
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
clickAt(main, 0.6415, 0.6371); // "적어 두었습니다." switch
clickAt(main, 0.3724, 0.7095); // "닫기"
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
await sleep(1000);
shoot("lock-dialog");
type(passphrase);
keys("Return");
await sleep(1000);
shoot("page-locked");

// What reached the server: the page's row, sealed.
await waitFor(
  "the page's row on the server",
  () => Number(cloudQuery("SELECT count(*) FROM notes")) >= 1,
);
const serverBytes = readdirSync(cloudData)
  .filter((file) => file.startsWith("localcloud.db"))
  .map((file) => readFileSync(join(cloudData, file)).toString("latin1"))
  .join("");
for (const text of [pageTitle, pageBody]) {
  if (serverBytes.includes(text))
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
clickAt(main, 0.0544, 0.118); // the note in the sidebar
await sleep(800);
clickAt(main, 0.249, 0.1373); // the page's card
await sleep(1000);
shoot("page-shut");
const isBlue = ({ r, g, b }) => b > r + 60 && b > 150;
if (!isBlue(pixelAt(main, 0.7127, 0.3432)))
  throw new Error("the page is not shut after the restart");
clickAt(main, 0.7127, 0.3432); // "암호문구로 열기"
await sleep(800);
type(passphrase);
keys("Return");
await sleep(1500);
shoot("page-opened");
if (isBlue(pixelAt(main, 0.7127, 0.3432)))
  throw new Error("the passphrase did not open the page");
run(opts.x11, ["close", main]);
await waitFor("the window to hide", () => !windows("^Tavrel$").includes(main));
await quitFromTray(host);

console.log("start at login: the entry starts the host hidden");
const entry = join(
  hostEnv.XDG_CONFIG_HOME,
  "autostart",
  "kr.brinsek.tavrel.desktop",
);
const exec = readFileSync(entry, "utf8").match(/^Exec=(.*)$/m)?.[1] ?? "";
if (!exec.includes("--minimized"))
  throw new Error(`the start-at-login entry: ${exec}`);
host = startHost(["--minimized"]);
await trayPanel();
await sleep(4000);
shoot("started-hidden");
if (windows("^Tavrel$").length > 0)
  throw new Error("the start at login showed the window");
await quitFromTray(host);
console.log("the road is walked");
process.exit(0); // ends the local cloud and the notification area with it
