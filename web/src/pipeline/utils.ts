// Temporary stand-in for the pipeline utilities, holding only the overlay toast that the
// copy-last handler needs; the pipeline utilities' own module replaces this file as a whole.
import { emitOverlayToast } from "@/overlay/events";
import { useAppStore } from "@/store/app-store";

export const overlayToastMs = 2000;

let toastTimer: ReturnType<typeof setTimeout> | null = null;

/** Shows a toast in the overlay for `overlayToastMs`; a newer toast restarts the time. */
export function showOverlayToast(text: string): void {
  useAppStore.getState().setOverlayToast(text);
  void emitOverlayToast(text);
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    useAppStore.getState().setOverlayToast(null);
    void emitOverlayToast(null);
  }, overlayToastMs);
}
