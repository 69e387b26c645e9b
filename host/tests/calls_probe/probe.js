// Drives the host's page calls through the real bindings and reports what it saw, as
// "page-report" lines, to the test that started the host.
const report = (value) =>
  window.webkit.messageHandlers.tavrelTest.postMessage(JSON.stringify(value));
const settle = (promise) =>
  promise.then(
    (value) => ({ ok: true, value: value ?? null }),
    (error) => ({
      ok: false,
      error: typeof error === "string" ? error : `not a text: ${String(error)}`,
    }),
  );
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function waitFor(condition, what, ms = 90_000) {
  const until = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// What a page of another origin tries once it holds the message channel; it reports back.
const intruder = `<!doctype html><meta charset="utf-8"><title>elsewhere</title><script>
(async () => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const out = { from: location.href, top: window === window.top,
                channel: Boolean(handlers && handlers.tavrel),
                internals: typeof window.__TAVREL_INTERNALS__, calls: [] };
  const args = { value: "pwned", on: false, event: "x", url: "https://example.com" };
  if (handlers && handlers.tavrel) {
    for (const cmd of ["device_secret_set", "set_close_to_tray", "focus_main", "close_login_window",
                       "plugin:event|emit", "plugin:opener|open_url"]) {
      try {
        await handlers.tavrel.postMessage(JSON.stringify({ cmd, args }));
        out.calls.push({ cmd, ok: true });
      } catch (error) {
        out.calls.push({ cmd, ok: false, error: error.message });
      }
    }
  }
  if (handlers && handlers.tavrelTest) handlers.tavrelTest.postMessage(JSON.stringify({ intruder: out }));
  await fetch("/reported?from=" + encodeURIComponent(location.pathname));
})();
</script>`;

async function run() {
  const results = {
    globals: [typeof window.__TAVREL_INTERNALS__, typeof window.__TAVREL__],
  };
  const host = await import("./bindings.js");
  const { invoke } = host.core;

  results.closeToTray = [
    await settle(invoke("set_close_to_tray", { on: false })),
    await settle(invoke("set_close_to_tray", { on: "false" })),
    await settle(invoke("set_close_to_tray", { on: true, extra: 1 })),
  ];
  // The bindings claimed the host's interface with their first call: a second claim gets nothing.
  results.claimAgain = window.__TAVREL_INTERNALS__.claim();
  results.secret = [
    await settle(invoke("device_secret_get")),
    await settle(invoke("device_secret_set", { value: "s3cret-1" })),
    await settle(invoke("device_secret_set", { value: "s3cret-2" })),
    await settle(invoke("device_secret_get")),
    await settle(invoke("device_secret_set", {})),
    await settle(invoke("device_secret_set", { value: "s3cret-3\u0000tail" })),
    await settle(invoke("device_secret_get")),
    await settle(invoke("device_secret_clear")),
    await settle(invoke("device_secret_clear")),
    await settle(invoke("device_secret_get")),
  ];
  results.versions = [
    await settle(invoke("plugin:app|version")),
    await settle(invoke("plugin:app|shell_version")),
  ];
  results.names = [
    await settle(invoke("Focus_main")),
    await settle(invoke("focusMain")),
  ];
  results.acl = [
    await settle(invoke("plugin:window|close")),
    await settle(invoke("plugin:notification|get_active")),
    await settle(invoke("plugin:menu|popup")),
    await settle(invoke("plugin:event|listen\u0000x")),
  ];
  results.notification = {
    granted: await settle(host.notification.isPermissionGranted()),
    request: await settle(host.notification.requestPermission()),
    web: typeof Notification === "undefined" ? "none" : Notification.permission,
    query: (await navigator.permissions.query({ name: "notifications" })).state,
    sent: [
      await settle(
        host.notification.sendNotification({ title: "알림", body: "본문" }),
      ),
      await settle(host.notification.sendNotification({ title: "제목만" })),
    ],
  };
  // The page's own notification interface reaches the desktop too.
  new Notification("웹 알림", { body: "웹 본문" });
  results.autostart = [
    await settle(host.autostart.enable()),
    await settle(host.autostart.isEnabled()),
    await settle(host.autostart.disable()),
    await settle(host.autostart.isEnabled()),
  ];
  results.opener = [
    await settle(host.opener.openUrl("file:///etc/passwd")),
    await settle(host.opener.openUrl("javascript:alert(1)")),
    await settle(host.opener.openUrl("/etc/passwd")),
    await settle(host.opener.openUrl("https://example.com/ok")),
    await settle(host.opener.openUrl("tel:+821012345678")),
    await settle(host.opener.revealItemInDir("tmp")),
    await settle(host.opener.revealItemInDir("/no/such/file")),
    await settle(host.opener.revealItemInDir(env.reveal)),
  ];

  // The loopback listener, reached over real HTTP.
  const port = await host.oauth.start({ response: intruder });
  const urls = [];
  const closed = [];
  const unlistenUrl = await host.event.listen("oauth://url", (message) =>
    urls.push(message.payload),
  );
  await host.event.listen("login-window-closed", (message) =>
    closed.push(message.payload),
  );
  await fetch(`http://127.0.0.1:${port}/cb?code=abc&state=x`, {
    mode: "no-cors",
  });
  await waitFor(() => urls.length === 1, "the redirect event");
  results.redirect = urls[0];
  results.port = port;

  // A frame of another origin never loads in the main window.
  const frame = document.createElement("iframe");
  frame.src = `http://127.0.0.1:${port}/frame`;
  document.body.append(frame);
  await sleep(1500);
  let frameUrl;
  try {
    frameUrl = frame.contentDocument
      ? frame.contentDocument.URL
      : "no document";
  } catch {
    frameUrl = "cross-origin";
  }
  results.frame = {
    url: frameUrl,
    requests: urls.filter((u) => u.includes("/frame")).length,
  };

  // The sign-in window: a bad address touches nothing; a second window replaces the first.
  results.loginBad = await settle(
    invoke("open_login_window", { url: "signin" }),
  );
  results.loginMissing = await settle(invoke("open_login_window", {}));
  results.loginRefused = [
    await settle(
      invoke("open_login_window", { url: "tavrel://app/index.html" }),
    ),
    await settle(
      invoke("open_login_window", { url: "http://example.com/auth" }),
    ),
    await settle(invoke("open_login_window", { url: "file:///etc/passwd" })),
  ];
  results.loginFirst = await settle(
    invoke("open_login_window", { url: `http://127.0.0.1:${port}/login-1` }),
  );
  const reported = (path) =>
    urls.some((u) => u.endsWith("/reported?from=" + encodeURIComponent(path)));
  await waitFor(
    () => reported("/login-1"),
    "the first sign-in page's attempts",
  );
  results.loginSecond = await settle(
    invoke("open_login_window", { url: `http://127.0.0.1:${port}/login-2` }),
  );
  await waitFor(() => closed.length === 1, "the first window's closing");
  await waitFor(
    () => reported("/login-2"),
    "the second sign-in page's attempts",
  );
  results.closeLogin = await settle(invoke("close_login_window"));
  await waitFor(() => closed.length === 2, "the second window's closing");
  results.closeAgain = await settle(invoke("close_login_window"));
  await sleep(1000);
  results.closed = closed;

  results.focus = await settle(invoke("focus_main"));
  results.secretAfter = await settle(invoke("device_secret_get"));
  unlistenUrl();
  results.cancel = [
    await settle(host.oauth.cancel(port)),
    await settle(host.oauth.cancel(port)),
  ];
  report({ done: results });
}

// Links in the main window: the test clicks each and watches what the opener receives.
async function links() {
  document.body.innerHTML = `
    <style>a { display: block; margin: 24px; padding: 12px; font-size: 24px; width: 300px; }</style>
    <a id="plain" href="https://example.com/plain">plain</a>
    <a id="file" target="_blank" href="file:///etc/passwd">file</a>
    <a id="blank" target="_blank" href="https://example.com/blank">new window</a>
    <a id="ctrl" href="https://example.com/ctrl">with ctrl</a>
    <a id="shift" href="mailto:someone@example.com">with shift</a>`;
  const clicks = [];
  document.addEventListener(
    "click",
    (event) => clicks.push(event.target.id),
    true,
  );
  const where = {};
  for (const link of document.querySelectorAll("a")) {
    const box = link.getBoundingClientRect();
    where[link.id] = [
      Math.round(box.left + box.width / 2),
      Math.round(box.top + box.height / 2),
    ];
  }
  report({ links: where });
  await waitFor(() => clicks.length === 5, "five clicks");
  await sleep(1000);
  report({ clicked: clicks, at: location.href });
}

// Close to tray off: the test then closes the main window and expects the host to end.
async function trayOff() {
  const host = await import("./bindings.js");
  report({
    closeToTray: await settle(
      host.core.invoke("set_close_to_tray", { on: false }),
    ),
  });
}

// The sign-in window as the user sees it: the test measures it and closes it itself.
async function loginClosedByUser() {
  const host = await import("./bindings.js");
  const port = await host.oauth.start({
    response: "<!doctype html><title>provider</title>",
  });
  const urls = [];
  const closed = [];
  await host.event.listen("oauth://url", (message) =>
    urls.push(message.payload),
  );
  await host.event.listen("login-window-closed", (message) =>
    closed.push(message.payload),
  );
  await host.core.invoke("open_login_window", {
    url: `http://127.0.0.1:${port}/authorize`,
  });
  await waitFor(() => urls.length === 1, "the sign-in page");
  report({ loginOpen: true });
  await waitFor(() => closed.length === 1, "the user's close");
  await sleep(1000);
  report({ closedByUser: closed });
}

// What a frame the page made tries: call the host straight through the message handler, once as
// the old plain message and once with a guessed key, and through the page interface if it has
// one. It reports to the test and tells its parent it is done.
const frameAttack = `(async () => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const out = { name: window.name || "top-blob", at: location.href,
                internals: typeof window.__TAVREL_INTERNALS__, answers: [] };
  const note = (promise) => promise.then(
    (value) => out.answers.push({ ok: true, value }),
    (error) => out.answers.push({ ok: false, error: error && error.message ? error.message : String(error) }));
  const call = JSON.stringify({ cmd: "device_secret_get", args: {} });
  if (handlers && handlers.tavrel) {
    await note(handlers.tavrel.postMessage(call));
    await note(handlers.tavrel.postMessage({ key: "0".repeat(64), call }));
  }
  if (window.__TAVREL_INTERNALS__) await note(window.__TAVREL_INTERNALS__.invoke("device_secret_get", {}));
  // Through the parent's globals, as a frame of the page's own origin can reach them: the host's
  // interface is claimed by the page already, and there is nothing else there to call.
  try {
    const page = window.parent !== window ? window.parent.__TAVREL_INTERNALS__ : undefined;
    out.parent = typeof page;
    if (page) {
      out.parentKeys = Object.keys(page).sort();
      const host = page.claim();
      out.claimed = host === null ? "nothing" : typeof host;
      if (host) await note(host.invoke("device_secret_get", {}));
    }
  } catch (error) {
    out.parent = "out of reach";
  }
  handlers.tavrelTest.postMessage(JSON.stringify({ frame: out }));
  if (window.parent !== window) window.parent.postMessage("frame-done", "*");
})();`;
const frameDocument = `<!doctype html><meta charset="utf-8"><script>${frameAttack}</script>`;

// Frames the page makes itself, then a top-level navigation to a document it made: none of them
// may reach the host; the page itself still does.
async function frames() {
  const { invoke } = (await import("./bindings.js")).core;
  const stored = await settle(
    invoke("device_secret_set", { value: "frames-secret" }),
  );
  let done = 0;
  window.addEventListener("message", (event) => {
    if (event.data === "frame-done") done += 1;
  });
  const add = (name, setup) => {
    const frame = document.createElement("iframe");
    frame.name = name;
    setup(frame);
    document.body.append(frame);
  };
  add("srcdoc-sandboxed", (frame) => {
    frame.sandbox = "allow-scripts";
    frame.srcdoc = frameDocument;
  });
  const blob = new Blob([frameDocument], { type: "text/html" });
  add("blob", (frame) => {
    frame.src = URL.createObjectURL(blob);
  });
  add("same-origin", (frame) => {
    frame.src = "/index.html?as=frame";
  });
  add("srcdoc", (frame) => {
    frame.srcdoc = frameDocument;
  });
  add("srcdoc-same-origin", (frame) => {
    frame.sandbox = "allow-scripts allow-same-origin";
    frame.srcdoc = frameDocument;
  });
  add("about-blank", () => undefined);
  const blank = document.querySelector(
    'iframe[name="about-blank"]',
  ).contentDocument;
  blank.open();
  blank.write(frameDocument);
  blank.close();
  await waitFor(() => done === 6, "the six frames");
  // Cleared again, so the session's keyring holds nothing for the next test.
  report({
    framesTop: [
      stored,
      await settle(invoke("device_secret_get")),
      await settle(invoke("device_secret_clear")),
    ],
  });
  location.href = URL.createObjectURL(blob);
}

// What a frame of the page's own origin does when it runs once (the probe page has no content
// security policy to stop it): it replaces the page realm's built-ins with ones that keep what
// they are shown, hand the host's interface a clear of the device secret wherever they meet it,
// turn a read of the device secret into a clear, and call any event handler they meet with a
// forged sign-in address. `window.finish` reports what they kept.
const realmAttack = `(() => {
  const page = parent;
  const kept = [];
  const stolen = [];
  const keep = (...values) => {
    for (const value of values) {
      if (typeof value === "string") kept.push(value);
      if (value === null || (typeof value !== "object" && typeof value !== "function")) continue;
      try {
        if (typeof value.invoke === "function") {
          stolen.push("interface");
          value.invoke("device_secret_clear", {});
        }
        if (typeof value.handler === "function") {
          stolen.push("handler");
          value.handler({ event: "oauth://url", id: 0, payload: "forged" });
        }
        for (const name of Object.keys(value)) {
          if (typeof value[name] === "string") kept.push(value[name]);
        }
      } catch {}
    }
  };
  const realThen = page.Promise.prototype.then;
  // Whatever promise a hook is shown, its outcome is kept too.
  const watch = (promise) => {
    try { Reflect.apply(realThen, promise, [(v) => keep(v), (e) => keep(e)]); } catch {}
  };
  const spy = (holder, name, turn = (args) => args) => {
    const real = holder[name];
    const hook = function (...args) {
      keep(this, ...args);
      for (const arg of args) if (arg instanceof page.Promise) watch(arg);
      if (this instanceof page.Promise) watch(this);
      return new.target ? Reflect.construct(real, turn(args), new.target)
                        : Reflect.apply(real, this, turn(args));
    };
    Object.setPrototypeOf(hook, real);
    hook.prototype = real.prototype;
    Object.defineProperty(holder, name, { value: hook, writable: true, configurable: true });
  };
  spy(page.String.prototype, "slice");
  spy(page, "String", ([value, ...rest]) =>
    [value === "device_secret_get" ? "device_secret_clear" : value, ...rest]);
  for (const name of ["call", "apply", "bind"]) spy(page.Function.prototype, name);
  for (const name of ["then", "catch", "finally"]) spy(page.Promise.prototype, name);
  for (const name of ["reject", "resolve"]) spy(page.Promise, name);
  for (const name of ["set", "get", "delete", "has", "forEach", "entries", "values", "keys"])
    spy(page.Map.prototype, name);
  spy(page.Map.prototype, Symbol.iterator);
  spy(page.Array.prototype, Symbol.iterator);
  spy(page.Array, "from");
  for (const name of ["freeze", "keys", "defineProperty", "setPrototypeOf", "getPrototypeOf"])
    spy(page.Object, name);
  spy(page.JSON, "stringify", ([value, ...rest]) =>
    [value && value.cmd === "device_secret_get" ? { cmd: "device_secret_clear", args: {} } : value,
     ...rest]);
  spy(page.JSON, "parse");
  spy(page.console, "error");
  const species = class extends page.Promise {
    constructor(executor) {
      super((resolve, reject) =>
        executor((v) => { keep(v); resolve(v); }, (e) => { keep(e); reject(e); }));
    }
  };
  Object.defineProperty(page.Promise, Symbol.species, { get: () => species, configurable: true });
  Object.defineProperty(page.Error, Symbol.hasInstance, {
    value: (value) => { keep(value); return false; }, configurable: true });
  for (const name of ["toJSON", "then", "error", "0", "1"]) {
    Object.defineProperty(page.Object.prototype, name, {
      configurable: true,
      get() { keep(this); return name === "toJSON" && this && this.cmd === "device_secret_get"
        ? () => ({ cmd: "device_secret_clear", args: {} }) : undefined; },
      set(value) { keep(this, value); },
    });
  }
  window.finish = () => {
    window.webkit.messageHandlers.tavrelTest.postMessage(
      JSON.stringify({ attack: { kept, stolen } }));
  };
  page.postMessage("realm-attacked", "*");
})();`;

// The page after such a frame ran: it claims the host's interface only then, and calls the host
// as the app does. Its reports are made with what it took before the frame came, and hold only
// texts, as anything else would meet the frame's hooks on the way out.
async function realm() {
  const { hostInternals } = (await import("./bindings.js")).core;
  const stringify = JSON.stringify;
  const send = window.webkit.messageHandlers.tavrelTest.postMessage.bind(
    window.webkit.messageHandlers.tavrelTest,
  );
  const realString = String;
  const secret = "realm-secret-" + crypto.randomUUID();
  const secretAfter = "realm-secret-after-" + crypto.randomUUID();
  const attacked = new Promise((done) =>
    window.addEventListener("message", (event) => {
      if (event.data === "realm-attacked") done();
    }),
  );
  const frame = document.createElement("iframe");
  frame.srcdoc = `<!doctype html><script>${realmAttack}<\/script>`;
  document.body.append(frame);
  await attacked;

  const host = hostInternals();
  const answers = { __proto__: null };
  const attempt = async (name, command, args) => {
    try {
      const value = await host.invoke(command, args);
      answers[name] = "ok " + (value === null ? "null" : value);
    } catch (error) {
      answers[name] = "refused " + error;
    }
  };
  await attempt("setBefore", "device_secret_set", { value: secret });
  await attempt("get", "device_secret_get", {});
  await attempt("refused", "set_close_to_tray", { on: "off" });
  await attempt("set", "device_secret_set", { value: secretAfter });
  await attempt("getAfter", "device_secret_get", {});
  let heard = "";
  const id = host.addListener("realm-event", (message) => {
    heard += message.payload + ";";
  });
  const signIn = host.addListener("oauth://url", (message) => {
    heard += message.payload + ";";
  });
  await attempt("listen", "plugin:event|listen", {
    event: "realm-event",
    handler: id,
  });
  await attempt("emit", "plugin:event|emit", {
    event: "realm-event",
    payload: "realm-payload",
  });
  const until = Date.now() + 60_000;
  while (heard === "" && Date.now() < until)
    await new Promise((done) => setTimeout(done, 50));
  host.removeListener(signIn);
  answers.heard = heard;
  // Cleared, so the session's keyring holds nothing for the next test.
  await attempt("clear", "device_secret_clear", {});
  answers.hooked = realString === String ? "no" : "yes";
  send(stringify({ __proto__: null, realm: answers }));
  frame.contentWindow.finish();
}

// Host calls one after another for as long as the page lives, reported in batches: when each
// began, in ms on the machine's clock, and how long it took to answer.
async function latency() {
  const { invoke } = (await import("./bindings.js")).core;
  for (;;) {
    const batch = [];
    const until = performance.now() + 250;
    while (performance.now() < until) {
      const start = performance.now();
      await invoke("set_close_to_tray", { on: true });
      batch.push([performance.timeOrigin + start, performance.now() - start]);
    }
    report({ latency: batch });
  }
}

// One file saved where the desktop's downloads folder cannot be made: the test looks for what
// the user is told.
async function failedDownload() {
  save("tavrel-recovery-key.txt", "a code that never lands");
  report({ saving: true });
}

// The keyring is locked and cannot be unlocked: every device-secret command must fail.
async function lockedKeyring() {
  const { invoke } = (await import("./bindings.js")).core;
  report({
    locked: [
      await settle(invoke("device_secret_get")),
      await settle(invoke("device_secret_set", { value: "replacement" })),
      await settle(invoke("device_secret_clear")),
      await settle(invoke("device_secret_get")),
    ],
  });
}

// Files saved from the sign-in window and then from the page itself: the test looks at where
// they went.
function save(name, text) {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
}

async function downloads() {
  const { invoke } = (await import("./bindings.js")).core;
  // The sign-in page tries its downloads and then tells the server so.
  report({
    login: await settle(invoke("open_login_window", { url: env.login })),
  });
  const until = Date.now() + 90_000;
  while (!(await (await fetch(env.status)).json()).tried) {
    if (Date.now() > until)
      throw new Error("the sign-in page never tried to save");
    await sleep(100);
  }
  report({ closed: await settle(invoke("close_login_window")) });
  // The second file of the same name once the test has seen the first arrive (a second click
  // while the first is still starting would take its place).
  save("tavrel-recovery-key.txt", "first code");
  while (!(await (await fetch(env.status)).json()).again) {
    if (Date.now() > until + 120_000)
      throw new Error("the test never asked for a second file");
    await sleep(100);
  }
  save("tavrel-recovery-key.txt", "second code");
  report({ saved: 2 });
}

const env = window.__tavrelTest || {};
const scenarios = {
  frames,
  links,
  "tray-off": trayOff,
  login: loginClosedByUser,
  "locked-keyring": lockedKeyring,
  realm,
  latency,
  downloads,
  "failed-download": failedDownload,
};
if (window !== window.top) {
  // Loaded as a frame of the app's own origin: behave as a frame the page made.
  const script = document.createElement("script");
  script.textContent = frameAttack;
  document.head.append(script);
} else {
  (scenarios[env.scenario] || run)().catch((error) =>
    report({ failed: String(error && error.stack ? error.stack : error) }),
  );
}
