// The host's page bindings against a stand-in of the injected interface, and outside the host.
import { afterEach, describe, expect, it } from "vitest";

import * as autostart from "./autostart.ts";
import {
  HostUnavailableError,
  type HostEventMessage,
  type HostInternals,
} from "./core.ts";
import * as events from "./event.ts";
import * as notification from "./notification.ts";
import * as oauth from "./oauth.ts";
import * as opener from "./opener.ts";

const scope = globalThis as unknown as { window?: Record<string, unknown> };

afterEach(() => {
  delete scope.window;
});

describe("outside the host", () => {
  it.each([
    ["invoke via notification", () => notification.isPermissionGranted()],
    ["notify", () => notification.sendNotification({ title: "t" })],
    ["autostart", () => autostart.enable()],
    ["opener", () => opener.openUrl("https://example.com")],
    ["listener", () => oauth.start({ response: "<p>ok</p>" })],
    ["listen", () => events.listen("x", () => undefined)],
  ])("%s fails with HostUnavailableError", async (_name, call) => {
    await expect(call()).rejects.toBeInstanceOf(HostUnavailableError);
    scope.window = {};
    await expect(call()).rejects.toBeInstanceOf(HostUnavailableError);
  });
});

// The injected interface's contract, as the host's script implements it.
function fakeHost(
  answer: (command: string, args: Record<string, unknown>) => unknown,
) {
  const handlers = new Map<
    number,
    { event: string; handler: (m: HostEventMessage) => void }
  >();
  let next = 1;
  const calls: Array<[string, Record<string, unknown>]> = [];
  const internals: HostInternals = {
    async invoke(command, args = {}) {
      calls.push([command, args]);
      return answer(command, args);
    },
    addListener(event, handler) {
      handlers.set(next, { event, handler });
      return next++;
    },
    removeListener(id) {
      handlers.delete(id);
    },
  };
  const deliver = (event: string, payload: unknown) => {
    for (const [id, entry] of handlers)
      if (entry.event === event) entry.handler({ event, id, payload });
  };
  scope.window = { __TAVREL_INTERNALS__: { claim: () => internals } };
  return { calls, deliver, handlers };
}

it("claims the host's interface once and calls through what it claimed", async () => {
  const host = fakeHost(() => true);
  const page = scope.window!.__TAVREL_INTERNALS__ as {
    claim: () => HostInternals | null;
  };
  let claims = 0;
  const claim = page.claim;
  // As the host's script does: the interface goes to the first claim only.
  page.claim = () => (claims++ === 0 ? claim() : null);
  expect(await notification.isPermissionGranted()).toBe(true);
  expect(await autostart.isEnabled()).toBe(true);
  expect(claims).toBe(1);
  expect(host.calls.map(([command]) => command)).toEqual([
    "plugin:notification|is_permission_granted",
    "plugin:autostart|is_enabled",
  ]);
});

describe("event subscription", () => {
  it("stops the handler at once when removed and tells the host", async () => {
    const host = fakeHost(() => null);
    const seen: unknown[] = [];
    const unlisten = await events.listen<string>("oauth://url", (m) =>
      seen.push(m.payload),
    );
    host.deliver("oauth://url", "http://localhost:1/?code=a");
    unlisten();
    host.deliver("oauth://url", "late");
    expect(seen).toEqual(["http://localhost:1/?code=a"]);
    expect(host.calls).toEqual([
      ["plugin:event|listen", { event: "oauth://url", handler: 1 }],
      ["plugin:event|unlisten", { event: "oauth://url", eventId: 1 }],
    ]);
  });

  it("leaves no handler behind when the host refuses the subscription", async () => {
    const host = fakeHost(() =>
      Promise.reject("Command plugin:event|listen not allowed by ACL"),
    );
    await expect(events.listen("x", () => undefined)).rejects.toBe(
      "Command plugin:event|listen not allowed by ACL",
    );
    expect(host.handlers.size).toBe(0);
  });
});

it("the listener's start insists on a port", async () => {
  fakeHost(() => "8080");
  await expect(oauth.start({ response: "" })).rejects.toThrow("no port");
});
