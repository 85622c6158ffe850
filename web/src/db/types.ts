/** One row of the `history` table: one completed dictation. */
export interface HistoryEntry {
  id: number;
  raw: string;
  polished: string;
  language: string | null;
  app_bundle_id: string | null;
  app_name: string | null;
  duration_ms: number | null;
  stt_ms: number | null;
  llm_ms: number | null;
  total_ms: number | null;
  finalize_ms: number | null;
  roundtrip_ms: number | null;
  network_ms: number | null;
  paste_ms: number | null;
  e2e_ms: number | null;
  audio_path: string | null;
  /** Unix seconds, set by the database at insert. */
  created_at: number;
}

/** A history row to be written: the optional fields may be absent and are then stored as NULL. */
export type NewHistoryEntry = Pick<HistoryEntry, "raw" | "polished"> &
  Partial<Omit<HistoryEntry, "id" | "created_at" | "raw" | "polished">>;

/** The optional history columns, in the order the insert binds them after `raw` and `polished`. */
export const historyOptionalColumns = [
  "language",
  "app_bundle_id",
  "app_name",
  "duration_ms",
  "stt_ms",
  "llm_ms",
  "total_ms",
  "finalize_ms",
  "roundtrip_ms",
  "network_ms",
  "paste_ms",
  "e2e_ms",
  "audio_path",
] as const satisfies readonly (keyof NewHistoryEntry)[];

/** One row of the `dictionary` table as it is read. */
export interface DictionaryEntry {
  id: number;
  term: string;
  /** Usual misrecognitions of the term, separated by commas. */
  replaces: string | null;
  /** Unix seconds. */
  added_at: number;
  used_count: number;
  /** 1 for a term added by seeding, else 0. */
  auto_seeded: number;
}

export interface DictionaryEntryFields {
  term?: string;
  replaces?: string | null;
}

export interface ListHistoryOptions {
  limit?: number;
  search?: string;
}

/** History rows kept, and the default number of rows a history read gives. */
export const maxHistoryEntries = 500;

/** The operations of the database, over the SQL plug-in or in memory. */
export interface DbImpl {
  listDictionary(): Promise<DictionaryEntry[]>;
  addDictionaryEntry(term: string, opts?: { replaces?: string }): Promise<void>;
  /** Gives the number of terms added. */
  seedDictionary(terms: readonly string[]): Promise<number>;
  listDismissedTerms(): Promise<string[]>;
  updateDictionaryEntry(id: number, fields: DictionaryEntryFields): Promise<void>;
  deleteDictionaryEntry(id: number): Promise<void>;
  bumpDictionaryUsage(terms: readonly string[]): Promise<void>;
  listHistory(opts?: ListHistoryOptions): Promise<HistoryEntry[]>;
  addHistoryEntry(entry: NewHistoryEntry): Promise<void>;
  deleteHistoryEntry(id: number): Promise<void>;
  clearHistory(): Promise<void>;
  /** Gives the number of rows changed. */
  nullifyHistoryAudioPaths(paths: readonly string[]): Promise<number>;
}

/** A trimmed text, or null when absent or empty after trimming. */
export function trimmedOrNull(text: string | null | undefined): string | null {
  const t = text?.trim() ?? "";
  return t === "" ? null : t;
}
