// Signs in through the real desktop sign-in inside the host, in the entry module's order, and
// reports the outcome through the test build's message channel.
import { currentUser, signInWithProvider } from "../../../web/cloud/auth.ts";
import { configureBackend } from "../../../web/cloud/backend.ts";
import {
  installDesktopSignIn,
  setPrefersBrowserSignIn,
} from "../../../web/cloud/desktopSignIn.ts";

interface ProbeEnv {
  url: string;
  anonKey: string;
  browser?: boolean;
  timeoutMs?: number;
}
interface ProbeScope {
  __tavrelTest?: ProbeEnv;
  webkit?: {
    messageHandlers?: { tavrelTest?: { postMessage(text: string): void } };
  };
}
const scope = window as unknown as ProbeScope;

function report(value: unknown) {
  scope.webkit?.messageHandlers?.tavrelTest?.postMessage(JSON.stringify(value));
}

async function run() {
  const env = scope.__tavrelTest!;
  configureBackend({
    url: env.url,
    anonKey: env.anonKey,
    redirectTo: window.location.origin,
  });
  await installDesktopSignIn(env.timeoutMs);
  setPrefersBrowserSignIn(env.browser === true);
  report({ started: true });
  try {
    await signInWithProvider("google");
  } catch (error) {
    return { error: error instanceof Error ? error.message : String(error) };
  }
  return {
    user: await currentUser(),
    stored: localStorage.getItem("tavrel.auth") !== null,
  };
}

run().then(
  (done) => report({ done }),
  (error: unknown) => report({ failed: String(error) }),
);
