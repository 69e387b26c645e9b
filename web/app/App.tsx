import { useDesktopStartup } from "./useDesktopStartup.ts";

/** The application. Until the screens exist it shows the opening splash. */
export function App() {
  useDesktopStartup();
  return <div className="splash">Tavrel 를 여는 중…</div>;
}
