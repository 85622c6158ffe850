import { base64ToBytes, bytesToBase64, heldBytes } from "./bytes";
import { INLINE_BYTES_LIMIT, invoke, invokeWithBytes } from "./core";

// HTTP requests made by the native HTTP plug-in (its URL scope is part of the main window's
// permission set), returned as a standard `Response`.

interface FetchSendAnswer {
  status: number;
  statusText: string;
  headers: [string, string][];
  url: string;
  rid: number;
}

// Statuses whose responses carry no body; `new Response` refuses one for them.
const NULL_BODY_STATUS = new Set([204, 205, 304]);

function abortError(): DOMException {
  return new DOMException("The request was aborted", "AbortError");
}

// A part's name or file name inside its quotes, escaped as browsers do.
const quoted = (s: string) => s.replace(/"/g, "%22").replace(/\r/g, "%0D").replace(/\n/g, "%0A");

// Every line break of a name or a text value as CRLF (a bare CR or LF becomes one), as the
// standard form-data serialisation does; file names and file contents are left as they are.
const crlf = (s: string) => s.replace(/\r(?!\n)|(?<!\r)\n/g, "\r\n");

/**
 * The multipart/form-data encoding of a form, parts in their order; file parts carry their
 * file name and type, text parts no content type. WebKit cannot read back the body of a
 * `Request` made from a form holding a file, so the page encodes it itself.
 */
export async function encodeFormData(
  form: FormData,
): Promise<{ bytes: Uint8Array<ArrayBuffer>; contentType: string }> {
  const boundary = `----TalvoFormBoundary${crypto.randomUUID().replace(/-/g, "")}`;
  const enc = new TextEncoder();
  const chunks: Uint8Array[] = [];
  for (const [name, value] of form.entries()) {
    let head = `--${boundary}\r\nContent-Disposition: form-data; name="${quoted(crlf(name))}"`;
    if (typeof value === "string") {
      chunks.push(enc.encode(`${head}\r\n\r\n`), enc.encode(crlf(value)));
    } else {
      head += `; filename="${quoted(value.name)}"\r\n`;
      head += `Content-Type: ${value.type || "application/octet-stream"}\r\n\r\n`;
      chunks.push(
        enc.encode(head),
        heldBytes.get(value) ?? new Uint8Array(await value.arrayBuffer()),
      );
    }
    chunks.push(enc.encode("\r\n"));
  }
  chunks.push(enc.encode(`--${boundary}--\r\n`));
  const bytes = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    bytes.set(c, at);
    at += c.length;
  }
  return { bytes, contentType: `multipart/form-data; boundary=${boundary}` };
}

export async function fetch(input: string | URL | Request, init?: RequestInit): Promise<Response> {
  const form = init?.body instanceof FormData ? init.body : null;
  const request = new Request(input, form ? { ...init, body: null } : init);
  const signal = init?.signal ?? null;
  if (signal?.aborted) throw abortError();

  let body: Uint8Array | null = null;
  if (form) {
    const encoded = await encodeFormData(form);
    body = encoded.bytes;
    if (!request.headers.has("content-type"))
      request.headers.set("content-type", encoded.contentType);
  } else if (request.body) {
    body = new Uint8Array(await request.arrayBuffer());
  }
  const headers: [string, string][] = [];
  request.headers.forEach((value, name) => headers.push([name, value]));

  // A large body (a recording) goes as bytes, a small one as Base64 in the arguments.
  const clientConfig = { method: request.method, url: request.url, headers, data: null };
  const rid =
    body && body.length > INLINE_BYTES_LIMIT
      ? await invokeWithBytes<number>("plugin:http|fetch", { clientConfig }, body)
      : await invoke<number>("plugin:http|fetch", {
          clientConfig: {
            ...clientConfig,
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
    // The body keeps the request's rid, so its read is asked for together with the send (it
    // waits in the shell for the transfer): one round trip less. A failed send fails it too.
    const sending = invoke<FetchSendAnswer>("plugin:http|fetch_send", { rid });
    const reading = invoke<string>("plugin:http|fetch_read_body", { rid });
    reading.catch(() => {});
    const answer = await sending;
    bodyRid = answer.rid;
    if (signal?.aborted) throw abortError();
    const data = await reading;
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
