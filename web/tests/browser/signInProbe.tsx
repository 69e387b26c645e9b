// Mounts the sign-in gate, or the splash, on the test page the way the application frame does.
import type { ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { configureBackend } from "../../cloud/backend.ts";
import { SignInDialog } from "../../cloud/SignInDialog.tsx";
import { Splash } from "../../app/Splash.tsx";
import "../../styles/index.css";

let root: Root | null = null;

function mount(element: ReactNode): void {
  let host = document.getElementById("root");
  if (!host) {
    host = document.createElement("div");
    host.id = "root";
    document.body.appendChild(host);
  }
  root ??= createRoot(host);
  root.render(element);
}

/** The gate with the dialog; `closes` counts the dialog's onClose calls. */
export function mountSignInGate(
  backend: { url: string; anonKey: string; redirectTo?: string } | null,
): void {
  configureBackend(backend ?? {});
  const counter = globalThis as { closes?: number };
  counter.closes = 0;
  mount(
    <div className="gate">
      <SignInDialog
        onClose={() => (counter.closes = (counter.closes ?? 0) + 1)}
      />
    </div>,
  );
}

export function mountSplash(): void {
  mount(<Splash />);
}
