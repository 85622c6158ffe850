import { bridge, type WindowLabel } from "./bridge";
import { invoke } from "./core";

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type EventCallback<T> = (event: ShellEvent<T>) => void;
export type UnlistenFn = () => void;

// The bridge delivers every event of this window to one page-wide handler; the page filters by
// name. `handlers` holds the page's subscriptions per event name.
const handlers = new Map<string, Set<EventCallback<unknown>>>();
let detachBridge: (() => void) | null = null;

function deliver(event: string, payload: unknown): void {
  const set = handlers.get(event);
  if (!set) return;
  for (const h of [...set]) {
    try {
      h({ event, payload });
    } catch (e) {
      console.error(`event handler failed (${event}):`, e);
    }
  }
}

function attach(): void {
  if (!detachBridge) detachBridge = bridge().listen(deliver);
}

/**
 * Subscribes to a shell event in this window. Resolves, once the native side has registered
 * the subscription, with a function that undoes it.
 */
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  attach();
  await invoke("plugin:event|listen", { event });
  const h = handler as EventCallback<unknown>;
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  set.add(h);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    const current = handlers.get(event);
    if (!current) return;
    current.delete(h);
    if (current.size === 0) {
      handlers.delete(event);
      invoke("plugin:event|unlisten", { event }).catch((e) =>
        console.warn(`unlisten failed (${event}):`, e),
      );
    }
  };
}

/** Like `listen`, but the handler runs for the first event only. */
export async function once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const off = await listen<T>(event, (e) => {
    off();
    handler(e);
  });
  return off;
}

/** Sends an event to every window (and the native listeners). */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload: payload ?? null });
}

/** Sends an event to the window with the given label only. */
export async function emitTo(target: WindowLabel, event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
}

/** Forgets every subscription (tests use it between cases). */
export function resetEventsForTests(): void {
  handlers.clear();
  detachBridge?.();
  detachBridge = null;
}
