import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

const rootElement = document.getElementById("root");
if (rootElement) {
  createRoot(rootElement).render(
    <StrictMode>
      <div className="splash">Tavrel 를 여는 중…</div>
    </StrictMode>,
  );
}
