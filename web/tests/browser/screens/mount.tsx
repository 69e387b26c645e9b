// Mounts one screen component into the blank test page, for the screen tests in Chromium.
import type { ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { PassphraseDialog } from "../../../vault/PassphraseDialog.tsx";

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
 * A passphrase prompt whose answers are taken in turn from `answers` ("reject" rejects); the scene
 * records what was submitted and how often the dialog asked to close.
 */
export function mountPassphraseDialog(
  answers: Array<boolean | "reject">,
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
        await new Promise((resolve) => setTimeout(resolve, 50));
        const answer = pending.shift() ?? false;
        if (answer === "reject") throw new Error("열쇠 읽기 실패: 끊김");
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
