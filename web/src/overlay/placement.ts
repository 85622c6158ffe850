// Where the overlay window sits and how large it is: the saved position restored inside its
// monitor (or the first automatic place under the cursor), the user's drags remembered, and the
// window resized to its content without leaving the monitor horizontally.
import { useEffect, useRef, useState } from "react";
import {
  availableMonitors,
  currentMonitor,
  getCurrentWindow,
  invoke,
  isInShell,
  primaryMonitor,
  type UnlistenFn,
} from "@/shell";
import { pasteChord } from "@/hotkey/accelerator";
import { useKeyStyle } from "@/hotkey/key-style";
import { pageZoom, scaledBy } from "@/lib/page-zoom";
import { useAppStore } from "@/store/app-store";
import {
  clampRange,
  clampToMonitor,
  firstPlacementMargin,
  monitorContaining,
  monitorLogicalRect,
  overlayEdgeInset,
  overlaySize,
} from "./layout";

export function useOverlayPlacement(): void {
  // The program's own moves are not the user's: the first notification after mount and the one
  // after each horizontal re-fit are ignored.
  const skipMove = useRef(true);
  // Settles once the first size change of the window has been made (or has failed): until then
  // the window has its definition's size, and a place computed for that is not where the pill
  // of its content's size belongs.
  const [firstSize] = useState(() => {
    let settle = () => {};
    const done = new Promise<void>((resolve) => (settle = resolve));
    return { done, settle };
  });

  useEffect(() => {
    if (!isInShell()) return;
    let gone = false;
    let unlisten: UnlistenFn | null = null;
    const win = getCurrentWindow();

    const place = async () => {
      const saved = useAppStore.getState().overlayPosition;
      await firstSize.done;
      if (gone) return;
      let scale: number;
      if (saved) {
        const monitor =
          monitorContaining(saved, await availableMonitors()) ?? (await primaryMonitor());
        if (!monitor || gone) return;
        scale = monitor.scaleFactor || 1;
        const outer = await win.outerSize();
        if (gone) return;
        const size = { width: outer.width / scale, height: outer.height / scale };
        const clamped = clampToMonitor(saved, monitorLogicalRect(monitor), size, overlayEdgeInset);
        if (clamped.x !== saved.x || clamped.y !== saved.y) {
          useAppStore.getState().setOverlayPosition(clamped);
        }
        await win.setPosition(clamped.x, clamped.y);
      } else {
        await invoke("reposition_overlay", { bottomMargin: firstPlacementMargin });
        if (gone) return;
        scale = (await currentMonitor())?.scaleFactor || 1;
      }
      if (gone) return;
      const off = await win.onMoved((e) => {
        if (skipMove.current) {
          skipMove.current = false;
          return;
        }
        if (useAppStore.getState().hideIdleOverlay) return;
        useAppStore.getState().setOverlayPosition({
          x: Math.round(e.payload.x / scale),
          y: Math.round(e.payload.y / scale),
        });
      });
      if (gone) off();
      else unlisten = off;
    };

    place().catch((e: unknown) => console.warn("overlay positioning failed:", e));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [firstSize]);

  const state = useAppStore((s) => s.pipelineState);
  const latched = useAppStore((s) => s.latched);
  const pasteHint = useAppStore((s) => s.pasteHintActive);
  const toast = useAppStore((s) => s.overlayToast);
  const hideIdle = useAppStore((s) => s.hideIdleOverlay);
  const chord = pasteChord(useKeyStyle());

  useEffect(() => {
    if (!isInShell()) return;
    let gone = false;
    const win = getCurrentWindow();
    // The pill's size in CSS pixels, in window pixels when the desktop's text size zooms it.
    const size = scaledBy(
      overlaySize(state, { latched, pasteHint, toast, pasteChord: chord }),
      pageZoom(),
    );

    const fit = async () => {
      await win.setSize(size.width, size.height).finally(firstSize.settle);
      if (gone || hideIdle) return;
      const monitor = await currentMonitor();
      if (!monitor || gone) return;
      const scale = monitor.scaleFactor || 1;
      const left = monitor.position.x / scale;
      const width = monitor.size.width / scale;
      const outer = await win.outerPosition();
      if (gone) return;
      const wx = outer.x / scale;
      const wy = outer.y / scale;
      const nx = clampRange(
        wx,
        left + overlayEdgeInset,
        left + width - size.width - overlayEdgeInset,
      );
      if (Math.round(nx) !== Math.round(wx)) {
        skipMove.current = true;
        await win.setPosition(Math.round(nx), Math.round(wy));
      }
    };

    fit().catch((e: unknown) => console.warn("overlay resize failed:", e));
    return () => {
      gone = true;
    };
  }, [state, latched, pasteHint, toast, hideIdle, chord, firstSize]);
}
