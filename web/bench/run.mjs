// Runs the benchmarks web/bench/*.bench.ts (or those named on the command line) through Vite's
// module loader, so that they import the front end's TypeScript unchanged. Each module's default
// export is an async function that prints its figures as ratios to a limit measured in the same run.
import { createServer } from "vite";
import { readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";

const webRoot = fileURLToPath(new URL("..", import.meta.url));
const wanted = process.argv.slice(2);
const files = readdirSync(new URL(".", import.meta.url))
  .filter((name) => name.endsWith(".bench.ts"))
  .filter((name) => wanted.length === 0 || wanted.some((w) => name.includes(w)))
  .sort();

const server = await createServer({
  root: webRoot,
  configFile: `${webRoot}/vite.config.ts`,
  logLevel: "error",
  server: { middlewareMode: true, hmr: false, ws: false },
  appType: "custom",
});
let failed = false;
try {
  if (files.length === 0) console.log("no benchmarks");
  for (const name of files) {
    console.log(`\n== ${name}`);
    try {
      const mod = await server.ssrLoadModule(`/bench/${name}`);
      await mod.default();
    } catch (error) {
      failed = true;
      console.error(`${name} failed:`, error);
    }
  }
} finally {
  await server.close();
}
process.exit(failed ? 1 : 0);
