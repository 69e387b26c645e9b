// The offline shell: the application's own files are kept in one cache so the page opens without
// a network. Built files are matched by address alone: a script loaded as a module asks with an
// Origin header, which the stored answer's Vary would otherwise refuse. Pages are asked of the network first (a sign-in returns through the address), built
// files of the cache first (their names change with their content). Other origins pass through.
const shellCache = "tavrel-shell-v2";
const shellFiles = [
  "/",
  "/index.html",
  "/manifest.webmanifest",
  "/icon.svg",
  "/icon-maskable.svg",
];

// The built scripts and styles that the shell document names, so that the first visit already
// opens offline.
async function builtFilesOf(document) {
  const text = await document.text();
  return [...new Set(text.match(/\/assets\/[^"'\s]+/g) ?? [])];
}

self.addEventListener("install", (event) => {
  event.waitUntil(
    (async () => {
      const cache = await caches.open(shellCache);
      await cache.addAll(shellFiles);
      const document = await cache.match("/index.html");
      if (document) await cache.addAll(await builtFilesOf(document));
      await self.skipWaiting();
    })(),
  );
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) =>
        Promise.all(
          names
            .filter((name) => name !== shellCache)
            .map((name) => caches.delete(name)),
        ),
      )
      .then(() => self.clients.claim()),
  );
});

async function fromNetworkKeeping(request, cacheKey) {
  const response = await fetch(request);
  if (response.ok) {
    const cache = await caches.open(shellCache);
    await cache.put(cacheKey, response.clone());
  }
  return response;
}

self.addEventListener("fetch", (event) => {
  const { request } = event;
  const url = new URL(request.url);
  if (request.method !== "GET" || url.origin !== self.location.origin) return;
  if (request.mode === "navigate") {
    event.respondWith(
      fromNetworkKeeping(request, "/index.html").catch(async () => {
        const cached = await caches.match("/index.html");
        return cached ?? Response.error();
      }),
    );
    return;
  }
  event.respondWith(
    caches
      .match(request, { ignoreVary: true })
      .then((cached) => cached ?? fromNetworkKeeping(request, request)),
  );
});
