// Runs the vault's device copy against the real device-secret provider inside the host, in the
// entry module's order, and reports what it saw through the test build's message channel.
import {
  expectDesktopSecretProvider,
  installDesktopPlatform,
} from "../../../web/app/desktopPlatform.ts";
import { isDesktopShell } from "../../../web/app/desktopShell.ts";
import {
  base64UrlEncode,
  exportRawKey,
  generateVaultKey,
} from "../../../web/vault/crypto.ts";
import { vaultKeyStorageMode } from "../../../web/vault/deviceKeyStore.ts";
import { setDeviceSecretProvider } from "../../../web/vault/deviceSecret.ts";
import {
  adoptVaultKey,
  lastKeyMiss,
  loadVaultKey,
} from "../../../web/vault/keyManager.ts";
import { getMeta } from "../../../web/model/meta.ts";

interface ProbeScope {
  __tavrelTest?: { phase?: string };
  webkit?: {
    messageHandlers?: { tavrelTest?: { postMessage(text: string): void } };
  };
}
const scope = window as unknown as ProbeScope;

function report(value: unknown) {
  scope.webkit?.messageHandlers?.tavrelTest?.postMessage(JSON.stringify(value));
}

const rawText = async (key: CryptoKey | null) =>
  key ? base64UrlEncode(await exportRawKey(key)) : null;

async function run() {
  expectDesktopSecretProvider();
  const installing = installDesktopPlatform().catch(() =>
    setDeviceSecretProvider(null),
  );
  if (scope.__tavrelTest?.phase === "adopt") {
    await installing;
    const key = await generateVaultKey();
    const mode = await adoptVaultKey(key, true, 1);
    return {
      desktop: isDesktopShell(),
      mode,
      storageMode: await vaultKeyStorageMode(),
      raw: await rawText(key),
      stored: await getMeta("vault.key", null),
    };
  }
  // A later start: the vault loads while the installation is still running.
  const key = await loadVaultKey();
  await installing;
  return { raw: await rawText(key), miss: lastKeyMiss() };
}

run().then(
  (done) => report({ done }),
  (error: unknown) =>
    report({
      failed:
        error instanceof Error
          ? `${error.message}\n${error.stack}`
          : String(error),
    }),
);
