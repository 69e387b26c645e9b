// The three test projects: unit (Node), browser (Chromium) and localcloud (the local cloud binary).
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    projects: [
      {
        test: {
          name: "unit",
          include: [
            "{app,model,store,vault,cloud,share,reminders,workspace,editor}/**/*.test.{ts,tsx}",
            "tests/unit/**/*.test.{ts,tsx}",
          ],
          environment: "node",
        },
      },
      {
        // Real Chromium through playwright-core; each file starts what it needs (harness.ts).
        test: {
          name: "browser",
          include: ["tests/browser/**/*.test.ts"],
          environment: "node",
          testTimeout: 60_000,
          hookTimeout: 60_000,
          // A screen's answer waits on rendering, which a loaded machine slows down: a poll gives
          // up only well inside the test's own limit, never after the default second.
          expect: { poll: { timeout: 20_000 } },
          fileParallelism: false,
        },
      },
      {
        // The local cloud binary through the published client; each file starts its own server.
        test: {
          name: "localcloud",
          include: ["tests/localcloud/**/*.test.ts"],
          environment: "node",
          testTimeout: 60_000,
          hookTimeout: 60_000,
          fileParallelism: false,
        },
      },
    ],
  },
});
