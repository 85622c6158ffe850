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

export async function fetch(input: string | URL | Request, init?: RequestInit): Promise<Response> {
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
