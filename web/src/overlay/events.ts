// Temporary stand-in with the overlay events' names used by the pipeline utilities, until the
// overlay's own module is merged; that module replaces this file as a whole.
import { emitTo } from "@/shell";

export const overlayWindowLabel = "overlay";

async function send(event: string, payload: unknown, label: string): Promise<void> {
  try {
    await emitTo(overlayWindowLabel, event, payload);
  } catch (e) {
    console.warn(label, e);
  }
}

export const emitPasteHint = (v: boolean) => send("talvo://paste-hint", v, "paste-hint emit:");
export const emitOverlayToast = (v: string | null) =>
  send("talvo://overlay-toast", v, "overlay-toast emit:");
