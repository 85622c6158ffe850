// Request bodies (JSON and the multipart forms of dictation and Command Mode) and the reading
// of answers and failures.
import { fetch as shellFetch } from "@/shell";
import { base64ToBytes, fileFromBytes } from "@/shell/bytes";
import { apiUrl, authHeaders, postWithAuthRetry } from "./auth";
import type { CommandRequest, DictationRequest } from "./types";

/** The decoded bytes of a Base64 text, as a file part's content. */
export function base64ToBlob(b64: string, type: string): Blob {
  return new Blob([base64ToBytes(b64)], { type });
}

const jsonBody = (value: object) => ({
  headers: { "Content-Type": "application/json" },
  body: JSON.stringify(value),
});

function audioForm(pcmBase64: string): FormData {
  const form = new FormData();
  // The file keeps its bytes at hand for the shell's form encoding (no read-back of the file).
  form.append(
    "audio",
    fileFromBytes(base64ToBytes(pcmBase64), "audio.pcm", "application/octet-stream"),
  );
  return form;
}

function appendIfText(form: FormData, name: string, value: string | undefined): void {
  if (typeof value === "string" && value !== "") form.append(name, value);
}

/** The dictation form of the product API server. */
export function cloudDictationForm(req: DictationRequest): FormData {
  const form = audioForm(req.pcmBase64);
  appendIfText(form, "language", req.language);
  if (typeof req.polish === "boolean") form.append("polish", String(req.polish));
  appendIfText(form, "prompt", req.prompt);
  appendIfText(form, "dictionary", req.dictionary);
  return form;
}

/** The dictation form of the local backend: recognition there, never polishing there. */
export function localDictationForm(req: DictationRequest): FormData {
  const form = audioForm(req.pcmBase64);
  form.append("stt", "local");
  form.append("polish", "false");
  appendIfText(form, "language", req.language);
  appendIfText(form, "prompt", req.prompt);
  appendIfText(form, "dictionary", req.dictionary);
  return form;
}

export function commandForm(req: CommandRequest): FormData {
  const form = audioForm(req.pcmBase64);
  form.append("selection", req.selection);
  appendIfText(form, "language", req.language);
  appendIfText(form, "prompt", req.prompt);
  appendIfText(form, "dictionary", req.dictionary);
  return form;
}

const bodyText = (res: Response) => res.text().catch(() => "");

/** Fails with "<path>: <status> <body>" unless the status is 2xx. */
export async function expectOk(path: string, res: Response): Promise<void> {
  if (!res.ok) throw new Error(`${path}: ${res.status} ${await bodyText(res)}`);
}

export async function jsonOf<T>(path: string, res: Response): Promise<T> {
  await expectOk(path, res);
  return (await res.json()) as T;
}

export const cloudPost = (path: string, value: object) =>
  postWithAuthRetry(path, (auth) => {
    const { headers, body } = jsonBody(value);
    return { method: "POST", headers: { ...auth, ...headers }, body };
  });

/** A model operation of the local backend: its JSON answer, or "<path>: <status> <body>". */
export async function localBackendJson<T>(path: string, method: string, body?: object): Promise<T> {
  const url = apiUrl(path, "local");
  const auth = await authHeaders("local");
  const init: RequestInit =
    body === undefined
      ? { method, headers: auth }
      : { method, headers: { ...auth, ...jsonBody(body).headers }, body: JSON.stringify(body) };
  return jsonOf<T>(path, await shellFetch(url, init));
}
