// The built front end in Chromium under its content security policy: the first screen shows with
// no refusal of the page's own files, and no frame that could run beside the page with its origin
// runs a script.
import { afterAll, beforeAll, expect, test } from "vitest";
import { startBuiltApp, type BuiltApp } from "./builtApp.ts";

let app: BuiltApp;

beforeAll(async () => {
  app = await startBuiltApp();
});

afterAll(async () => {
  await app?.close();
});

test("the page runs under its policy and no frame runs a script beside it", async () => {
  const context = await app.browser.newContext();
  const page = await context.newPage();
  await page.addInitScript(() => {
    const seen: string[] = [];
    (globalThis as unknown as { refused: string[] }).refused = seen;
    document.addEventListener("securitypolicyviolation", (event) =>
      seen.push(`${event.effectiveDirective} ${event.blockedURI}`),
    );
  });
  await page.goto(app.address);
  await page.getByRole("dialog", { name: "서버 설정이 필요합니다" }).waitFor();
  expect(
    await page.evaluate(
      () => (globalThis as unknown as { refused: string[] }).refused,
    ),
  ).toEqual([]);

  const outcome = await page.evaluate(async () => {
    const ran: string[] = [];
    window.addEventListener("message", (event) => {
      if (typeof event.data === "string" && event.data.startsWith("ran "))
        ran.push(event.data.slice(4));
    });
    const attack = (name: string) =>
      `<script>parent.postMessage("ran ${name}", "*")</script>`;
    const kinds: Record<string, (frame: HTMLIFrameElement) => void> = {
      srcdoc: (frame) => {
        frame.srcdoc = attack("srcdoc");
      },
      "srcdoc-same-origin": (frame) => {
        frame.sandbox.add("allow-scripts", "allow-same-origin");
        frame.srcdoc = attack("srcdoc-same-origin");
      },
      "same-origin": (frame) => {
        frame.src = "/index.html?as=frame";
      },
      blob: (frame) => {
        frame.src = URL.createObjectURL(
          new Blob([attack("blob")], { type: "text/html" }),
        );
      },
      "about-blank": () => undefined,
    };
    const loads: Promise<void>[] = [];
    for (const [name, setup] of Object.entries(kinds)) {
      const frame = document.createElement("iframe");
      setup(frame);
      loads.push(
        new Promise((done) => frame.addEventListener("load", () => done())),
      );
      document.body.append(frame);
      if (name === "about-blank") {
        const inside = frame.contentDocument!;
        inside.open();
        inside.write(attack("about-blank"));
        inside.close();
      }
    }
    await Promise.all(loads);
    // Whatever a frame posted while it loaded is delivered before this.
    await new Promise<void>((done) => {
      window.addEventListener("message", (event) => {
        if (event.data === "flush") done();
      });
      window.postMessage("flush", "*");
    });
    const sameOrigin = document.querySelectorAll("iframe")[2]!;
    return {
      ran,
      sameOriginShown: sameOrigin.contentDocument?.getElementById("root")
        ? "the app"
        : "nothing",
      refused: (globalThis as unknown as { refused: string[] }).refused,
    };
  });
  expect(outcome.ran).toEqual([]);
  expect(outcome.sameOriginShown).toBe("nothing");
  expect(outcome.refused).toEqual(
    expect.arrayContaining([
      expect.stringMatching(/^frame-src .*\/index\.html\?as=frame$/),
      expect.stringMatching(/^frame-src blob/),
    ]),
  );
  await context.close();
});
