// Mounts one screen component into the blank test page, for the screen tests in Chromium.
import type { ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { PassphraseDialog } from "../../../vault/PassphraseDialog.tsx";
import { BackendFailure } from "../../../model/failureText.ts";

let root: Root | null = null;

export function mount(node: ReactNode): void {
  root?.unmount();
  let host = document.getElementById("root");
  if (!host) {
    host = document.createElement("div");
    host.id = "root";
    document.body.appendChild(host);
  }
  root = createRoot(host);
  root.render(node);
}

export interface PassphraseScene {
  submitted: string[];
  closed: number;
}

/**
 * A passphrase prompt whose answers are taken in turn from `answers` ("offline" rejects as a key
 * row read that reached no server, "reject" as one the server refused); the scene
 * records what was submitted and how often the dialog asked to close.
 */
export function mountPassphraseDialog(
  answers: Array<boolean | "reject" | "offline">,
  danger?: string,
): PassphraseScene {
  const scene: PassphraseScene = { submitted: [], closed: 0 };
  const pending = [...answers];
  const Scene = () => (
    <PassphraseDialog
      title="잠긴 글 열기"
      hint="힌트"
      confirmLabel="열기"
      danger={danger}
      onSubmit={async (passphrase) => {
        scene.submitted.push(passphrase);
        // Long enough for the busy label to be seen on a loaded machine.
        await new Promise((resolve) => setTimeout(resolve, 400));
        const answer = pending.shift() ?? false;
        if (answer === "offline")
          throw new BackendFailure(
            "열쇠 읽기 실패",
            "TypeError: Failed to fetch",
          );
        if (answer === "reject")
          throw new BackendFailure(
            "열쇠 읽기 실패",
            "permission denied",
            "42501",
          );
        return answer;
      }}
      onClose={() => {
        scene.closed += 1;
      }}
    />
  );
  mount(<Scene />);
  return scene;
}
