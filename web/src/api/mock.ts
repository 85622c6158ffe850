// Canned answers for the page in a plain browser (no desktop shell): every method answers
// without a request; the model download advances 12 points per status request.
import type { Api, ModelStatus } from "./client";

const mockModel = "small-q8_0";
let model: ModelStatus = { phase: "none" };

function advance(): ModelStatus {
  if (model.phase === "downloading" && !model.paused) {
    const pct = Math.min(100, (model.pct ?? 0) + 12);
    model = pct >= 100 ? { phase: "testing", model: model.model } : { ...model, pct };
  } else if (model.phase === "testing") {
    model = { phase: "installed", model: model.model };
  }
  return { ...model };
}

const suggestions = { suggestions: [], model_used: "mock", llm_ms: 0 };

export const mockApi: Api = {
  health: async () => ({ status: "ok (mock)" }),
  dictate: async () => ({
    raw: "привет это тестовая диктовка",
    text: "Привет, это тестовая диктовка.",
    language: "ru",
    stt_ms: 120,
    llm_ms: 80,
    total_ms: 200,
    polished: true,
    roundtrip_ms: 240,
  }),
  command: async (req) => ({
    raw_instruction: "сделай короче",
    text: req.selection,
    language: "ru",
    stt_ms: 120,
    llm_ms: 80,
    total_ms: 200,
  }),
  polish: async (req) => ({
    text: req.raw,
    polished: false,
    provider: "mock",
    model: "mock",
    latency_ms: 0,
  }),
  suggestDictionary: async () => ({ ...suggestions, history_used: 0 }),
  predictDictionary: async () => ({ ...suggestions }),
  usageTotals: async () => null,
  backfillUsage: async () => {},
  modelStatus: async () => advance(),
  modelInstall: async (name) => {
    if (model.phase === "downloading") model = { ...model, paused: false };
    else if (model.phase !== "installed") {
      model = { phase: "downloading", model: name || mockModel, pct: 0, paused: false };
    }
    return { ...model };
  },
  modelPause: async () => {
    if (model.phase === "downloading") model = { ...model, paused: true };
    return { ...model };
  },
  modelCancel: async () => {
    model = { phase: "none" };
    return { ...model };
  },
  modelDelete: async () => {
    model = { phase: "none" };
    return { ...model };
  },
};
