import type { BytesPart } from "./bridge";
import { base64ToBytes, bytesToBase64, fileContent, joinBytes } from "./bytes";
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
 * `Request` made from a form holding a file, so the page encodes it itself. A file standing
 * for a text the shell holds stays a held part: the shell puts its bytes in place.
 */
export async function encodeFormParts(
  form: FormData,
): Promise<{ parts: BytesPart[]; contentType: string }> {
  const boundary = `----TalvoFormBoundary${crypto.randomUUID().replace(/-/g, "")}`;
  const enc = new TextEncoder();
  const parts: BytesPart[] = [];
  let run: Uint8Array[] = [];
  const flush = () => {
    if (run.length) parts.push(joinBytes(run));
    run = [];
  };
  for (const [name, value] of form.entries()) {
    let head = `--${boundary}\r\nContent-Disposition: form-data; name="${quoted(crlf(name))}"`;
    if (typeof value === "string") {
      run.push(enc.encode(`${head}\r\n\r\n`), enc.encode(crlf(value)));
    } else {
      head += `; filename="${quoted(value.name)}"\r\n`;
      head += `Content-Type: ${value.type || "application/octet-stream"}\r\n\r\n`;
      run.push(enc.encode(head));
      const content = fileContent.get(value) ?? new Uint8Array(await value.arrayBuffer());
      if (content instanceof Uint8Array) {
        run.push(content);
      } else {
        flush();
        parts.push(content);
      }
    }
    run.push(enc.encode("\r\n"));
  }
  run.push(enc.encode(`--${boundary}--\r\n`));
  flush();
  return { parts, contentType: `multipart/form-data; boundary=${boundary}` };
}

/** The encoding of a form whose files all have their bytes in the page. */
export async function encodeFormData(
  form: FormData,
): Promise<{ bytes: Uint8Array<ArrayBuffer>; contentType: string }> {
  const { parts, contentType } = await encodeFormParts(form);
  const bytes = parts.filter((p) => p instanceof Uint8Array);
  if (bytes.length !== parts.length) throw new Error("the form holds a text the shell holds");
  return { bytes: joinBytes(bytes), contentType };
}

export async function fetch(input: string | URL | Request, init?: RequestInit): Promise<Response> {
  const form = init?.body instanceof FormData ? init.body : null;
  const request = new Request(input, form ? { ...init, body: null } : init);
  const signal = init?.signal ?? null;
  if (signal?.aborted) throw abortError();

  let body: BytesPart[] = [];
  if (form) {
    const encoded = await encodeFormParts(form);
    body = encoded.parts;
    if (!request.headers.has("content-type"))
      request.headers.set("content-type", encoded.contentType);
  } else if (request.body) {
    body = [new Uint8Array(await request.arrayBuffer())];
  }
  const headers: [string, string][] = [];
  request.headers.forEach((value, name) => headers.push([name, value]));

  // A body of the page's bytes up to 32 KiB goes as Base64 in the arguments; a larger one (a
  // recording), or one naming a text the shell holds, as the call's bytes.
  const clientConfig = { method: request.method, url: request.url, headers, data: null };
  const [first] = body;
  const inline =
    body.length === 0 ||
    (body.length === 1 && first instanceof Uint8Array && first.length <= INLINE_BYTES_LIMIT);
  const rid = inline
    ? await invoke<number>("plugin:http|fetch", {
        clientConfig: {
          ...clientConfig,
          data: first instanceof Uint8Array && first.length > 0 ? bytesToBase64(first) : null,
        },
      })
    : await invokeWithBytes<number>("plugin:http|fetch", { clientConfig }, body);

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
