// Checks what the front end relies on inside the host's web view and reports it through the
// test build's message channel.
const env = window.__tavrelTest ?? {};

function report(result) {
  window.webkit?.messageHandlers?.tavrelTest?.postMessage(JSON.stringify(result));
}

function openDatabase() {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open("probe", 1);
    request.onupgradeneeded = () => request.result.createObjectStore("kv");
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

async function withStore(mode, work) {
  const db = await openDatabase();
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction("kv", mode);
      const request = work(tx.objectStore("kv"));
      tx.oncomplete = () => resolve(request.result);
      tx.onerror = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, "0")).join("");

async function cryptoWorks() {
  const data = new TextEncoder().encode("abc");
  const digest = hex(await crypto.subtle.digest("SHA-256", data));
  const key = await crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const additionalData = new TextEncoder().encode("note:1");
  const sealed = await crypto.subtle.encrypt({ name: "AES-GCM", iv, additionalData }, key, data);
  const opened = await crypto.subtle.decrypt({ name: "AES-GCM", iv, additionalData }, key, sealed);
  const base = await crypto.subtle.importKey("raw", data, "PBKDF2", false, ["deriveBits"]);
  const bits = await crypto.subtle.deriveBits(
    { name: "PBKDF2", hash: "SHA-256", salt: iv, iterations: 1000 }, base, 256);
  return {
    digest,
    roundTrip: new TextDecoder().decode(opened) === "abc",
    pbkdf2Bytes: bits.byteLength,
    uuid: /^[0-9a-f-]{36}$/.test(crypto.randomUUID()),
  };
}

async function run() {
  const result = { origin: location.origin, href: location.href, secure: isSecureContext };
  try {
    result.previous = {
      local: localStorage.getItem("probe.token"),
      indexed: (await withStore("readonly", (s) => s.get("token"))) ?? null,
    };
    localStorage.setItem("probe.token", env.token ?? "");
    await withStore("readwrite", (s) => s.put(env.token ?? "", "token"));
    result.stored = {
      local: localStorage.getItem("probe.token"),
      indexed: await withStore("readonly", (s) => s.get("token")),
    };
  } catch (error) {
    result.storageError = String(error);
  }
  try {
    result.crypto = await cryptoWorks();
  } catch (error) {
    result.cryptoError = String(error);
  }
  if (env.fetchUrl) {
    try {
      result.fetched = await (await fetch(env.fetchUrl)).text();
    } catch (error) {
      result.fetchError = String(error);
    }
  }
  document.getElementById("status").textContent = "ready";
  report(result);
}

run();
