// Bytes the page holds and sends through the shell: Base64 and file parts.
import type { BytesPart, HeldText } from "./bridge";

// Base64 in both directions; WebKit's built-in `toBase64`/`fromBase64` where present (a
// recording is tens of kilobytes, and the string-building forms take milliseconds per call).
type Base64Bytes = Uint8Array & { toBase64?: () => string };
type Base64Ctor = typeof Uint8Array & { fromBase64?: (b64: string) => Uint8Array<ArrayBuffer> };

export function bytesToBase64(bytes: Uint8Array): string {
  const native = (bytes as Base64Bytes).toBase64;
  if (typeof native === "function") return native.call(bytes);
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x1000) {
    // apply takes any array-like; a typed array spares the copy into a plain array.
    const chunk = bytes.subarray(i, i + 0x1000) as unknown as number[];
    text += String.fromCharCode.apply(null, chunk);
  }
  return btoa(text);
}

export function base64ToBytes(b64: string): Uint8Array<ArrayBuffer> {
  const native = (Uint8Array as Base64Ctor).fromBase64;
  if (typeof native === "function") return native(b64);
  const text = atob(b64);
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
}

/** The bytes of the chunks one after another. */
export function joinBytes(chunks: Uint8Array[]): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    bytes.set(c, at);
    at += c.length;
  }
  return bytes;
}

// The content of files made from bytes the page already holds, or standing for a text the
// shell holds. The form encoding takes their content from here: WebKit reads a file's content
// back through its network process, which costs tens of milliseconds for a recording.
export const fileContent = new WeakMap<Blob, BytesPart>();

/** A file part made from these bytes; append it to a form without a file name of its own. */
export function fileFromBytes(bytes: Uint8Array<ArrayBuffer>, name: string, type: string): File {
  const file = new File([bytes], name, { type });
  fileContent.set(file, bytes);
  return file;
}

/**
 * A file part whose content is a text the shell holds, decoded from Base64: the shell puts the
 * bytes in place when the form is sent through it. (The file itself is empty.)
 */
export function fileFromHeldBase64(held: HeldText, name: string, type: string): File {
  const file = new File([], name, { type });
  fileContent.set(file, { held, as: "base64" });
  return file;
}
