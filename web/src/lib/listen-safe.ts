import { listen, type EventCallback, type UnlistenFn } from "@/shell";

/**
 * Subscribes to a shell event and returns a disposer at once. Disposing before the
 * subscription stands undoes it as soon as it does; disposing afterwards undoes it at once.
 * A failed subscription is logged and its disposer does nothing.
 */
export function listenSafe<T>(
  event: string,
  handler: EventCallback<T>,
  label: string = event,
): () => void {
  let disposed = false;
  let unlisten: UnlistenFn | null = null;
  listen<T>(event, handler).then(
    (off) => {
      if (disposed) off();
      else unlisten = off;
    },
    (e: unknown) => {
      console.warn(`listen failed (${label}):`, e);
    },
  );
  return () => {
    if (disposed) return;
    disposed = true;
    if (unlisten) {
      const off = unlisten;
      unlisten = null;
      off();
    }
  };
}
