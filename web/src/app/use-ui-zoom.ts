import { useEffect } from "react";
import { uiScales, useAppStore } from "@/store/app-store";

/** The scale after one zoom key; null for a key that is not a zoom key. */
export function nextUiScale(current: number, key: string): number | null {
  if (key === "0") return 1;
  let step: number;
  if (key === "=" || key === "+") step = 1;
  else if (key === "-" || key === "_") step = -1;
  else return null;
  const list: readonly number[] = uiScales;
  let at = list.indexOf(current);
  if (at < 0) at = list.indexOf(1);
  return list[Math.min(list.length - 1, Math.max(0, at + step))];
}

/** The main window's zoom: the page root follows `uiScale`; Cmd/Ctrl with =, -, 0 change it. */
export function useUiZoom(): void {
  const uiScale = useAppStore((s) => s.uiScale);

  useEffect(() => {
    const root = document.documentElement;
    root.style.setProperty("zoom", String(uiScale));
    return () => {
      root.style.removeProperty("zoom");
    };
  }, [uiScale]);

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (!e.metaKey && !e.ctrlKey) return;
      const { uiScale: current, setUiScale } = useAppStore.getState();
      const next = nextUiScale(current, e.key);
      if (next === null) return;
      e.preventDefault();
      if (next !== current) setUiScale(next);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);
}
