// The shell's internal bridge object, installed on `window` by the script the desktop shell
// injects into every page. This folder is the only code that touches it.

export type WindowLabel = "main" | "overlay";

declare const heldBrand: unique symbol;
/**
 * The shell's handle on a text it holds for the page (a large answer's text, such as a
 * recording's Base64): a call's bytes may name it instead of carrying it.
 */
export type HeldText = { readonly [heldBrand]: true };

/** A part of a call's bytes: bytes, or a held text as its characters or decoded from Base64. */
export type BytesPart = Uint8Array | { held: HeldText; as: "text" | "base64" };

export interface TalvoBridge {
  label: WindowLabel;
  invoke(cmd: string, args: object): Promise<unknown>;
  /**
   * A call whose bytes (a request body) travel beside its arguments as they are; held texts
   * among them stay in the shell, which puts them in place.
   */
  invokeBytes(cmd: string, args: object, bytes: Uint8Array | BytesPart[]): Promise<unknown>;
  /**
   * The handle of member `key` of an answer while the shell holds its text (the member is a
   * getter that fetches the text when first read), else null.
   */
  held(value: object, key: string): HeldText | null;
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
