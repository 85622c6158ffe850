// The overlay window's page: the pill alone.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
// Loads the persisted settings before the first render.
import "@/store/app-store";
import { OverlayApp } from "./overlay-app";

export function render(root: HTMLElement): void {
  createRoot(root).render(
    <StrictMode>
      <OverlayApp />
    </StrictMode>,
  );
}
