// The vault's set-up and unlock flows and what each writes.
import "fake-indexeddb/auto";
import {
  afterEach,
  beforeAll,
  beforeEach,
  describe,
  expect,
  it,
  vi,
} from "vitest";
import { localDb } from "../model/db.ts";
import type { AttachmentRecord } from "../model/records.ts";
import {
  exportRawKey,
  generateVaultKey,
  sealJson,
  unwrapKeyWithPassphrase,
  unwrapKeyWithRecovery,
  parseRecoveryCode,
} from "./crypto.ts";
import { setDeviceSecretProvider } from "./deviceSecret.ts";
import { dropVaultKey, forgetVaultKey, loadVaultKey } from "./keyManager.ts";
import { keyAnchorOf, proveKeyRow } from "./keyRowProof.ts";
import { setMasterPublicKey, wrapKeyForMaster } from "./masterWrap.ts";
import {
  masterKeyPair,
  memoryKeyRow,
  memorySecretProvider,
  testAccountId,
} from "./testing/fakes.ts";
import {
  changeVaultPassphrase,
  noMasterKeyMessage,
  olderKeyRowMessage,
  readMasterRecovery,
  reissueRecoveryCode,
  rotateVaultKey,
  setMasterRecoveryWrap,
  setUpVault,
  staleDeviceKeyMessage,
  unlockVaultWithPassphrase,
  unverifiedKeyRowMessage,
  unlockVaultWithRecovery,
  vaultAlreadySetUpMessage,
} from "./vaultFlows.ts";
import { decideSignInVaultStatus } from "./signInVaultStatus.ts";
import { deriveQuickly } from "./testing/cryptoSteps.ts";
import { readVaultMeta, writeVaultMeta } from "./vaultMeta.ts";
import type { WrappedKeys } from "./wrappedKeys.ts";

// Every passphrase wrap runs a million PBKDF2 rounds; leave room on a loaded machine.
vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });
// The round count is not what these tests are about: each derivation runs a few rounds.
deriveQuickly();

const passphrase = "correct horse battery";
let masterKeyText: string;
// One vault set up once (with escrow, at epoch 3): each case starts from a copy of its row.
let base: {
  row: WrappedKeys;
  key: CryptoKey;
  raw: number[];
  recovery: string;
};

const rawOf = async (key: CryptoKey | null) =>
  key ? Array.from(await exportRawKey(key)) : null;
const deviceState = async () => ({
  key: await readVaultMeta("vault.key"),
  askEveryTime: await readVaultMeta("vault.askEveryTime"),
  epoch: await readVaultMeta("vault.epoch"),
  mark: await readVaultMeta("vault.epochMark"),
  keyMark: await readVaultMeta("vault.keyMark"),
  memory: await rawOf(await loadVaultKey()),
});

const untouchedDevice = {
  key: null,
  askEveryTime: null,
  epoch: null,
  mark: null,
  keyMark: null,
  memory: null,
};

async function resetDevice() {
  dropVaultKey();
  setDeviceSecretProvider(null);
  await localDb.meta.clear();
  await localDb.attachments.clear();
}

beforeAll(async () => {
  ({ publicKeyText: masterKeyText } = await masterKeyPair());
  setMasterPublicKey(masterKeyText);
  await resetDevice();
  const server = memoryKeyRow();
  const { key, recovery } = await setUpVault(server, passphrase, true, true);
  // As two rotations would leave it: proven at epoch 3 under the key.
  base = {
    row: {
      ...server.row!,
      epoch: 3,
      proof: await proveKeyRow(key, testAccountId, {
        epoch: 3,
        seq: 1,
        byMaster: server.row!.byMaster,
        lineage: [],
      }),
    },
    key,
    raw: (await rawOf(key))!,
    recovery,
  };
});

/** The base row without an epoch, proven at 1 as its writer read it. */
const rowWithoutEpoch = async (): Promise<WrappedKeys> => ({
  ...structuredClone(base.row),
  epoch: null,
  proof: await proveKeyRow(base.key, testAccountId, {
    epoch: 1,
    seq: 1,
    byMaster: base.row.byMaster,
    lineage: [],
  }),
});

beforeEach(async () => {
  await resetDevice();
  setMasterPublicKey(masterKeyText);
});
afterEach(() => setMasterPublicKey(""));

describe("set-up", () => {
  it("writes new wraps at epoch 1 and then takes the key on the device", async () => {
    const server = memoryKeyRow();
    setDeviceSecretProvider(memorySecretProvider());
    const { key, recovery } = await setUpVault(server, passphrase, true);
    expect(server.writes).toHaveLength(1);
    expect(server.row).toMatchObject({ byMaster: null, epoch: 1 });
    expect(
      await rawOf(
        await unwrapKeyWithPassphrase(server.row!.byPass!, passphrase),
      ),
    ).toEqual(await rawOf(key));
    expect(
      await rawOf(
        await unwrapKeyWithRecovery(
          server.row!.byRecovery!,
          parseRecoveryCode(recovery)!,
        ),
      ),
    ).toEqual(await rawOf(key));
    expect(await deviceState()).toMatchObject({
      askEveryTime: false,
      epoch: 1,
      key: { guard: "os" },
    });
  });

  it("replaces a row that holds only a master wrap", async () => {
    const server = memoryKeyRow({
      byPass: null,
      byRecovery: null,
      byMaster: base.row.byMaster,
      epoch: 5,
    });
    await setUpVault(server, passphrase, false);
    expect(server.row).toMatchObject({ byMaster: null, epoch: 1 });
  });

  it.each([
    [
      "an account that already has keys",
      () => memoryKeyRow(structuredClone(base.row)),
      false,
      vaultAlreadySetUpMessage,
    ],
    [
      "escrow without a master key",
      () => memoryKeyRow(),
      true,
      noMasterKeyMessage,
    ],
  ])(
    "refuses %s, writing nothing",
    async (_name, makeServer, escrow, message) => {
      if (escrow) setMasterPublicKey("");
      const server = makeServer();
      await expect(
        setUpVault(server, passphrase, true, escrow),
      ).rejects.toThrow(message);
      expect(server.writes).toEqual([]);
      expect(await deviceState()).toEqual(untouchedDevice);
    },
  );
});

describe("unlock", () => {
  it("opens with the passphrase or the recovery code, recording the server's epoch", async () => {
    const server = memoryKeyRow(structuredClone(base.row));
    expect(
      await rawOf(await unlockVaultWithPassphrase(server, passphrase, false)),
    ).toEqual(base.raw);
    expect(await deviceState()).toMatchObject({
      key: null,
      askEveryTime: true,
      epoch: 3,
    });
    await resetDevice();
    const typed = base.recovery.toLowerCase().replaceAll("-", " ");
    expect(
      await rawOf(await unlockVaultWithRecovery(server, typed, true)),
    ).toEqual(base.raw);
    expect(await deviceState()).toMatchObject({
      key: base.raw,
      askEveryTime: false,
      epoch: 3,
    });
    expect(server.writes).toEqual([]);
  });

  it("records epoch 1 for a row without one", async () => {
    const server = memoryKeyRow(await rowWithoutEpoch());
    await unlockVaultWithPassphrase(server, passphrase, true);
    expect(await readVaultMeta("vault.epoch")).toBe(1);
  });

  it("answers null for a wrong secret or a missing wrap, changing nothing on the device", async () => {
    const server = memoryKeyRow(structuredClone(base.row));
    expect(
      await unlockVaultWithPassphrase(server, "wrong passphrase", true),
    ).toBeNull();
    expect(
      await unlockVaultWithRecovery(server, "A".repeat(32), true),
    ).toBeNull();
    expect(
      await unlockVaultWithPassphrase(
        memoryKeyRow({ ...base.row, byPass: null }),
        passphrase,
        true,
      ),
    ).toBeNull();
    expect(
      await unlockVaultWithRecovery(memoryKeyRow(null), base.recovery, true),
    ).toBeNull();
    expect(await deviceState()).toEqual(untouchedDevice);
  });

  it("does not read the server for a recovery text that does not parse", async () => {
    const server = memoryKeyRow(structuredClone(base.row));
    const fetch = vi.spyOn(server, "fetchWrappedKeys");
    expect(
      await unlockVaultWithRecovery(
        server,
        base.recovery.replaceAll("-", "").slice(1),
        true,
      ),
    ).toBeNull();
    expect(fetch).not.toHaveBeenCalled();
  });
});

type Field = "new" | "same" | null | number;
// What each flow writes to each field of the key row.
const writeTable: [
  string,
  (server: ReturnType<typeof memoryKeyRow>, key: CryptoKey) => Promise<unknown>,
  Field[],
][] = [
  [
    "change of passphrase",
    (s) => changeVaultPassphrase(s, passphrase, "new passphrase!"),
    ["new", "same", "same", 3],
  ],
  [
    "reissue of the recovery code",
    (s, k) => reissueRecoveryCode(s, k),
    ["same", "new", "same", 3],
  ],
  [
    "master recovery on",
    (s, k) => setMasterRecoveryWrap(s, k, true),
    ["same", "same", "new", 3],
  ],
  [
    "master recovery off",
    (s, k) => setMasterRecoveryWrap(s, k, false),
    ["same", "same", null, 3],
  ],
  [
    "rotation with escrow",
    (s) => rotateVaultKey(s, passphrase, { escrow: true }),
    ["new", "new", "new", 4],
  ],
  [
    "rotation without escrow",
    (s) => rotateVaultKey(s, passphrase, { escrow: false }),
    ["new", "new", null, 4],
  ],
];

describe("what each flow writes", () => {
  it.each(writeTable)("%s", async (_name, flow, expected) => {
    const server = memoryKeyRow(structuredClone(base.row));
    const key = (await unlockVaultWithPassphrase(server, passphrase, true))!;
    await flow(server, key);
    expect(server.writes).toHaveLength(1);
    const written = server.writes[0]!;
    const fields = ["byPass", "byRecovery", "byMaster", "epoch"] as const;
    const actual = fields.map((field): Field => {
      const value = written[field];
      if (value === null || typeof value === "number") return value;
      return JSON.stringify(value) === JSON.stringify(base.row[field])
        ? "same"
        : "new";
    });
    expect(actual).toEqual(expected);
  });

  it("after a change of passphrase only the new one opens, the same key", async () => {
    const server = memoryKeyRow(structuredClone(base.row));
    expect(await changeVaultPassphrase(server, "wrong passphrase", "x")).toBe(
      false,
    );
    expect(
      await changeVaultPassphrase(server, passphrase, "new passphrase!"),
    ).toBe(true);
    expect(
      await unwrapKeyWithPassphrase(server.row!.byPass!, passphrase),
    ).toBeNull();
    expect(
      await rawOf(
        await unwrapKeyWithPassphrase(server.row!.byPass!, "new passphrase!"),
      ),
    ).toEqual(base.raw);
    expect(
      await changeVaultPassphrase(memoryKeyRow(null), passphrase, "x"),
    ).toBe(false);
  });

  it("a reissued code replaces the old one", async () => {
    const server = memoryKeyRow(structuredClone(base.row));
    const key = (await unlockVaultWithPassphrase(server, passphrase, true))!;
    const display = await reissueRecoveryCode(server, key);
    expect(display).toMatch(/^([A-Z2-7]{4}-){7}[A-Z2-7]{4}$/);
    expect(
      await unlockVaultWithRecovery(server, base.recovery, true),
    ).toBeNull();
    expect(
      await rawOf(await unlockVaultWithRecovery(server, display, true)),
    ).toEqual(base.raw);
  });

  it("rotation moves the account and the device to a new key and epoch", async () => {
    const server = memoryKeyRow(structuredClone(base.row));
    setDeviceSecretProvider(memorySecretProvider());
    await unlockVaultWithPassphrase(server, passphrase, true);
    const result = await rotateVaultKey(server, passphrase, { escrow: false });
    if (!result.ok) throw new Error(result.reason);
    const newRaw = await rawOf(result.key);
    expect(newRaw).not.toEqual(base.raw);
    expect(await deviceState()).toMatchObject({
      epoch: 4,
      memory: newRaw,
      key: { guard: "os" },
    });
    expect(
      await unlockVaultWithRecovery(server, base.recovery, true),
    ).toBeNull();
    expect(
      await rawOf(
        await unwrapKeyWithPassphrase(server.row!.byPass!, passphrase),
      ),
    ).toEqual(newRaw);
    expect(
      await rawOf(
        await unwrapKeyWithRecovery(
          server.row!.byRecovery!,
          parseRecoveryCode(result.recovery)!,
        ),
      ),
    ).toEqual(newRaw);
  });

  it("rotation of a row without an epoch writes 2", async () => {
    const server = memoryKeyRow(await rowWithoutEpoch());
    expect(
      await rotateVaultKey(server, passphrase, { escrow: false }),
    ).toMatchObject({ ok: true });
    expect(server.row!.epoch).toBe(2);
  });
});

describe("refusals and failed writes change nothing", () => {
  const missingBytes = (id: string): AttachmentRecord => ({
    id,
    pageId: "p1",
    name: "a.png",
    mime: "image/png",
    size: 3,
    blob: null,
    storagePath: `u/${id}`,
    createdAt: 1,
    updatedAt: 1,
    deletedAt: null,
    tombstone: 0,
    dirty: 0,
    syncedAt: 1,
  });

  it.each([
    [
      "no passphrase wrap",
      { byPass: null },
      passphrase,
      true,
      { ok: false, reason: "no-keys" },
    ],
    [
      "a wrong passphrase",
      {},
      "wrong passphrase",
      true,
      { ok: false, reason: "passphrase" },
    ],
    [
      "escrow without a master key",
      {},
      passphrase,
      false,
      { ok: false, reason: "escrow" },
    ],
  ] as const)(
    "rotation with %s",
    async (_name, rowChange, given, withMaster, expected) => {
      if (!withMaster) setMasterPublicKey("");
      const server = memoryKeyRow({
        ...structuredClone(base.row),
        ...rowChange,
      });
      expect(await rotateVaultKey(server, given, { escrow: true })).toEqual(
        expected,
      );
      expect(server.writes).toEqual([]);
      expect(await deviceState()).toEqual(untouchedDevice);
    },
  );

  it("rotation while attachment bytes are missing here", async () => {
    await localDb.attachments.bulkPut([
      missingBytes("a1"),
      missingBytes("a2"),
      { ...missingBytes("a3"), tombstone: 1 },
    ]);
    const server = memoryKeyRow(structuredClone(base.row));
    expect(await rotateVaultKey(server, passphrase, { escrow: false })).toEqual(
      {
        ok: false,
        reason: "attachments",
        block: { missingAttachments: 2 },
      },
    );
    expect(server.writes).toEqual([]);
  });

  it("master recovery without a key row, or turned on without a master key", async () => {
    const key = (await unlockVaultWithPassphrase(
      memoryKeyRow(structuredClone(base.row)),
      passphrase,
      true,
    ))!;
    expect(await setMasterRecoveryWrap(memoryKeyRow(null), key, false)).toBe(
      false,
    );
    setMasterPublicKey("");
    const server = memoryKeyRow(structuredClone(base.row));
    expect(await setMasterRecoveryWrap(server, key, true)).toBe(false);
    expect(server.writes).toEqual([]);
  });

  it.each([
    [
      "reissue",
      (s: ReturnType<typeof memoryKeyRow>, k: CryptoKey) =>
        reissueRecoveryCode(s, k),
    ],
    [
      "master recovery",
      (s: ReturnType<typeof memoryKeyRow>, k: CryptoKey) =>
        setMasterRecoveryWrap(s, k, true),
    ],
  ])("%s with a key another device has rotated past", async (_name, flow) => {
    const server = memoryKeyRow(structuredClone(base.row));
    const key = (await unlockVaultWithPassphrase(server, passphrase, true))!;
    server.row!.epoch = 4;
    await expect(flow(server, key)).rejects.toThrow(staleDeviceKeyMessage);
    expect(server.writes).toEqual([]);
  });

  it.each([
    [
      "set-up",
      () => null,
      (s: ReturnType<typeof memoryKeyRow>) => setUpVault(s, passphrase, true),
    ],
    [
      "rotation",
      () => structuredClone(base.row),
      (s: ReturnType<typeof memoryKeyRow>) =>
        rotateVaultKey(s, passphrase, { escrow: false }),
    ],
  ])("%s whose server write fails", async (_name, initialRow, flow) => {
    await writeVaultMeta("vault.epoch", 3);
    await writeVaultMeta("vault.key", base.raw);
    const server = memoryKeyRow(initialRow());
    server.failWrites = true;
    const before = await deviceState();
    await expect(flow(server)).rejects.toThrow("열쇠 저장 실패");
    expect(await deviceState()).toEqual(before);
  });

  it("a failed read reaches the caller as it is", async () => {
    const server = memoryKeyRow(structuredClone(base.row));
    server.failReads = true;
    await expect(
      unlockVaultWithPassphrase(server, passphrase, true),
    ).rejects.toThrow("열쇠 읽기 실패");
  });
});

type KeyRowServer = ReturnType<typeof memoryKeyRow>;

/** Every flow that reads the key row and acts on it, each as the device would start it. */
const keyRowFlows: [
  string,
  (s: KeyRowServer, k: CryptoKey) => Promise<unknown>,
][] = [
  ["unlock by passphrase", (s) => unlockVaultWithPassphrase(s, passphrase)],
  ["unlock by recovery code", (s) => unlockVaultWithRecovery(s, base.recovery)],
  [
    "change of passphrase",
    (s) => changeVaultPassphrase(s, passphrase, "new passphrase!"),
  ],
  ["reissue", (s, k) => reissueRecoveryCode(s, k)],
  ["master recovery", (s, k) => setMasterRecoveryWrap(s, k, true)],
  ["rotation", (s) => rotateVaultKey(s, passphrase, { escrow: false })],
];

describe("a key row the server put back", () => {
  it.each(keyRowFlows)(
    "%s refuses a row below the epoch this device took, changing nothing",
    async (_name, flow) => {
      const key = await generateVaultKey();
      await writeVaultMeta("vault.epoch", 4);
      await writeVaultMeta("vault.epochMark", 4);
      const before = await deviceState();
      const server = memoryKeyRow(structuredClone(base.row)); // epoch 3
      await expect(flow(server, key)).rejects.toThrow(olderKeyRowMessage);
      expect(server.writes).toEqual([]);
      expect(await deviceState()).toEqual(before);
    },
  );

  it("keeps the rotated key at sign-in and refuses the withdrawn one, also once the key is forgotten", async () => {
    const server = memoryKeyRow();
    setDeviceSecretProvider(memorySecretProvider());
    await setUpVault(server, passphrase, true);
    const oldRow = structuredClone(server.row!);
    const rotated = await rotateVaultKey(server, passphrase, { escrow: false });
    if (!rotated.ok) throw new Error(rotated.reason);

    for (const row of [oldRow, { ...oldRow, epoch: null }]) {
      server.row = row;
      dropVaultKey();
      expect(await decideSignInVaultStatus(server)).toMatchObject({
        status: "open",
        reason: null,
        staleKey: false,
        olderKeyRow: true,
      });
      expect(await rawOf(await loadVaultKey())).toEqual(
        await rawOf(rotated.key),
      );
      expect(await deviceState()).toMatchObject({ epoch: 2, mark: 2 });
    }

    await forgetVaultKey();
    expect(await deviceState()).toMatchObject({ epoch: null, mark: 2 });
    await expect(
      unlockVaultWithPassphrase(server, passphrase, true),
    ).rejects.toThrow(olderKeyRowMessage);
    expect(await loadVaultKey()).toBeNull();
  });

  it("still takes the key of another device's rotation, then refuses the row it replaced", async () => {
    const otherDevice = memoryKeyRow(structuredClone(base.row));
    const rotated = await rotateVaultKey(otherDevice, passphrase, {
      escrow: false,
    });
    if (!rotated.ok) throw new Error(rotated.reason);
    // That rotation ran elsewhere: this device only ever took epoch 3.
    await resetDevice();
    const server = memoryKeyRow(structuredClone(base.row));
    await unlockVaultWithPassphrase(server, passphrase, true);
    server.row = structuredClone(otherDevice.row);

    expect(await decideSignInVaultStatus(server)).toMatchObject({
      status: "locked",
      reason: "stale",
      staleKey: true,
      olderKeyRow: false,
    });
    expect(
      await rawOf(await unlockVaultWithPassphrase(server, passphrase, true)),
    ).toEqual(await rawOf(rotated.key));
    expect(await deviceState()).toMatchObject({ epoch: 4, mark: 4 });

    server.row = structuredClone(base.row);
    await expect(
      unlockVaultWithPassphrase(server, passphrase, true),
    ).rejects.toThrow(olderKeyRowMessage);
  });

  it("a vault set up again after its row went away starts above the epoch this device took", async () => {
    await writeVaultMeta("vault.epochMark", 4);
    const server = memoryKeyRow();
    await setUpVault(server, passphrase, false);
    expect(server.row!.epoch).toBe(5);
    expect(await deviceState()).toMatchObject({ epoch: 5, mark: 5 });
    expect(await decideSignInVaultStatus(server)).toMatchObject({
      status: "open",
      olderKeyRow: false,
    });
  });
});

describe("a key row its key does not prove", () => {
  const rows: [string, () => Promise<WrappedKeys>][] = [
    ["without a proof", async () => ({ ...base.row, proof: null })],
    [
      "proven for another account",
      async () => ({
        ...base.row,
        proof: await proveKeyRow(base.key, "account-y", {
          epoch: 3,
          seq: 1,
          byMaster: base.row.byMaster,
          lineage: [],
        }),
      }),
    ],
    [
      "proven in the form that named no account",
      async () => ({
        ...base.row,
        proof: await sealJson(
          { v: 1, epoch: 3, master: null },
          base.key,
          "keyrow",
        ),
      }),
    ],
    [
      "relabelled from the epoch it proves",
      async () => ({
        ...base.row,
        proof: await proveKeyRow(base.key, testAccountId, {
          epoch: 2,
          seq: 1,
          byMaster: base.row.byMaster,
          lineage: [],
        }),
      }),
    ],
  ];
  const cases = rows.flatMap(([rowName, row]) =>
    keyRowFlows.map(
      ([flowName, flow]) => [flowName, rowName, row, flow] as const,
    ),
  );

  it.each(cases)(
    "%s, a row %s: writers refuse it, an unlock takes back only the key marked there; nothing is written",
    async (flowName, _row, makeRow, flow) => {
      // A device that took the key from its row as proven at epoch 3.
      await writeVaultMeta("vault.epoch", 3);
      await writeVaultMeta("vault.epochMark", 3);
      await writeVaultMeta("vault.keyMark", {
        epoch: 3,
        seq: 1,
        anchor: await keyAnchorOf(base.key),
      });
      const before = await deviceState();
      const server = memoryKeyRow(structuredClone(await makeRow()));
      if (flowName.startsWith("unlock")) {
        expect(
          await rawOf((await flow(server, base.key)) as CryptoKey),
        ).toEqual(await rawOf(base.key));
        // The same epoch and marks: nothing the row claims was taken.
        expect(await deviceState()).toMatchObject({
          epoch: 3,
          mark: 3,
          keyMark: before.keyMark,
        });
      } else {
        await expect(flow(server, base.key)).rejects.toThrow(
          unverifiedKeyRowMessage,
        );
        expect(await deviceState()).toEqual(before);
      }
      expect(server.writes).toEqual([]);
    },
  );

  it.each([
    ["put back with its old proof", false],
    ["proven anew by whoever holds it (escrowed)", true],
  ])(
    "a withdrawn key relabelled above the rotation, %s, is not adopted; the honest row opens with the passphrase",
    async (_name, reproven) => {
      const server = memoryKeyRow();
      setDeviceSecretProvider(memorySecretProvider());
      const { key: withdrawnKey } = await setUpVault(server, passphrase, true);
      const withdrawn = structuredClone(server.row!);
      const rotated = await rotateVaultKey(server, passphrase, {
        escrow: false,
      });
      if (!rotated.ok) throw new Error(rotated.reason);
      const honest = structuredClone(server.row!);

      server.row = {
        ...withdrawn,
        epoch: 3,
        proof: reproven
          ? await proveKeyRow(withdrawnKey, testAccountId, {
              epoch: 3,
              seq: 1,
              byMaster: null,
              lineage: [],
            })
          : withdrawn.proof,
      };
      dropVaultKey();
      expect(await decideSignInVaultStatus(server)).toMatchObject({
        status: "locked",
        reason: "stale",
        staleKey: true,
      });
      const forgotten = await deviceState();
      expect(forgotten).toMatchObject({ key: null, epoch: null, mark: 2 });
      await expect(
        unlockVaultWithPassphrase(server, passphrase, true),
      ).rejects.toThrow(unverifiedKeyRowMessage);
      expect(await deviceState()).toEqual(forgotten);

      // The huge epoch cost a passphrase, not the vault.
      server.row = honest;
      expect(
        await rawOf(await unlockVaultWithPassphrase(server, passphrase, true)),
      ).toEqual(await rawOf(rotated.key));
    },
  );

  it("a device that missed one rotation, or two, takes the newest key through the links from its own", async () => {
    const server = memoryKeyRow();
    await setUpVault(server, passphrase, true);
    const first = await deviceState();
    for (const missed of [1, 2]) {
      const rotated = await rotateVaultKey(server, passphrase, {
        escrow: false,
      });
      if (!rotated.ok) throw new Error(rotated.reason);
      // That rotation ran on another device: this one still holds the first key.
      await resetDevice();
      for (const [name, value] of Object.entries(first))
        if (name !== "memory") await writeVaultMeta(`vault.${name}`, value);
      expect(
        await decideSignInVaultStatus(server),
        `missed ${missed}`,
      ).toMatchObject({
        staleKey: true,
      });
      expect(
        await rawOf(await unlockVaultWithPassphrase(server, passphrase, true)),
      ).toEqual(await rawOf(rotated.key));
      expect(await deviceState()).toMatchObject({
        epoch: 1 + missed,
        mark: 1 + missed,
      });
    }
  });

  it("a new device refuses another account's row that its passphrase opens", async () => {
    const other = memoryKeyRow(null, "account-y");
    await setUpVault(other, passphrase, true);
    await resetDevice();
    const served = memoryKeyRow(structuredClone(other.row));
    await expect(
      unlockVaultWithPassphrase(served, passphrase, true),
    ).rejects.toThrow(unverifiedKeyRowMessage);
    expect(await deviceState()).toEqual(untouchedDevice);
  });

  it("a huge epoch once leaves the mark of a device that asks every time where it was", async () => {
    const server = memoryKeyRow(structuredClone(base.row));
    await unlockVaultWithPassphrase(server, passphrase, false);
    await forgetVaultKey();
    server.row = { ...structuredClone(base.row), epoch: 1_000_000_000 };
    await expect(
      unlockVaultWithRecovery(server, base.recovery, false),
    ).rejects.toThrow(unverifiedKeyRowMessage);
    expect(await deviceState()).toMatchObject({ epoch: null, mark: 3 });

    server.row = structuredClone(base.row);
    expect(
      await rawOf(await unlockVaultWithPassphrase(server, passphrase, false)),
    ).toEqual(base.raw);
    expect(await deviceState()).toMatchObject({ epoch: 3, mark: 3 });
  });

  it("a master wrap planted for the build's key neither counts nor is proven by a later write", async () => {
    const planted = {
      ...structuredClone(base.row),
      byMaster: await wrapKeyForMaster(await generateVaultKey()),
    };
    const server = memoryKeyRow(planted);
    const key = await unlockVaultWithPassphrase(server, passphrase, true);
    expect(await readMasterRecovery(server, key!)).toBe(false);
    expect(
      await changeVaultPassphrase(server, passphrase, "new passphrase!"),
    ).toBe(true);
    await reissueRecoveryCode(server, key!);
    expect(server.row!.byMaster).toEqual(planted.byMaster);
    expect(await readMasterRecovery(server, key!)).toBe(false);
  });

  it("the account's escrow choice is read only through its proof", async () => {
    const server = memoryKeyRow(structuredClone(base.row));
    expect(await readMasterRecovery(server, base.key)).toBe(true);
    await writeVaultMeta("vault.epoch", 3);
    expect(await setMasterRecoveryWrap(server, base.key, false)).toBe(true);
    expect(await readMasterRecovery(server, base.key)).toBe(false);
    // The wrap put back after it was turned off counts as none.
    server.row = { ...server.row!, byMaster: base.row.byMaster };
    expect(await readMasterRecovery(server, base.key)).toBe(false);
    expect(await readMasterRecovery(memoryKeyRow(null), base.key)).toBe(false);
  });
});
