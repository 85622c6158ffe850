// The shell's internal bridge object, installed on `window` by the script the desktop shell
// injects into every page. This folder is the only code that touches it.

export type WindowLabel = "main" | "overlay";

export interface TalvoBridge {
  label: WindowLabel;
  invoke(cmd: string, args: object): Promise<unknown>;
  /** A call whose bytes (a request body) travel beside its arguments as they are. */
  invokeBytes(cmd: string, args: object, bytes: Uint8Array): Promise<unknown>;
  listen(handler: (event: string, payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __TALVO_BRIDGE__?: TalvoBridge;
  }
}

/** True when the page runs inside the desktop shell (the bridge object is present). */
export function isInShell(): boolean {
  return typeof window !== "undefined" && window.__TALVO_BRIDGE__ !== undefined;
}

export function bridge(): TalvoBridge {
  const b = typeof window !== "undefined" ? window.__TALVO_BRIDGE__ : undefined;
  if (!b) throw new Error("not running inside the desktop shell");
  return b;
}
