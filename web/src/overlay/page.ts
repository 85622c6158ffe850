// The overlay page's own set-up: a transparent page, and outside the shell a preview driven by
// the URL's query parameters.
import { useEffect } from "react";
import { isInShell } from "@/shell";
import { useAppStore } from "@/store/app-store";
import { isPipelineState } from "./layout";

/** Makes the page's root and body transparent while mounted; puts them back afterwards. */
export function useTransparentPage(): void {
  useEffect(() => {
    const targets = [document.documentElement, document.body];
    const before = targets.map((el) => el.style.background);
    for (const el of targets) el.style.background = "transparent";
    return () => targets.forEach((el, i) => (el.style.background = before[i]));
  }, []);
}

export const previewLevelMs = 33;

/** The synthetic level of the browser preview's n-th step. */
export function previewLevel(n: number): number {
  return Math.max(0.004, 0.018 + Math.sin(0.63 * n) * 0.01 + Math.sin(1.7 * n) * 0.006);
}

/** Outside the shell: "?overlayState=recording&overlayLanguage=en" shows that state. */
export function useOverlayPreview(): void {
  useEffect(() => {
    if (isInShell()) return;
    const params = new URLSearchParams(window.location.search);
    const state = params.get("overlayState");
    const language = params.get("overlayLanguage");
    const store = useAppStore.getState();
    if (language !== null) store.setLanguage(language);
    if (!isPipelineState(state)) return;
    store.setPipelineState(state);
    store.resetAudioLevels();
    if (state !== "recording") return;
    let n = 0;
    const timer = setInterval(
      () => useAppStore.getState().pushAudioLevel(previewLevel(n++)),
      previewLevelMs,
    );
    return () => clearInterval(timer);
  }, []);
}
