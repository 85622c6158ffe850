import { useEffect, useRef } from "react";

/**
 * Puts the keyboard focus on the title of the screen shown: the heading marked
 * `data-slot="screen-title"` outside inert and hidden layers. Called after screen changes (from
 * effects, once the new screen is in the document) and when the focused control went away (a
 * banner, form or editor closed, a row deleted), so that the focus never falls to the page.
 */
export function focusScreenTitle(): void {
  const title = [...document.querySelectorAll<HTMLElement>('[data-slot="screen-title"]')].find(
    (el) => !el.closest("[inert]") && !el.closest('[aria-hidden="true"]'),
  );
  title?.focus({ preventScroll: true });
}

/** Puts the keyboard focus on the screen's title whenever `key` changes (not when first shown). */
export function useFocusTitleOnChange(key: unknown): void {
  const shown = useRef(key);
  useEffect(() => {
    if (shown.current === key) return;
    shown.current = key;
    focusScreenTitle();
  }, [key]);
}
