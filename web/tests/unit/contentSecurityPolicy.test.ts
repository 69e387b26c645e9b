// The built page's content security policy: what it lets the page reach, by backend.
import { describe, expect, it } from "vitest";

import { contentSecurityPolicy } from "../../vite.config.ts";

const directive = (policy: string, name: string) =>
  policy
    .split("; ")
    .find((entry) => entry.startsWith(`${name} `))
    ?.slice(name.length + 1);

describe("content security policy", () => {
  it.each([
    ["no backend", undefined, "'self'"],
    [
      "the local cloud",
      "http://127.0.0.1:54321",
      "'self' http://127.0.0.1:54321 ws://127.0.0.1:54321",
    ],
    [
      "a hosted backend",
      "https://abc.supabase.co/",
      "'self' https://abc.supabase.co wss://abc.supabase.co",
    ],
  ])(
    "with %s, fetch and sockets reach the page and it only",
    (_, url, want) => {
      expect(directive(contentSecurityPolicy(url), "connect-src")).toBe(want);
    },
  );

  it("allows no frame and only the page's own scripts and styles", () => {
    const policy = contentSecurityPolicy("http://127.0.0.1:54321");
    expect(directive(policy, "frame-src")).toBe("'none'");
    expect(directive(policy, "child-src")).toBe("'none'");
    expect(directive(policy, "object-src")).toBe("'none'");
    expect(directive(policy, "script-src")).toBe("'self'");
    expect(directive(policy, "style-src")).toBe("'self'");
  });
});
