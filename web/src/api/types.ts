// The product API server's and the local backend's requests and answers.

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
