// Keyboard focus and accessible names as a screen reader meets them in WebKitGTK.
import { useCallback, useLayoutEffect, useRef } from "react";

const focusable =
  'button:not([disabled]), input:not([disabled]), [href], [tabindex]:not([tabindex="-1"])';

/**
 * Keeps the keyboard focus in an element when the control that had it goes away or is disabled
 * (the page would otherwise leave it on the document): it moves to `fallback(element)`, by
 * default the first enabled control inside, else the element itself when it can take the focus.
 * Where it had to wait on something else than the fallback's choice now (no control was
 * enabled then), it moves on to that choice when the element changes.
 * The focus counts as inside from the moment a control inside gets it until it moves to a
 * control outside or the pointer is pressed outside. With `last`, the parts inside that keep the
 * focus too act first (a screen around a part with its own choice; a part shown after the
 * screen would otherwise come second).
 * Answers the ref to put on the element.
 */
export function useFocusStays(
  fallback?: (box: HTMLElement) => HTMLElement | null | undefined,
  { last = false }: { last?: boolean } = {},
): (box: HTMLElement | null) => (() => void) | undefined {
  const fallbackRef = useRef(fallback);
  useLayoutEffect(() => {
    fallbackRef.current = fallback;
  });
  return useCallback(
    (box: HTMLElement | null) => {
      if (!box) return undefined;
      let inside = box.contains(document.activeElement);
      let pending = 0;
      // Where the focus was put to wait, while it is still there.
      let parked: HTMLElement | null = null;
      const lost = () => {
        const active = document.activeElement;
        return (
          active === null ||
          active === document.body ||
          (box.contains(active) && active.matches(":disabled"))
        );
      };
      const choice = () =>
        fallbackRef.current?.(box) ??
        box.querySelector<HTMLElement>(focusable) ??
        (box.hasAttribute("tabindex") ? box : null);
      const restore = () => {
        pending = 0;
        if (!inside || !box.isConnected) return;
        const waiting = parked !== null && document.activeElement === parked;
        if (!waiting && !lost()) return;
        const target = choice();
        if (!target || target === document.activeElement) return;
        target.focus({ preventScroll: true });
        // A target that is not a control waits for one.
        parked = target.matches(focusable) ? null : target;
      };
      // After the page's own handling of the change: a control disabled while focused loses the
      // focus to the document only a moment later.
      const later = last ? () => (pending = window.setTimeout(restore, 0)) : restore;
      const soon = () => {
        if (inside && !pending) pending = window.setTimeout(later, 0);
      };
      const onIn = () => {
        inside = true;
      };
      const onOut = (e: FocusEvent) => {
        const to = e.relatedTarget;
        if (to instanceof Node && !box.contains(to)) inside = false;
        else soon();
      };
      const onPointer = (e: PointerEvent) => {
        if (!(e.target instanceof Node) || !box.contains(e.target)) inside = false;
      };
      const watch = new MutationObserver(soon);
      watch.observe(box, {
        subtree: true,
        childList: true,
        attributes: true,
        attributeFilter: ["disabled", "hidden", "inert"],
      });
      box.addEventListener("focusin", onIn);
      box.addEventListener("focusout", onOut);
      document.addEventListener("pointerdown", onPointer, true);
      return () => {
        watch.disconnect();
        clearTimeout(pending);
        box.removeEventListener("focusin", onIn);
        box.removeEventListener("focusout", onOut);
        document.removeEventListener("pointerdown", onPointer, true);
      };
    },
    [last],
  );
}

/**
 * WebKitGTK tells a screen reader nothing when an element's name or description changes after
 * the reader first asked for it, so the reader keeps saying the old one. An element whose name
 * follows changing text is therefore made anew when the text changes: the text goes on it as
 * its key (React replaces it), and the answered ref hands the keyboard focus to the new element
 * when the old one had it.
 */
export function useRenewed<T extends HTMLElement>(): (node: T | null) => (() => void) | undefined {
  const hadFocus = useRef(false);
  const attach = useCallback((node: T | null) => {
    if (!node) return undefined;
    if (hadFocus.current) {
      hadFocus.current = false;
      node.focus({ preventScroll: true });
    }
    // React detaches the old element's ref before it takes the element out of the document.
    return () => {
      hadFocus.current = document.activeElement === node;
    };
  }, []);
  return attach;
}
