// The account and sync wiring and the vault actions. Everything that decides, adopts, forgets or
// replaces the vault key, or sets the vault status and the engine's adapter, runs through one
// queue: a lock of this device or an account switch never lets an older operation write its key
// copy, epoch or status afterwards.

import { parkDbName, switchLocalAccount } from "../model/accounts.ts";
import { startupAnswerMs, withinTime } from "../model/deadline.ts";
import {
  passphraseFailureOutcome,
  reportFailure,
  type FailureKind,
  type PassphraseOutcome,
} from "../model/failureText.ts";
import { getMeta, metaKeys } from "../model/meta.ts";
import {
  askResealPass,
  markAllDirty,
  resealEpoch,
  type ChangedRows,
} from "../model/sync.ts";
import {
  dropVaultKey,
  forgetVaultKey,
  loadVaultKey,
  localVaultEpoch,
  setAskEveryTime,
} from "../vault/keyManager.ts";
import type { KeyRowRefusal } from "../vault/keyRowProof.ts";
import { decideSignInVaultStatus } from "../vault/signInVaultStatus.ts";
import {
  changeVaultPassphrase,
  KeyRowRefused,
  olderKeyRowMessage,
  readMasterRecovery,
  reissueRecoveryCode,
  rotateVaultKey,
  setMasterRecoveryWrap,
  setUpVault,
  unlockVaultWithPassphrase,
  unlockVaultWithRecovery,
} from "../vault/vaultFlows.ts";
import { closeAllLocks, rewrapPassphraseLocks } from "./lockActions.ts";
import { repairTopShelf } from "./library.ts";
import { SyncWhileHeld } from "./librarySync.ts";
import type { StoreCloudAdapter, StoreUser, SyncEvents } from "./services.ts";
import type { StoreContext } from "./state.ts";
import { installUnloadHooks } from "./unloadHooks.ts";
import {
  applyRowChanges,
  conflictsText,
  reload,
  showToast,
} from "./storeCore.ts";

export const sessionCheckMs = 30_000;

export const accountTexts = {
  conflicts: conflictsText,
  signInEnded:
    "로그인이 끝났습니다 — 다른 곳에서 이 계정으로 로그인했을 수 있습니다. 이 기기의 글은 그대로 있습니다.",
  accountSwitched:
    "계정을 바꿨습니다. 앞 계정의 글은 이 기기에 따로 두었고, 그 계정으로 다시 로그인하면 그대로 돌아옵니다.",
  staleKey:
    "다른 기기에서 암호화 열쇠를 새로 만들었습니다. 암호문구를 다시 넣어 주세요.",
  unreachable: "서버에 연결하지 못했습니다. 연결되면 다시 열어 주세요.",
  forcedSignOut:
    "다른 곳에서 이 계정으로 로그인해 여기서는 로그아웃되었습니다. 이 기기의 글은 그대로 있고, 올리지 못한 것은 다시 로그인하면 올라갑니다.",
  signInFirstToReupload: "로그인한 뒤에 다시 올릴 수 있습니다.",
  reuploaded: (pages: number, holders: number, attachments: number) =>
    `이 기기의 사본을 서버로 다시 올렸습니다 — 페이지 ${pages}개, 책장·노트 ${holders}개` +
    (attachments > 0 ? `, 첨부 ${attachments}개` : "") +
    ".",
  reuploadFailed: "다시 올리지 못했습니다: ",
  signInFirstToEnable: "로그인한 뒤에 켤 수 있습니다.",
  enabled: (pages: number) =>
    `준비됐습니다. 노트 ${pages}개를 계정에 올립니다.`,
  enableFailed: "암호화를 켜지 못했습니다: ",
  unlockFailed: "잠금을 풀지 못했습니다: ",
  changeFailed: "암호문구를 바꾸지 못했습니다: ",
  openDeviceFirst: "이 기기를 먼저 열어 주세요.",
  masterFailed: "바꾸지 못했습니다: ",
  rotated: (pages: number) =>
    `열쇠를 갈았습니다. 노트 ${pages}개를 다시 올립니다.`,
  rotateFailed: "열쇠를 갈지 못했습니다: ",
  reissueFailed: "복구키를 내지 못했습니다: ",
};

/** How a vault action ended: a passphrase check's outcome, or a key row this device refused. */
export type VaultOutcome = PassphraseOutcome | KeyRowRefusal;

export type RotateEncryptionResult =
  | { ok: true; recovery: string }
  | {
      ok: false;
      reason:
        | "no-keys"
        | "passphrase"
        | "attachments"
        | "escrow"
        | "unreachable"
        | KeyRowRefusal;
      missing?: number;
    };

export type UnlockInput =
  | { passphrase: string; remember?: boolean; recovery?: undefined }
  | { recovery: string; remember?: boolean; passphrase?: undefined };

/**
 * Tells the user why an account action failed; a session the backend ended is checked at once,
 * so the device signs out without waiting for the next timed check.
 */
function failedToast(
  ctx: StoreContext,
  lead: string,
  error: unknown,
): FailureKind {
  const { kind, text } = reportFailure(error);
  showToast(ctx, lead + text, "error");
  if (kind === "session-ended") void checkSessionNow(ctx);
  return kind;
}

/** A failed vault action, told by a toast; a refused key row is named, not taken for a failure. */
function failedOutcome(
  ctx: StoreContext,
  lead: string,
  error: unknown,
): Exclude<VaultOutcome, "done" | "wrong"> {
  const kind = failedToast(ctx, lead, error);
  return error instanceof KeyRowRefused
    ? error.refusal
    : passphraseFailureOutcome(kind);
}

function engine(ctx: StoreContext) {
  const syncEngine = ctx.memory.syncEngine;
  if (!syncEngine) throw new Error("the store is not initialised");
  return syncEngine;
}

function signedOutStatus(ctx: StoreContext): "signed-out" | "disabled" {
  return ctx.memory.services.auth.isBackendConfigured()
    ? "signed-out"
    : "disabled";
}

const deviceOwner = () =>
  getMeta<string | null>(metaKeys.syncOwnerUserId, null);

/**
 * A full re-read: at start, when the library comes back from another tab, and when another
 * account's library replaces this one. The owner is read on both sides of the rows, so a switch
 * that another tab made meanwhile is seen.
 */
export async function reloadAll(ctx: StoreContext): Promise<void> {
  if (ctx.memory.libraryHeld !== true) ctx.memory.rowsOutdated = true;
  for (let owner = await deviceOwner(); ;) {
    await reload(ctx);
    const after = await deviceOwner();
    if (after === owner) {
      ctx.memory.libraryRows.shownOwner = owner;
      break;
    }
    owner = after;
  }
  await repairTopShelf(ctx);
}

/** What a pull or a download wrote, taken into memory by id. */
export async function applyChanges(
  ctx: StoreContext,
  changed: ChangedRows,
): Promise<void> {
  await applyRowChanges(ctx, changed);
  if (changed.holders.length > 0) await repairTopShelf(ctx);
}

export async function init(ctx: StoreContext): Promise<void> {
  if (ctx.memory.syncEngine) return;
  const events: SyncEvents = {
    onStatus: (status, extra) =>
      ctx.set((state) => ({
        syncStatus: status,
        syncError:
          extra?.error ?? (status === "error" ? state.syncError : null),
        lastSyncedAt: extra?.lastSyncedAt ?? state.lastSyncedAt,
      })),
    onLocalDataChanged: (changed) => void applyChanges(ctx, changed),
    onConflicts: (copies) =>
      showToast(ctx, accountTexts.conflicts(copies.length), "warn"),
    onSessionEnded: () => void checkSessionNow(ctx),
  };
  ctx.memory.syncEngine = new SyncWhileHeld(
    ctx.memory.services.makeSyncEngine(events),
    ctx.memory.libraryHeld === true,
  );
  installUnloadHooks(ctx);
  await ctx.memory.libraryKnown;
  await reloadAll(ctx);
  const lastSyncedAt = await getMeta<number | null>(
    metaKeys.syncLastSyncedAt,
    null,
  );
  const auth = ctx.memory.services.auth;
  ctx.set({ lastSyncedAt, syncStatus: signedOutStatus(ctx) });
  if (!auth.isBackendConfigured()) {
    ctx.set({ authReady: true });
    return;
  }
  const user = await auth.currentUser();
  ctx.set({ user, authReady: true });
  await onUserChanged(ctx, user);
  ctx.memory.unsubscribeUser = auth.onUserChange((next) => {
    const previous = ctx.get().user;
    if ((next?.id ?? null) === (previous?.id ?? null)) return;
    if (previous && !next && !ctx.memory.signingOut) {
      stopSessionWatch(ctx);
      ctx.memory.pageSaves.flushAll();
      closeAllLocks(ctx);
      showToast(ctx, accountTexts.signInEnded, "warn");
    }
    ctx.set({ user: next });
    void onUserChanged(ctx, next);
  });
}

export function onUserChanged(
  ctx: StoreContext,
  user: StoreUser | null,
): Promise<void> {
  return ctx.memory.vaultQueue(() => takeUpUser(ctx, user));
}

async function takeUpUser(
  ctx: StoreContext,
  user: StoreUser | null,
): Promise<void> {
  const auth = ctx.memory.services.auth;
  // The engine never runs a cycle of one account over another's rows.
  await dropAdapter(ctx);
  if (!user) {
    stopSessionWatch(ctx);
    ctx.set({ vaultStatus: "unknown", vaultLockReason: null });
    return;
  }
  // A server that does not answer in time counts as one that cannot be reached.
  const valid = await withinTime(
    auth.checkSession(),
    startupAnswerMs,
    "세션 확인",
  ).catch(() => null);
  if (valid === false) {
    await forceSignOutNow(ctx);
    return;
  }
  if (valid === true) await auth.signOutOthers().catch(() => undefined);
  startSessionWatch(ctx);
  // Writes asked for land in the rows of the account they were made in, before those are parked.
  await ctx.memory.pageSaves.settle();
  const rows = await exchangeRows(ctx, user.id);
  if (rows === "exchanged") {
    dropVaultKey();
    closeAllLocks(ctx);
    await reloadAll(ctx);
    showToast(ctx, accountTexts.accountSwitched);
  } else if (rows === "adopted") await reloadAll(ctx);
  const adapter = ctx.memory.services.makeCloudAdapter(user);
  ctx.memory.cloudAdapter = adapter;
  if (!adapter) return;
  const decision = await decideSignInVaultStatus(adapter);
  ctx.set({
    vaultStatus: decision.status,
    vaultLockReason: decision.reason,
    masterRecovery: decision.masterRecovery,
  });
  if (decision.staleKey) showToast(ctx, accountTexts.staleKey, "warn");
  if (decision.olderKeyRow) showToast(ctx, olderKeyRowMessage, "warn");
  if (decision.status === "open" && decision.key) {
    adapter.setVaultKey(decision.key);
    // A key taken here whose rows were never all sent under it (the page closed in between) has
    // them sent now: on the server they are still sealed under the key it replaced.
    if (!decision.unreachable) await resealForNewKey(ctx);
    void engine(ctx).setAdapter(adapter);
    return;
  }
  if (decision.unreachable) showToast(ctx, accountTexts.unreachable, "warn");
}

/**
 * Makes the device hold the account's rows. No write runs meanwhile, and text typed meanwhile
 * goes, like the rows memory shows, to the previous account's park: it comes back with them.
 * Another tab may have switched already: the rows memory shows are then no longer on the device
 * all the same. Tells what became of the rows memory shows: still the device's, exchanged for
 * the account's, or rows of no account that the account adopted (here or in another tab).
 */
function exchangeRows(
  ctx: StoreContext,
  userId: string,
): Promise<"kept" | "exchanged" | "adopted"> {
  const rows = ctx.memory.libraryRows;
  return rows.exchange(async (movedTo) => {
    const shown = rows.shownOwner;
    try {
      const switched = await switchLocalAccount(userId);
      if (shown === userId) return switched ? "exchanged" : "kept";
      if (!switched && shown === null) return "adopted";
      movedTo(parkDbName(shown));
      return "exchanged";
    } catch (error) {
      // A switch that failed half-way may have parked the rows already.
      if ((await deviceOwner()) !== shown) movedTo(parkDbName(shown));
      throw error;
    }
  });
}

export function startSessionWatch(ctx: StoreContext): void {
  stopSessionWatch(ctx);
  ctx.memory.sessionTimer = setInterval(
    () => void checkSessionNow(ctx),
    sessionCheckMs,
  );
  if (ctx.memory.sessionListenersAdded || typeof window === "undefined") return;
  ctx.memory.sessionListenersAdded = true;
  window.addEventListener("focus", () => void checkSessionNow(ctx));
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") void checkSessionNow(ctx);
  });
}

export function stopSessionWatch(ctx: StoreContext): void {
  if (ctx.memory.sessionTimer !== null) clearInterval(ctx.memory.sessionTimer);
  ctx.memory.sessionTimer = null;
}

export async function checkSessionNow(ctx: StoreContext): Promise<void> {
  if (!ctx.get().user) return;
  const valid = await ctx.memory.services.auth.checkSession();
  if (valid === false && ctx.get().user)
    await ctx.memory.vaultQueue(() => forceSignOutNow(ctx));
}

/** The store's own sign-out call; the device leaves the account whatever the server answered. */
async function leaveAccount(
  ctx: StoreContext,
  signOutCall: () => Promise<void>,
): Promise<void> {
  ctx.memory.signingOut = true;
  try {
    await signOutCall();
  } catch {
    // Signed out on this device either way.
  } finally {
    ctx.memory.signingOut = false;
  }
  ctx.set({ user: null, vaultStatus: "unknown", vaultLockReason: null });
  await dropAdapter(ctx);
}

/** The engine gets no adapter, and the account's adapter no longer holds the key. */
async function dropAdapter(ctx: StoreContext): Promise<void> {
  ctx.memory.cloudAdapter?.setVaultKey(null);
  ctx.memory.cloudAdapter = null;
  await engine(ctx).setAdapter(null, signedOutStatus(ctx));
}

async function forceSignOutNow(ctx: StoreContext): Promise<void> {
  stopSessionWatch(ctx);
  ctx.memory.pageSaves.flushAll();
  closeAllLocks(ctx);
  await leaveAccount(ctx, () => ctx.memory.services.auth.signOutLocal());
  showToast(ctx, accountTexts.forcedSignOut, "warn");
}

export async function signOut(ctx: StoreContext): Promise<void> {
  stopSessionWatch(ctx);
  ctx.memory.pageSaves.flushAll();
  await engine(ctx).flush();
  closeAllLocks(ctx);
  await ctx.memory.vaultQueue(() =>
    leaveAccount(ctx, () => ctx.memory.services.auth.signOutEverywhere()),
  );
}

export async function syncNow(ctx: StoreContext): Promise<void> {
  ctx.memory.pageSaves.flushAll();
  await engine(ctx).flush();
}

export async function reuploadAll(ctx: StoreContext): Promise<void> {
  if (!ctx.get().user) {
    showToast(ctx, accountTexts.signInFirstToReupload, "warn");
    return;
  }
  await ctx.memory.pageSaves.settle();
  let counts;
  try {
    counts = await markAllDirty();
  } catch (error) {
    failedToast(ctx, accountTexts.reuploadFailed, error);
    return;
  }
  await engine(ctx).flush();
  showToast(
    ctx,
    accountTexts.reuploaded(counts.pages, counts.holders, counts.attachments),
  );
}

/**
 * Asks for a pass from the start that sends up again, under the key now held, the rows this device
 * sent under a key it no longer holds, when none was asked for that key's epoch yet. The engine
 * has no adapter here; a cycle still in flight ends first, so it cannot write its cursor over the
 * pass's start.
 */
async function resealForNewKey(ctx: StoreContext): Promise<void> {
  const epoch = await localVaultEpoch();
  if ((await resealEpoch()) === epoch) return;
  await engine(ctx).flush();
  await askResealPass(epoch);
}

/**
 * Hands the open vault to the engine: the pull starts over under `key`, and with `markAll` every
 * row goes up again. The marking waits until a cycle in flight has ended, so that no row it pushed
 * under an older key is marked clean after the marking.
 */
async function startSealedSync(
  ctx: StoreContext,
  adapter: StoreCloudAdapter,
  key: CryptoKey,
  markAll: boolean,
): Promise<number> {
  adapter.setVaultKey(key);
  const syncEngine = engine(ctx);
  await syncEngine.setAdapter(null, "signed-out");
  await syncEngine.flush();
  const pages = markAll ? (await markAllDirty()).pages : 0;
  // What this device sent under the key it held before stays sealed under that key on the server.
  await askResealPass(await localVaultEpoch());
  void syncEngine.setAdapter(adapter);
  return pages;
}

/** Runs a vault flow in the queue for the user signed in when it was asked for. */
function vaultFlow<T>(
  ctx: StoreContext,
  flow: (adapter: StoreCloudAdapter, user: StoreUser | null) => Promise<T>,
  noAdapter: () => T,
): Promise<T> {
  return ctx.memory.vaultQueue(async () => {
    const adapter = ctx.memory.cloudAdapter;
    return adapter ? flow(adapter, ctx.get().user) : noAdapter();
  });
}

/** Another account took this device while the flow ran: its queued switch decides the status. */
function accountChanged(ctx: StoreContext, user: StoreUser | null): boolean {
  return ctx.get().user?.id !== user?.id;
}

export async function enableEncryption(
  ctx: StoreContext,
  passphrase: string,
  remember: boolean,
  masterRecovery: boolean,
): Promise<string | null> {
  const outcome = await vaultFlow(
    ctx,
    async (adapter, user) => {
      try {
        const { key, recovery } = await setUpVault(
          adapter,
          passphrase,
          remember,
          masterRecovery,
        );
        if (accountChanged(ctx, user)) return { recovery, pages: null };
        ctx.set({
          vaultStatus: "open",
          vaultLockReason: null,
          masterRecovery,
        });
        const pages = await startSealedSync(ctx, adapter, key, true);
        return { recovery, pages };
      } catch (error) {
        failedToast(ctx, accountTexts.enableFailed, error);
        return null;
      }
    },
    () => {
      showToast(ctx, accountTexts.signInFirstToEnable, "warn");
      return null;
    },
  );
  if (!outcome) return null;
  if (outcome.pages !== null) {
    await syncNow(ctx);
    showToast(ctx, accountTexts.enabled(outcome.pages));
  }
  return outcome.recovery;
}

export async function unlockEncryption(
  ctx: StoreContext,
  input: UnlockInput,
): Promise<VaultOutcome> {
  const outcome = await vaultFlow<VaultOutcome>(
    ctx,
    async (adapter, user) => {
      try {
        const key = input.recovery
          ? await unlockVaultWithRecovery(
              adapter,
              input.recovery,
              input.remember,
            )
          : await unlockVaultWithPassphrase(
              adapter,
              input.passphrase ?? "",
              input.remember,
            );
        if (!key) return "wrong";
        if (accountChanged(ctx, user)) return "failed";
        ctx.set({ vaultStatus: "open", vaultLockReason: null });
        await startSealedSync(ctx, adapter, key, false);
        // Only the open key can check the account's escrow choice.
        const masterRecovery = await readMasterRecovery(adapter, key).catch(
          () => null,
        );
        if (!accountChanged(ctx, user)) ctx.set({ masterRecovery });
        return "done";
      } catch (error) {
        return failedOutcome(ctx, accountTexts.unlockFailed, error);
      }
    },
    () => "failed",
  );
  if (outcome === "done") await syncNow(ctx);
  return outcome;
}

/**
 * "Ask every time" on or off. In the queue: taken up between an account switch and the dropping
 * of the old account's key, it would write that key into the next account's copy.
 */
export function setVaultAskEveryTime(
  ctx: StoreContext,
  on: boolean,
): Promise<void> {
  return ctx.memory.vaultQueue(() => setAskEveryTime(on));
}

export function lockThisDevice(ctx: StoreContext): Promise<void> {
  return ctx.memory.vaultQueue(async () => {
    await forgetVaultKey();
    ctx.memory.cloudAdapter?.setVaultKey(null);
    ctx.set({ vaultStatus: "locked", vaultLockReason: "no-key" });
    await engine(ctx).setAdapter(null, "signed-out");
  });
}

export function changeEncryptionPassphrase(
  ctx: StoreContext,
  current: string,
  next: string,
): Promise<VaultOutcome> {
  return vaultFlow<VaultOutcome>(
    ctx,
    async (adapter) => {
      try {
        if (!(await changeVaultPassphrase(adapter, current, next)))
          return "wrong";
        await rewrapPassphraseLocks(ctx, current, next);
        return "done";
      } catch (error) {
        return failedOutcome(ctx, accountTexts.changeFailed, error);
      }
    },
    () => "failed",
  );
}

export function setMasterRecovery(
  ctx: StoreContext,
  on: boolean,
): Promise<boolean> {
  return vaultFlow(
    ctx,
    async (adapter) => {
      try {
        const key = await loadVaultKey();
        if (!key) {
          showToast(ctx, accountTexts.openDeviceFirst, "warn");
          return false;
        }
        const done = await setMasterRecoveryWrap(adapter, key, on);
        if (done) ctx.set({ masterRecovery: on });
        return done;
      } catch (error) {
        failedToast(ctx, accountTexts.masterFailed, error);
        return false;
      }
    },
    () => false,
  );
}

export async function rotateEncryptionKey(
  ctx: StoreContext,
  passphrase: string,
  escrow: boolean,
): Promise<RotateEncryptionResult> {
  const outcome = await vaultFlow<RotateEncryptionResult & { pages?: number }>(
    ctx,
    async (adapter, user) => {
      try {
        const result = await rotateVaultKey(adapter, passphrase, { escrow });
        if (!result.ok) {
          return result.reason === "attachments"
            ? {
                ok: false,
                reason: "attachments",
                missing: result.block.missingAttachments,
              }
            : { ok: false, reason: result.reason };
        }
        if (accountChanged(ctx, user))
          return { ok: true, recovery: result.recovery };
        ctx.set({
          vaultStatus: "open",
          vaultLockReason: null,
          masterRecovery: escrow,
        });
        const pages = await startSealedSync(ctx, adapter, result.key, true);
        return { ok: true, recovery: result.recovery, pages };
      } catch (error) {
        const outcome = failedOutcome(ctx, accountTexts.rotateFailed, error);
        return {
          ok: false,
          reason: outcome === "failed" ? "no-keys" : outcome,
        };
      }
    },
    () => ({ ok: false, reason: "no-keys" }),
  );
  if (!outcome.ok) return outcome;
  if (outcome.pages !== undefined) {
    await syncNow(ctx);
    showToast(ctx, accountTexts.rotated(outcome.pages));
  }
  return { ok: true, recovery: outcome.recovery };
}

export function reissueRecovery(ctx: StoreContext): Promise<string | null> {
  return vaultFlow(
    ctx,
    async (adapter) => {
      const key = await loadVaultKey();
      if (!key) return null;
      try {
        return await reissueRecoveryCode(adapter, key);
      } catch (error) {
        failedToast(ctx, accountTexts.reissueFailed, error);
        return null;
      }
    },
    () => null,
  );
}
