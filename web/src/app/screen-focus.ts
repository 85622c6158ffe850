import { useEffect, useRef } from "react";

/**
 * Puts the keyboard focus on the screen shown: the region marked `data-screen-focus`, named by
 * the screen's title, outside inert and hidden layers. A screen reader says the region's name
 * (Orca's WebKitGTK support says nothing for a focused heading). Called after screen changes
 * (from effects, once the new screen is in the document) and when the focused control went
 * away (a banner, form or editor closed, a row deleted), so that the focus never falls to the
 * page.
 */
export function focusScreen(): void {
  const region = [...document.querySelectorAll<HTMLElement>("[data-screen-focus]")].find(
    (el) => !el.closest("[inert]") && !el.closest('[aria-hidden="true"]'),
  );
  if (!region) return;
  region.focus({ preventScroll: true });
  if (!document.hasFocus()) sayWhenBack(region);
}

let shownAway: HTMLElement | null = null;

// A screen shown while the window is in the background (a session refused during a dictation
// into another application): the screen reader, which follows the active window only, heard
// nothing of it. When the window is active again the screen takes the focus anew, so that the
// screen reader says it, unless the focus has moved on meanwhile.
function sayWhenBack(region: HTMLElement): void {
  if (shownAway === null) window.addEventListener("focus", onBack, { once: true });
  shownAway = region;
}

function onBack(): void {
  const region = shownAway;
  shownAway = null;
  // After the window's own news (its activation) has reached the screen reader.
  window.setTimeout(() => {
    if (!region || document.activeElement !== region) return;
    region.blur();
    region.focus({ preventScroll: true });
  }, 100);
}

/**
 * Puts the keyboard focus on the screen when it is first shown and whenever `key` changes,
 * unless something of the window holds the focus when it is first shown.
 */
export function useFocusScreenOnChange(key: unknown): void {
  const shown = useRef<{ key: unknown } | null>(null);
  useEffect(() => {
    const first = shown.current === null;
    if (!first && shown.current?.key === key) return;
    shown.current = { key };
    const free = document.activeElement === null || document.activeElement === document.body;
    if (!first || free) focusScreen();
  }, [key]);
}
