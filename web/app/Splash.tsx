// The splash shown while the application is opening.
export function Splash() {
  return <div className="splash">Tavrel 를 여는 중…</div>;
}
