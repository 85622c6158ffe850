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
  region?.focus({ preventScroll: true });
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
