// @vitest-environment node
// Node's own FormData and Request serialise a form the standard way: the page's encoder must
// give the same bytes (the boundaries aside).
import { describe, expect, it } from "vitest";
import { fileFromBytes } from "./bytes";
import { encodeFormData } from "./http";

async function standardBytes(form: FormData): Promise<{ bytes: Uint8Array; boundary: string }> {
  const request = new Request("http://127.0.0.1/", { method: "POST", body: form });
  const boundary = /boundary=(.+)$/.exec(request.headers.get("content-type")!)![1];
  return { bytes: new Uint8Array(await request.arrayBuffer()), boundary };
}

// The bytes as text with the boundary replaced by a fixed mark (bytes above 0x7f stay apart).
const withMark = (bytes: Uint8Array, boundary: string) =>
  Buffer.from(bytes).toString("latin1").split(boundary).join("<boundary>");

describe("encodeFormData", () => {
  it.each([
    ["LF", "a\nb"],
    ["CR", "a\rb"],
    ["LFCR", "a\n\rb"],
    ["CRLF", "a\r\nb"],
    ["CR CR LF LF", "\r\r\n\n"],
    ["a quote and Cyrillic", 'сло"во\n'],
    ["nothing special", "plain"],
  ])("breaks %s in names and values as the standard encoder does", async (_, text) => {
    const form = new FormData();
    form.append(text, text);
    form.append("plain", text);
    form.append(text, "plain");
    // A file part's name is escaped only; its content goes as it is.
    form.append(
      text,
      fileFromBytes(new TextEncoder().encode(text), `${text}.pcm`, "application/octet-stream"),
    );
    const ours = await encodeFormData(form);
    const ourBoundary = /boundary=(.+)$/.exec(ours.contentType)![1];
    const standard = await standardBytes(form);
    expect(withMark(ours.bytes, ourBoundary)).toBe(withMark(standard.bytes, standard.boundary));
  });
});
