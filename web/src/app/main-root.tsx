import { useBackendHandoff } from "./backend-handoff";
import { SignInGate } from "@/identity/sign-in-gate";
import { useLocalModeFallback } from "@/local-model";
import { useOverlayVisibility } from "@/overlay/events";
import { AppHooks } from "./app-hooks";
import { useUiZoom } from "./use-ui-zoom";

/**
 * The main window's root. Its hooks run also before sign-in: backend hand-off, local-mode
 * fall-back, zoom keys and overlay visibility; each is mounted here, in that order, as it is
 * built. The sign-in gate wraps `AppHooks`, so nothing else runs before sign-in.
 */
export function MainRoot() {
  useBackendHandoff();
  useLocalModeFallback();
  useUiZoom();
  useOverlayVisibility();
  return (
    <div data-slot="main-window" data-window-shape className="main-window">
      <SignInGate>
        <AppHooks />
      </SignInGate>
    </div>
  );
}
