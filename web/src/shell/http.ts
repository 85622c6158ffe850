import { invoke } from "./core";

// HTTP requests made by the native HTTP plug-in (its URL scope is part of the main window's
// permission set), returned as a standard `Response`.

interface FetchSendAnswer {
  status: number;
  statusText: string;
  headers: [string, string][];
  url: string;
  rid: number;
}

function bytesToBase64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

function base64ToBytes(b64: string): Uint8Array<ArrayBuffer> {
  const text = atob(b64);
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
}

// Statuses whose responses carry no body; `new Response` refuses one for them.
const NULL_BODY_STATUS = new Set([204, 205, 304]);

function abortError(): DOMException {
  return new DOMException("The request was aborted", "AbortError");
}

// Names and file names inside a part's header: line breaks and quotes escaped as browsers do.
const headerText = (v: string) =>
  v.replace(/\n/g, "%0A").replace(/\r/g, "%0D").replace(/"/g, "%22");

/**
 * Encodes a form as multipart/form-data. The web view cannot read a form holding files through
 * `Request` ("Unable to read form data blob"), so the parts are written out here, each file
 * read on its own. Text values are sent byte for byte as UTF-8.
 */
export async function encodeMultipart(
  form: FormData,
  boundary = `----TalvoFormBoundary${crypto.randomUUID().replace(/-/g, "")}`,
): Promise<{ bytes: Uint8Array<ArrayBuffer>; contentType: string }> {
  const utf8 = new TextEncoder();
  const chunks: Uint8Array[] = [];
  for (const [name, value] of form.entries()) {
    let head = `--${boundary}\r\nContent-Disposition: form-data; name="${headerText(name)}"`;
    if (typeof value === "string") {
      chunks.push(utf8.encode(`${head}\r\n\r\n${value}\r\n`));
    } else {
      head += `; filename="${headerText(value.name)}"\r\n`;
      head += `Content-Type: ${value.type || "application/octet-stream"}\r\n\r\n`;
      chunks.push(
        utf8.encode(head),
        new Uint8Array(await value.arrayBuffer()),
        utf8.encode("\r\n"),
      );
    }
  }
  chunks.push(utf8.encode(`--${boundary}--\r\n`));
  const bytes = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    bytes.set(c, at);
    at += c.length;
  }
  return { bytes, contentType: `multipart/form-data; boundary=${boundary}` };
}

export async function fetch(input: string | URL | Request, init?: RequestInit): Promise<Response> {
  if (init?.body instanceof FormData) {
    const { bytes, contentType } = await encodeMultipart(init.body);
    const headers = new Headers(init.headers);
    headers.set("Content-Type", contentType);
    init = { ...init, body: bytes, headers };
  }
  const request = new Request(input, init);
  const signal = init?.signal ?? null;
  if (signal?.aborted) throw abortError();

  const body = request.body ? new Uint8Array(await request.arrayBuffer()) : null;
  const headers: [string, string][] = [];
  request.headers.forEach((value, name) => headers.push([name, value]));

  const rid = await invoke<number>("plugin:http|fetch", {
    clientConfig: {
      method: request.method,
      url: request.url,
      headers,
      data: body && body.length > 0 ? bytesToBase64(body) : null,
    },
  });

  let bodyRid: number | null = null;
  const onAbort = () => {
    if (bodyRid !== null) void invoke("plugin:http|fetch_cancel_body", { rid: bodyRid });
    else void invoke("plugin:http|fetch_cancel", { rid });
  };
  signal?.addEventListener("abort", onAbort, { once: true });
  try {
    const answer = await invoke<FetchSendAnswer>("plugin:http|fetch_send", { rid });
    bodyRid = answer.rid;
    if (signal?.aborted) throw abortError();
    const data = await invoke<string>("plugin:http|fetch_read_body", { rid: answer.rid });
    if (signal?.aborted) throw abortError();
    const bytes = base64ToBytes(data);
    const response = new Response(NULL_BODY_STATUS.has(answer.status) ? null : bytes, {
      status: answer.status,
      statusText: answer.statusText,
      headers: answer.headers,
    });
    Object.defineProperty(response, "url", { value: answer.url });
    return response;
  } finally {
    signal?.removeEventListener("abort", onAbort);
  }
}
