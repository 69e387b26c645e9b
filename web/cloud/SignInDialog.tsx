// The sign-in dialog: one button per switched-on provider, the last attempt's error and, inside
// the host, the switch between the sign-in window and the system browser. Without a configured
// backend it shows how to configure one instead.
import { useEffect, useState } from "react";
import { Modal } from "../app/Modal.tsx";
import {
  authPrefersBrowser,
  canChooseAuthPlace,
  fetchEnabledProviders,
  returnedSignInRefusal,
  setAuthPrefersBrowser,
  signInWithProvider,
} from "./auth.ts";
import { isBackendConfigured } from "./backend.ts";
import { ProviderIcon } from "./ProviderIcon.tsx";
import {
  oauthProviders,
  providerLabels,
  type OAuthProviderId,
} from "./providers.ts";

export interface SignInDialogProps {
  onClose: () => void;
}

export function SignInDialog({ onClose }: SignInDialogProps) {
  return isBackendConfigured() ? (
    <SignInControls onClose={onClose} />
  ) : (
    <BackendNotice onClose={onClose} />
  );
}

function BackendNotice({ onClose }: SignInDialogProps) {
  return (
    <Modal
      title="서버 설정이 필요합니다"
      description="Tavrel 는 계정에 노트를 두는 앱이라, 서버 주소 없이는 쓸 수 없습니다. 아래 두 값을 채우면 바로 시작할 수 있습니다."
      onClose={onClose}
    >
      <div className="form-note">
        <p className="form-note__lead">
          프로젝트 루트의 <code>web/.env.example</code>을 <code>web/.env</code>
          로 복사하고 아래 두 값을 채운 뒤 앱을 다시 시작하세요.
        </p>
        <pre className="form-note__settings">
          {
            "VITE_SUPABASE_URL=https://your-project.supabase.co\nVITE_SUPABASE_ANON_KEY=your-anon-key"
          }
        </pre>
        <p className="form-note__more">
          데이터베이스 스키마는 <code>supabase/schema.sql</code>에 있습니다.
        </p>
      </div>
      <div className="modal__actions">
        <button type="button" className="btn btn--primary" onClick={onClose}>
          닫기
        </button>
      </div>
    </Modal>
  );
}

function SignInControls({ onClose }: SignInDialogProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(returnedSignInRefusal);
  const [providers, setProviders] = useState<OAuthProviderId[] | null>(null);
  const [prefersBrowser, setPrefersBrowser] = useState(authPrefersBrowser);

  useEffect(() => {
    let mounted = true;
    void fetchEnabledProviders().then((answer) => {
      if (mounted && answer) setProviders(answer);
    });
    return () => {
      mounted = false;
    };
  }, []);

  const signIn = async (provider: OAuthProviderId) => {
    setError(null);
    setBusy(true);
    try {
      await signInWithProvider(provider);
      onClose();
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setBusy(false);
    }
  };

  const switchPlace = () => {
    const next = !prefersBrowser;
    setPrefersBrowser(next);
    setAuthPrefersBrowser(next);
  };

  const shown = providers ?? oauthProviders;
  return (
    <Modal
      title="Tavrel 시작하기"
      description="노트는 계정에 있습니다. 로그인하면 어느 기기에서 열어도 같은 노트가 보입니다."
      onClose={onClose}
    >
      {shown.length === 0 ? (
        <div className="form-note">
          로그인 공급자가 하나도 켜져 있지 않습니다. Supabase 대시보드의
          Authentication → Providers 에서 Google 또는 Apple 을 켜 주세요.
        </div>
      ) : (
        <div className="oauth-row">
          {shown.map((provider) => (
            <button
              key={provider}
              type="button"
              className="btn oauth-btn"
              disabled={busy}
              onClick={() => void signIn(provider)}
            >
              <ProviderIcon provider={provider} />
              <span>{providerLabels[provider]}(으)로 계속</span>
            </button>
          ))}
        </div>
      )}
      {error !== null && <div className="form-error">{error}</div>}
      {canChooseAuthPlace() && (
        <button type="button" className="auth-place" onClick={switchPlace}>
          {prefersBrowser
            ? "앱 안에서 로그인하기"
            : "로그인 창이 막히면 — 브라우저로 로그인하기"}
        </button>
      )}
    </Modal>
  );
}
