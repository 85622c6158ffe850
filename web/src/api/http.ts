// The HTTP implementation of the API, the canned one of a plain browser, and the facade that
// chooses between them at first use. Every request goes through the shell's HTTP plug-in; the
// client sets no time limit of its own.
import { fetch as shellFetch, isInShell } from "@/shell";
import { useAppStore } from "@/store/app-store";
import { apiUrl, authHeaders, isCloudConfigured, postWithAuthRetry, takePrimedToken } from "./auth";
import {
  cloudPost,
  commandForm,
  cloudDictationForm,
  expectOk,
  jsonOf,
  localBackendJson,
  localDictationForm,
} from "./forms";
import { mockApi } from "./mock";
import type {
  Api,
  CommandResult,
  DictationRequest,
  DictationResult,
  DictionarySuggestions,
  ModelStatus,
  PolishResult,
  UsageTotals,
} from "./types";

async function dictateCloud(req: DictationRequest): Promise<DictationResult> {
  const started = performance.now();
  const res = await postWithAuthRetry(
    "/api/dictate",
    (auth) => ({ method: "POST", headers: auth, body: cloudDictationForm(req) }),
    "cloud",
    takePrimedToken(),
  );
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
    const res = await postWithAuthRetry("/api/command", (auth) => ({
      method: "POST",
      headers: auth,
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
    const res = await postWithAuthRetry("/api/usage/words", (auth) => ({
      method: "GET",
      headers: auth,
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
