// The web interface's client of the product API server and the local recognition backend.
// Every request goes through the shell's HTTP plug-in; the client sets no time limit of its own.
import { useEffect } from "react";
import { deployment } from "@/config/deployment";
import { getFreshNorikAccessToken, logRefreshFailure, norikClient } from "@/identity/client";
import { fetch as shellFetch, invoke, isInShell, type BackendInfo } from "@/shell";
import { base64ToBytes, fileFromBytes } from "@/shell/bytes";
import { useAppStore } from "@/store/app-store";
import { classifyError, errorText } from "./errors";
import { mockApi } from "./mock";

export { mockApi };

// ---- request and answer types ----

export type ApiMode = "cloud" | "local";

export interface DictationRequest {
  /** Standard Base64 of the 16-bit little-endian mono PCM of `stop_recording`. */
  pcmBase64: string;
  language?: string;
  polish?: boolean;
  /** Dictionary terms joined by blanks. */
  prompt?: string;
  /** JSON array of objects with "term" and optional "replaces". */
  dictionary?: string;
}

export interface DictationResult {
  raw: string;
  text: string;
  language: string;
  stt_ms: number;
  total_ms: number;
  polished: boolean;
  stt_chunk_count?: number;
  llm_ms?: number;
  llm_provider?: string;
  llm_model?: string;
  /** Added by the client: from before the request was built until its answer, whole ms. */
  roundtrip_ms: number;
}

export interface CommandRequest {
  selection: string;
  pcmBase64: string;
  language?: string;
  prompt?: string;
  dictionary?: string;
}

export interface CommandResult {
  raw_instruction: string;
  text: string;
  language: string;
  stt_ms: number;
  llm_ms: number;
  total_ms: number;
}

export interface PolishRequest {
  raw: string;
  language?: string;
  dictionary?: string;
}

export interface PolishResult {
  text: string;
  polished: boolean;
  provider: string;
  model: string;
  latency_ms: number;
}

export interface DictionarySuggestion {
  candidate: string;
  occurrences: number;
  /** 0 to 1. */
  confidence: number;
}

export interface DictionarySuggestions {
  suggestions: DictionarySuggestion[];
  model_used?: string;
  llm_ms?: number;
  /** Only in the answer of "/api/dictionary/suggest". */
  history_used?: number;
}

export interface SuggestDictionaryRequest {
  term: string;
  existingReplaces: string[];
  history: { raw: string; language?: string | null }[];
}

export interface PredictDictionaryRequest {
  term: string;
  existingReplaces: string[];
}

export interface UsageTotals {
  total_words: number;
  total_dictations: number;
}

export interface UsageBackfill {
  words: number;
  dictations: number;
}

export type ModelPhase = "none" | "downloading" | "testing" | "downgrade" | "installed";

export interface ModelStatus {
  phase: ModelPhase;
  model?: string;
  pct?: number;
  size?: string | number;
  paused?: boolean;
  target?: string;
  candidate?: string;
  error?: string;
}

export interface Api {
  health(): Promise<unknown>;
  dictate(req: DictationRequest): Promise<DictationResult>;
  command(req: CommandRequest): Promise<CommandResult>;
  polish(req: PolishRequest): Promise<PolishResult>;
  suggestDictionary(req: SuggestDictionaryRequest): Promise<DictionarySuggestions>;
  predictDictionary(req: PredictDictionaryRequest): Promise<DictionarySuggestions>;
  /** Null without a request when the product API server is not configured. */
  usageTotals(): Promise<UsageTotals | null>;
  backfillUsage(req: UsageBackfill): Promise<void>;
  modelStatus(): Promise<ModelStatus>;
  /** Without a model name the backend chooses. */
  modelInstall(model?: string): Promise<ModelStatus>;
  modelPause(): Promise<ModelStatus>;
  modelCancel(): Promise<ModelStatus>;
  modelDelete(): Promise<ModelStatus>;
}

// ---- addresses and authorisation ----

/** The product API server's base URL, trimmed and without trailing "/". */
export const productApiBase = deployment.product_api_base.trim().replace(/\/+$/, "");
export const isCloudConfigured = productApiBase !== "";

export const backendDownMessage = "backend down: missing backend port";
export const signInRequiredMessage = "Norik sign-in required for remote backend";

/** The URL of a request; the local port is read from the store at each call. */
export function apiUrl(path: string, mode: ApiMode = "cloud"): string {
  if (mode === "cloud" && isCloudConfigured) return productApiBase + path;
  const port = useAppStore.getState().backendPort;
  if (!(port > 0)) throw new Error(backendDownMessage);
  return `http://127.0.0.1:${port}${path}`;
}

// A token read started ahead of a dictation's request (the pipeline starts one when its tail
// begins, so that the keychain's answer is at hand when the recording is). The next cloud
// dictation takes it for its first request, once, while it is this recent.
export const primedTokenMaxAgeMs = 2000;
let primedToken: { at: number; token: Promise<string | null> } | null = null;

/** Starts reading the access token for the next dictation (nothing in local mode). */
export function primeDictationToken(): void {
  if (!isCloudConfigured || useAppStore.getState().sttMode === "local") return;
  const token = getFreshNorikAccessToken();
  token.catch(() => {}); // a failure reaches the request that takes the read
  primedToken = { at: performance.now(), token };
}

function takePrimedToken(): Promise<string | null> | undefined {
  const primed = primedToken;
  primedToken = null;
  return primed && performance.now() - primed.at <= primedTokenMaxAgeMs ? primed.token : undefined;
}

/**
 * The Authorization header of a request: the access token (cloud; `token` is a read already
 * under way) or the backend's bearer.
 */
export async function authHeaders(
  mode: ApiMode = "cloud",
  required = false,
  token?: Promise<string | null>,
): Promise<Record<string, string>> {
  if (mode === "cloud" && isCloudConfigured) {
    const access = await (token ?? getFreshNorikAccessToken());
    if (access) return { Authorization: `Bearer ${access}` };
    if (required) throw new Error(signInRequiredMessage);
    return {};
  }
  const bearer = useAppStore.getState().bearerToken;
  return bearer ? { Authorization: `Bearer ${bearer}` } : {};
}

/** Builds one request: method, headers and body, afresh at each call. */
export type RequestBuilder = () => Promise<RequestInit>;

/**
 * One request with the repeat after a 401 from the product API server: the tokens are
 * refreshed once (a failing refresh is only logged) and the request is built and sent again.
 * Returns the last response whatever its status.
 */
export async function postWithAuthRetry(
  path: string,
  build: RequestBuilder,
  mode: ApiMode = "cloud",
): Promise<Response> {
  const url = apiUrl(path, mode);
  const first = await shellFetch(url, await build());
  if (first.status !== 401 || mode !== "cloud" || !isCloudConfigured) return first;
  try {
    await norikClient.refresh();
  } catch (e) {
    logRefreshFailure("postWithAuthRetry", e);
  }
  return shellFetch(url, await build());
}

/** The decoded bytes of a Base64 text, as a file part's content. */
export function base64ToBlob(b64: string, type: string): Blob {
  return new Blob([base64ToBytes(b64)], { type });
}

// ---- bodies and failures ----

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
async function expectOk(path: string, res: Response): Promise<void> {
  if (!res.ok) throw new Error(`${path}: ${res.status} ${await bodyText(res)}`);
}

async function jsonOf<T>(path: string, res: Response): Promise<T> {
  await expectOk(path, res);
  return (await res.json()) as T;
}

const cloudPost = (path: string, value: object) =>
  postWithAuthRetry(path, async () => {
    const { headers, body } = jsonBody(value);
    return { method: "POST", headers: { ...(await authHeaders("cloud", true)), ...headers }, body };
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

// ---- the HTTP implementation ----

async function dictateCloud(req: DictationRequest): Promise<DictationResult> {
  const started = performance.now();
  const res = await postWithAuthRetry("/api/dictate", async () => ({
    method: "POST",
    headers: await authHeaders("cloud", true, takePrimedToken()),
    body: cloudDictationForm(req),
  }));
  const roundtrip_ms = Math.round(performance.now() - started);
  const answer = await jsonOf<Omit<DictationResult, "roundtrip_ms">>("/api/dictate", res);
  return { ...answer, roundtrip_ms };
}

async function dictateLocal(req: DictationRequest): Promise<DictationResult> {
  const started = performance.now();
  const url = apiUrl("/api/dictate", "local");
  const res = await shellFetch(url, {
    method: "POST",
    headers: await authHeaders("local"),
    body: localDictationForm(req),
  });
  const roundtrip_ms = Math.round(performance.now() - started);
  const answer = await jsonOf<Omit<DictationResult, "roundtrip_ms">>("/api/dictate", res);
  const result: DictationResult = { ...answer, roundtrip_ms };
  if (req.polish !== true) return result;
  try {
    const p = await httpApi.polish({
      raw: result.raw,
      language: result.language,
      dictionary: req.dictionary,
    });
    return {
      ...result,
      text: p.text,
      polished: p.polished,
      llm_provider: p.provider,
      llm_model: p.model,
      llm_ms: p.latency_ms,
      total_ms: (answer.total_ms ?? 0) + p.latency_ms,
    };
  } catch (e) {
    console.warn("local polish hybrid failed, using raw text:", e);
    return result;
  }
}

const localModel = (path: string, method: string, body?: object) =>
  localBackendJson<ModelStatus>(path, method, body);

export const httpApi: Api = {
  async health() {
    const res = await shellFetch(apiUrl("/healthz", "cloud"), { method: "GET" });
    if (!res.ok) throw new Error(`/healthz: ${res.status} ${res.statusText}`);
    return res.json();
  },

  dictate: (req) =>
    useAppStore.getState().sttMode === "local" ? dictateLocal(req) : dictateCloud(req),

  async command(req) {
    const res = await postWithAuthRetry("/api/command", async () => ({
      method: "POST",
      headers: await authHeaders("cloud", true),
      body: commandForm(req),
    }));
    return jsonOf<CommandResult>("/api/command", res);
  },

  async polish(req) {
    const res = await cloudPost("/api/polish", {
      raw: req.raw,
      language: req.language ?? "",
      dictionary: req.dictionary ?? "",
    });
    return jsonOf<PolishResult>("/api/polish", res);
  },

  async suggestDictionary(req) {
    const res = await cloudPost("/api/dictionary/suggest", {
      term: req.term,
      existing_replaces: req.existingReplaces,
      history: req.history.map((h) => ({ raw: h.raw, language: h.language ?? "" })),
    });
    return jsonOf<DictionarySuggestions>("/api/dictionary/suggest", res);
  },

  async predictDictionary(req) {
    const res = await cloudPost("/api/dictionary/predict", {
      term: req.term,
      existing_replaces: req.existingReplaces,
    });
    return jsonOf<DictionarySuggestions>("/api/dictionary/predict", res);
  },

  async usageTotals() {
    if (!isCloudConfigured) return null;
    const res = await postWithAuthRetry("/api/usage/words", async () => ({
      method: "GET",
      headers: await authHeaders("cloud", true),
    }));
    if (!res.ok) throw new Error(`/api/usage/words: ${res.status}`);
    return (await res.json()) as UsageTotals;
  },

  async backfillUsage(req) {
    if (!isCloudConfigured) return;
    const res = await cloudPost("/api/usage/words/backfill", {
      words: req.words,
      dictations: req.dictations,
    });
    await expectOk("/api/usage/words/backfill", res);
  },

  modelStatus: () => localModel("/api/model/status", "GET"),
  modelInstall: (model) => localModel("/api/model/install", "POST", { model: model ?? "" }),
  modelPause: () => localModel("/api/model/pause", "POST"),
  modelCancel: () => localModel("/api/model/cancel", "POST"),
  modelDelete: () => localModel("/api/model", "DELETE"),
};

// ---- implementation choice and facade ----

const mockWanted = () => !isInShell() && import.meta.env.VITE_TALVO_MOCK_API !== "false";

/** Whether the canned answers serve the page: a plain browser, unless the build turns it off. */
export const useMockApi = mockWanted;

let chosen: Api | null = null;

/** The implementation chosen at first use and kept: HTTP inside the desktop shell. */
export function activeApi(): Api {
  chosen ??= mockWanted() ? mockApi : httpApi;
  return chosen;
}

export const api: Api = {
  health: () => activeApi().health(),
  dictate: (req) => activeApi().dictate(req),
  command: (req) => activeApi().command(req),
  polish: (req) => activeApi().polish(req),
  suggestDictionary: (req) => activeApi().suggestDictionary(req),
  predictDictionary: (req) => activeApi().predictDictionary(req),
  usageTotals: () => activeApi().usageTotals(),
  backfillUsage: (req) => activeApi().backfillUsage(req),
  modelStatus: () => activeApi().modelStatus(),
  modelInstall: (model) => activeApi().modelInstall(model),
  modelPause: () => activeApi().modelPause(),
  modelCancel: () => activeApi().modelCancel(),
  modelDelete: () => activeApi().modelDelete(),
};

// ---- retry policy ----

/** The waits before the second and the third attempt of a dictation. */
export const retryDelaysMs = [400, 900] as const;

/** No network, or a 502, 503 or 504 of the server. */
export function isRetryableError(e: unknown): boolean {
  const message = errorText(e);
  const { kind } = classifyError(message);
  return kind === "no_network" || (kind === "server_error" && /\b50[234]\b/.test(message));
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** At most three attempts of `api.dictate`; each attempt chooses cloud or local anew. */
export async function dictateWithRetry(req: DictationRequest): Promise<DictationResult> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await api.dictate(req);
    } catch (e) {
      if (attempt >= retryDelaysMs.length || !isRetryableError(e)) throw e;
      await wait(retryDelaysMs[attempt]);
    }
  }
}

// ---- the local backend's address ----

/** Part of the health query's key. */
export function backendKey(port: number): string {
  return isCloudConfigured ? productApiBase : `local:${port}`;
}

/** The About screen's backend row. */
export function backendLabel(port: number): string {
  if (isCloudConfigured) return productApiBase;
  return port === 0 ? "-" : `127.0.0.1:${port}`;
}

let handoff: Promise<BackendInfo | null> | null = null;
let settle: () => void = () => {};
const settled = new Promise<void>((resolve) => (settle = resolve));

/** Resolves once the hand-off has stored a port, found none, or failed. */
export function backendHandoffSettled(): Promise<void> {
  return settled;
}

/**
 * Asks the core once per run for the local backend's port and token and keeps them when a
 * port is known. A remount while the question is open shares it.
 */
export function useBackendHandoff(): void {
  useEffect(() => {
    if (!isInShell()) {
      settle();
      return;
    }
    let mounted = true;
    handoff ??= invoke("backend_info").catch((e) => {
      console.warn("backend_info handoff failed:", e);
      return null;
    });
    void handoff.then((info) => {
      if (mounted && info && info.port > 0) {
        useAppStore.getState().setBackend(info.port, info.bearer_token);
      }
      if (mounted) settle();
    });
    return () => {
      mounted = false;
    };
  }, []);
}
