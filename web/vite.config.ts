// Build and dev-server settings of the front end.
import { defineConfig, loadEnv, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { connect, createServer } from "node:net";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL(".", import.meta.url));

/**
 * The built page's content security policy: scripts, styles and fonts of its own origin only,
 * fetch and WebSocket to its own origin and to the backend it is built against, images and media
 * also from the object addresses it makes, and no frame, plugin, base address or form target of
 * any kind. With no frames, nothing of the page's origin can run beside it and reach into it.
 */
export function contentSecurityPolicy(backendUrl: string | undefined): string {
  const connect = ["'self'"];
  if (backendUrl) {
    const backend = new URL(backendUrl);
    const socketScheme = backend.protocol === "https:" ? "wss:" : "ws:";
    connect.push(backend.origin, `${socketScheme}//${backend.host}`);
  }
  return [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self'",
    "img-src 'self' data: blob:",
    "media-src 'self' blob:",
    "font-src 'self' data:",
    `connect-src ${connect.join(" ")}`,
    "worker-src 'self'",
    "manifest-src 'self'",
    "frame-src 'none'",
    "child-src 'none'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
}

const policyPlaceholder = "%TAVREL_CONTENT_SECURITY_POLICY%";

// Fills in the policy of index.html in a build. The development server, whose page runs inline
// scripts of its own and a socket for updates, serves the page without one.
function contentSecurityPolicyPlugin(backendUrl: string | undefined): Plugin {
  return {
    name: "tavrel-content-security-policy",
    transformIndexHtml: {
      order: "pre",
      handler(html, context) {
        if (context.server)
          return html.replace(
            new RegExp(`<meta[^>]*${policyPlaceholder}[^>]*>\\s*`),
            "",
          );
        return html.replace(
          policyPlaceholder,
          contentSecurityPolicy(backendUrl),
        );
      },
    },
  };
}

/**
 * The development server listens on 127.0.0.1, while the address it gives, http://localhost:PORT,
 * is reached by browsers at ::1 first: another user's program on [::1]:PORT would be served the
 * app's origin, with the keys and session the app stores there. On its own port the server holds
 * [::1]:PORT too, passing what arrives there on to itself, and does not start while another
 * program holds that address.
 */
function loopbackPairPlugin(): Plugin {
  return {
    name: "tavrel-loopback-pair",
    apply: "serve",
    async configureServer(server) {
      const { port, strictPort } = server.config.server;
      const served = server.httpServer;
      if (!strictPort || !port || !served) return;
      const pair = createServer((client) => {
        const upstream = connect(port, "127.0.0.1");
        const end = () => {
          client.destroy();
          upstream.destroy();
        };
        client.on("error", end).on("close", end).pipe(upstream);
        upstream.on("error", end).on("close", end).pipe(client);
      });
      try {
        await new Promise<void>((resolve, reject) => {
          pair.once("error", reject);
          pair.listen({ port, host: "::1", ipv6Only: true }, resolve);
        });
      } catch (error) {
        const { code } = error as NodeJS.ErrnoException;
        // A machine without IPv6 has no [::1] for anyone to take.
        if (code === "EADDRNOTAVAIL" || code === "EAFNOSUPPORT") return;
        throw new Error(
          `[::1]:${port}, where browsers reach http://localhost:${port} first, is held by ` +
            `another program (${code}); choose another port with TAVREL_WEB_PORT.`,
        );
      }
      served.once("close", () => pair.close());
    },
  };
}

/** The development server's port: TAVREL_WEB_PORT when set, else 5173. */
export function devServerPort(setting: string | undefined): number {
  if (!setting) return 5173;
  const port = Number(setting);
  if (!/^\d{1,5}$/.test(setting) || port < 1 || port > 65535)
    throw new Error(
      `TAVREL_WEB_PORT must be a port number from 1 to 65535, not "${setting}"`,
    );
  return port;
}

// The built front end goes to the repository's dist/, which the desktop host packs.
export default defineConfig(({ mode }) => {
  const env = loadEnv(mode, root, "VITE_");
  return {
    root,
    plugins: [
      react(),
      contentSecurityPolicyPlugin(env.VITE_SUPABASE_URL),
      loopbackPairPlugin(),
    ],
    build: {
      outDir: fileURLToPath(new URL("../dist", import.meta.url)),
      emptyOutDir: true,
    },
    server: {
      port: devServerPort(process.env.TAVREL_WEB_PORT),
      strictPort: true,
    },
  };
});
