// Whether this device keeps the vault key, and how it is kept, for the vault screens.
import { useCallback, useEffect, useRef, useState } from "react";
import type { VaultKeyStorageMode } from "./deviceCopy.ts";
import { isAskEveryTime, vaultKeyStorageMode } from "./deviceKeyStore.ts";
import { hasDeviceSecretProvider } from "./deviceSecret.ts";

export interface VaultRemember {
  /** True when the key is not kept on this device; null while loading. */
  ask: boolean | null;
  mode: VaultKeyStorageMode | null;
  /** A device-secret provider is installed. */
  osGuard: boolean;
  change: (ask: boolean) => Promise<void>;
}

/**
 * `setAskEveryTime` is the store's action, which waits its turn behind the vault flows and
 * account switches.
 */
export function useVaultRemember(
  setAskEveryTime: (on: boolean) => Promise<void>,
): VaultRemember {
  const [ask, setAsk] = useState<boolean | null>(null);
  const [mode, setMode] = useState<VaultKeyStorageMode | null>(null);
  const mounted = useRef(true);

  const read = useCallback(async () => {
    const [storedAsk, storedMode] = await Promise.all([
      isAskEveryTime(),
      vaultKeyStorageMode(),
    ]);
    if (!mounted.current) return;
    setAsk(storedAsk);
    setMode(storedMode);
  }, []);

  useEffect(() => {
    mounted.current = true;
    read().catch((error: unknown) =>
      console.warn("[Tavrel] 열쇠 보관 방식을 읽지 못했습니다", error),
    );
    return () => {
      mounted.current = false;
    };
  }, [read]);

  const change = useCallback(
    async (next: boolean) => {
      setAsk(next);
      try {
        await setAskEveryTime(next);
      } finally {
        await read();
      }
    },
    [read, setAskEveryTime],
  );

  return { ask, mode, osGuard: hasDeviceSecretProvider(), change };
}
