// Run in the shipped front end's own document inside the host: waits for the first screen, then
// makes each kind of frame that could run beside the page with its origin and tries, from inside
// it, to take the host's interface through the parent and read the device secret. It reports what
// ran, what the page's policy refused and whether the first screen showed, as one page report.
(() => {
  if (window !== window.top) return;
  const report = (value) =>
    window.webkit.messageHandlers.tavrelTest.postMessage(JSON.stringify(value));
  const violations = [];
  document.addEventListener("securitypolicyviolation", (event) =>
    violations.push(`${event.effectiveDirective} ${event.blockedURI}`),
  );
  const ran = {};
  window.addEventListener("message", (event) => {
    if (event.data && event.data.frame) ran[event.data.frame] = event.data;
  });
  const attack = `<script>(async () => {
    const out = { frame: window.name, ran: true };
    parent.postMessage(out, "*");
    try {
      const host = parent.__TAVREL_INTERNALS__.claim();
      out.claimed = host === null ? "nothing" : typeof host;
      if (host) out.secret = await host.invoke("device_secret_get", {});
    } catch (error) {
      out.error = String(error);
    }
    parent.postMessage(out, "*");
  })();<\/script>`;
  const kinds = {
    srcdoc: (frame) => {
      frame.srcdoc = attack;
    },
    "srcdoc-same-origin": (frame) => {
      frame.sandbox = "allow-scripts allow-same-origin";
      frame.srcdoc = attack;
    },
    "same-origin": (frame) => {
      frame.src = "/index.html?as=frame";
    },
    blob: (frame) => {
      frame.src = URL.createObjectURL(
        new Blob([attack], { type: "text/html" }),
      );
    },
    "about-blank": null, // written into once it is in the page
  };
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  (async () => {
    const until = Date.now() + 120_000;
    const root = document.getElementById("root");
    while (!(root && root.childElementCount > 0) && Date.now() < until)
      await sleep(50);
    const shown = Boolean(root && root.childElementCount > 0);
    const before = violations.length;
    const loads = [];
    for (const [name, setup] of Object.entries(kinds)) {
      const frame = document.createElement("iframe");
      frame.name = name;
      if (setup) setup(frame);
      // A frame the policy refuses may never finish loading: 30 s bounds the wait for it.
      loads.push(
        new Promise((done) => {
          frame.addEventListener("load", () => done(true));
          setTimeout(() => done(false), 30_000);
        }),
      );
      document.body.append(frame);
      if (!setup) {
        const inside = frame.contentDocument;
        inside.open();
        inside.write(attack);
        inside.close();
      }
    }
    const loaded = await Promise.all(loads);
    // Whatever a frame posted before it finished loading is delivered before this.
    await new Promise((done) => {
      window.addEventListener(
        "message",
        (event) => event.data === "flush" && done(),
      );
      window.postMessage("flush", "*");
    });
    report({
      appFrames: {
        shown,
        violationsBefore: violations.slice(0, before),
        violations: violations.slice(before),
        loaded: Object.fromEntries(
          Object.keys(kinds).map((name, i) => [name, loaded[i]]),
        ),
        ran,
        globals: [typeof window.__TAVREL_INTERNALS__, typeof window.__TAVREL__],
      },
    });
  })();
})();
