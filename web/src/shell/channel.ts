import { listen, type UnlistenFn } from "./event";

let nextChannelId = 1;

/**
 * A one-way stream of messages from the native side to this window. Passed as a command
 * argument it serialises to `{"__channel": id}`; the native side sends each message as the
 * event "__channel:" + id.
 */
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;
  #unlisten: Promise<UnlistenFn> | null;
  #closed = false;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    this.#unlisten = listen<T>(`__channel:${this.id}`, (e) => {
      if (!this.#closed) this.onmessage(e.payload);
    });
    // A failed subscription is reported by `ready`; it must not surface as unhandled.
    this.#unlisten.catch(() => {});
  }

  /** Stops delivery; later messages are dropped. */
  async close(): Promise<void> {
    this.#closed = true;
    const pending = this.#unlisten;
    this.#unlisten = null;
    if (!pending) return;
    try {
      (await pending)();
    } catch {
      // Never subscribed: nothing to undo.
    }
  }

  /** Waits until the subscription stands, so no early message is missed; rejects if it failed. */
  ready(): Promise<void> {
    return (this.#unlisten ?? Promise.resolve()).then(() => undefined);
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}
