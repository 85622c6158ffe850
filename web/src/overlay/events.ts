// The channel between the two windows: the main window sends what the overlay shows through
// window-to-window events, decides when the overlay is visible, and the overlay writes the
// events (and the native audio level) into its own store.
import { useEffect, useRef } from "react";
import { listenSafe } from "@/lib/listen-safe";
import { emitTo, invoke, isInShell } from "@/shell";
import { useAppStore, type AppState, type PipelineState } from "@/store/app-store";

export const overlayWindowLabel = "overlay";

export const overlayEvents = {
  pipelineState: "talvo://pipeline-state",
  pasteHint: "talvo://paste-hint",
  overlayToast: "talvo://overlay-toast",
  latched: "talvo://latched",
  hideIdleOverlay: "talvo://hide-idle-overlay",
} as const;

export const audioLevelEvent = "talvo://audio-level";

async function emitToOverlay(event: string, payload: unknown, label: string): Promise<void> {
  try {
    await emitTo(overlayWindowLabel, event, payload);
  } catch (e) {
    console.warn(label, e);
  }
}

/** Mirrors the pipeline state to the overlay. Never throws. */
export function emitPipelineState(state: PipelineState): Promise<void> {
  return emitToOverlay(overlayEvents.pipelineState, state, "pipeline-state emit:");
}

/** Shows or hides the overlay's paste hint. Never throws. */
export function emitPasteHint(active: boolean): Promise<void> {
  return emitToOverlay(overlayEvents.pasteHint, active, "paste-hint emit:");
}

/** Shows a toast text in the overlay, or removes it with null. Never throws. */
export function emitOverlayToast(text: string | null): Promise<void> {
  return emitToOverlay(overlayEvents.overlayToast, text, "overlay-toast emit:");
}

/** Marks a toggle-mode recording as latched in the overlay. Never throws. */
export function emitLatched(latched: boolean): Promise<void> {
  return emitToOverlay(overlayEvents.latched, latched, "latched emit:");
}

/** Brings the overlay's copy of `hideIdleOverlay` up to date. Never throws. */
export function emitHideIdleOverlay(hide: boolean): Promise<void> {
  return emitToOverlay(overlayEvents.hideIdleOverlay, hide, "hide-idle-overlay emit:");
}

/** Shows (optionally placing it under the cursor first) or hides the overlay. Never throws. */
export async function setOverlayVisible(
  visible: boolean,
  reposition = false,
  bottomMargin = 150,
): Promise<void> {
  try {
    await invoke("set_overlay_visible", { visible, reposition, bottomMargin });
  } catch (e) {
    console.warn("set overlay visible:", e);
  }
}

/** Always shown in the default mode; in hide-idle mode only while not idle. */
export function overlayShouldShow(hideIdleOverlay: boolean, pipelineState: PipelineState): boolean {
  return !hideIdleOverlay || pipelineState !== "idle";
}

/**
 * In hide-idle mode the overlay is placed under the cursor when it comes out of hiding, and
 * when a new recording follows an error without passing idle.
 */
export function overlayShouldReposition(
  hideIdleOverlay: boolean,
  visible: boolean,
  wasVisible: boolean,
  pipelineState: PipelineState,
  previousState: PipelineState,
): boolean {
  if (!hideIdleOverlay || !visible) return false;
  if (!wasVisible) return true;
  return previousState === "error" && pipelineState === "recording";
}

/** The main window's side: sends the hide-idle mode and shows, hides and places the overlay. */
export function useOverlayVisibility(): void {
  const hideIdleOverlay = useAppStore((s) => s.hideIdleOverlay);
  const pipelineState = useAppStore((s) => s.pipelineState);
  const bottomMargin = useAppStore((s) => s.overlayBottomMargin);
  const last = useRef<{ visible: boolean; state: PipelineState }>({
    visible: false,
    state: "idle",
  });

  useEffect(() => {
    if (!isInShell()) return;
    void emitHideIdleOverlay(hideIdleOverlay);
  }, [hideIdleOverlay]);

  useEffect(() => {
    if (!isInShell()) return;
    const visible = overlayShouldShow(hideIdleOverlay, pipelineState);
    const reposition = overlayShouldReposition(
      hideIdleOverlay,
      visible,
      last.current.visible,
      pipelineState,
      last.current.state,
    );
    last.current = { visible, state: pipelineState };
    void setOverlayVisible(visible, reposition, bottomMargin);
  }, [hideIdleOverlay, pipelineState, bottomMargin]);
}

/** The overlay's side of the native audio level: each level goes into its store. */
export function useAudioLevelFeed(): void {
  useEffect(() => {
    if (!isInShell()) return;
    return listenSafe<number>(
      audioLevelEvent,
      (e) => useAppStore.getState().pushAudioLevel(e.payload),
      "audio level",
    );
  }, []);
}

type Writer = (s: AppState, payload: never) => void;

const subscriptions: [string, string, Writer][] = [
  [
    overlayEvents.pipelineState,
    "overlay pipeline state",
    (s, p: PipelineState) => s.setPipelineState(p),
  ],
  [overlayEvents.pasteHint, "overlay paste hint", (s, p: boolean) => s.setPasteHintActive(p)],
  [overlayEvents.overlayToast, "overlay toast", (s, p: string | null) => s.setOverlayToast(p)],
  [overlayEvents.latched, "overlay latched", (s, p: boolean) => s.setLatched(p)],
  [
    overlayEvents.hideIdleOverlay,
    "overlay hide-idle mode",
    (s, p: boolean) => s.setHideIdleOverlay(p),
  ],
];

/**
 * The overlay's five subscriptions to the main window's events; each payload goes to its store
 * action as it arrives. Made in a plain browser too, where `listenSafe` logs the failure.
 */
export function useOverlayEventSubscriptions(): void {
  useEffect(() => {
    const offs = subscriptions.map(([event, label, write]) =>
      listenSafe<never>(event, (e) => write(useAppStore.getState(), e.payload), label),
    );
    return () => offs.forEach((off) => off());
  }, []);
}
