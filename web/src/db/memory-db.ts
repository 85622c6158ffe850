import {
  historyOptionalColumns,
  maxHistoryEntries,
  trimmedOrNull,
  type DbImpl,
  type DictionaryEntry,
  type HistoryEntry,
} from "./types";

const nowSeconds = () => Math.floor(Date.now() / 1000);
const fold = (t: string) => t.toLowerCase();

/** A search pattern where "%" is any run of characters and "_" any one character. */
function likePattern(lowered: string): RegExp {
  const body = [...lowered]
    .map((c) =>
      c === "%" ? "[\\s\\S]*" : c === "_" ? "[\\s\\S]" : c.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&"),
    )
    .join("");
  return new RegExp(`^${body}$`, "u");
}

const newestFirst = (a: HistoryEntry, b: HistoryEntry) =>
  b.created_at - a.created_at || b.id - a.id;

/**
 * The database operations over lists that live as long as the page, for a plain browser:
 * nothing is stored. Terms compare by full Unicode lower-casing.
 */
export function createMemoryDb(): DbImpl {
  let dictionary: DictionaryEntry[] = [];
  let history: HistoryEntry[] = [];
  const dismissed = new Set<string>();
  let nextTermId = 1;
  let nextHistoryId = 1;

  const findTerm = (t: string) => dictionary.find((d) => fold(d.term) === fold(t));

  return {
    async listDictionary() {
      return [...dictionary]
        .sort((a, b) => {
          if (a.used_count !== b.used_count) return b.used_count - a.used_count;
          const x = fold(a.term);
          const y = fold(b.term);
          return x < y ? -1 : x > y ? 1 : 0;
        })
        .map((d) => ({ ...d }));
    },

    async addDictionaryEntry(term, opts) {
      const t = term.trim();
      if (!findTerm(t)) {
        dictionary.push({
          id: nextTermId++,
          term: t,
          replaces: trimmedOrNull(opts?.replaces),
          added_at: nowSeconds(),
          used_count: 0,
          auto_seeded: 0,
        });
      }
      dismissed.delete(fold(t));
    },

    async seedDictionary(terms) {
      let added = 0;
      for (const term of terms) {
        const t = term.trim();
        if (t === "" || dismissed.has(fold(t)) || findTerm(t)) continue;
        dictionary.push({
          id: nextTermId++,
          term: t,
          replaces: null,
          added_at: nowSeconds(),
          used_count: 0,
          auto_seeded: 1,
        });
        added += 1;
      }
      return added;
    },

    async listDismissedTerms() {
      return [...dismissed];
    },

    async updateDictionaryEntry(id, fields) {
      if (fields.term === undefined && fields.replaces === undefined) return;
      const row = dictionary.find((d) => d.id === id);
      if (!row) return;
      const term = fields.term?.trim();
      if (term !== undefined) {
        const other = findTerm(term);
        if (other && other.id !== id) throw `UNIQUE constraint failed: dictionary.term`;
        row.term = term;
      }
      if (fields.replaces !== undefined) row.replaces = trimmedOrNull(fields.replaces);
    },

    async deleteDictionaryEntry(id) {
      const row = dictionary.find((d) => d.id === id);
      if (row?.auto_seeded === 1) dismissed.add(fold(row.term));
      dictionary = dictionary.filter((d) => d.id !== id);
    },

    async bumpDictionaryUsage(terms) {
      for (const term of terms) {
        const row = findTerm(term);
        if (row) row.used_count += 1;
      }
    },

    async listHistory(opts) {
      const limit = opts?.limit ?? maxHistoryEntries;
      const s = opts?.search?.trim() ?? "";
      let rows = [...history].sort(newestFirst);
      if (s !== "") {
        const p = likePattern(`%${fold(s)}%`);
        rows = rows.filter(
          (r) => p.test(fold(r.raw)) || p.test(fold(r.polished)) || p.test(fold(r.app_name ?? "")),
        );
      }
      return rows.slice(0, Math.max(0, limit)).map((r) => ({ ...r }));
    },

    async addHistoryEntry(entry) {
      if (typeof entry.raw !== "string" || typeof entry.polished !== "string") {
        throw "NOT NULL constraint failed: history.raw or history.polished";
      }
      const row = {
        id: nextHistoryId++,
        raw: entry.raw,
        polished: entry.polished,
        created_at: nowSeconds(),
      } as HistoryEntry;
      for (const c of historyOptionalColumns)
        (row as unknown as Record<string, unknown>)[c] = entry[c] ?? null;
      history.push(row);
      history = history.sort(newestFirst).slice(0, maxHistoryEntries);
    },

    async deleteHistoryEntry(id) {
      history = history.filter((r) => r.id !== id);
    },

    async clearHistory() {
      history = [];
    },

    async nullifyHistoryAudioPaths(paths) {
      if (paths.length === 0) return 0;
      const set = new Set(paths);
      let changed = 0;
      for (const r of history) {
        if (r.audio_path !== null && set.has(r.audio_path)) {
          r.audio_path = null;
          changed += 1;
        }
      }
      return changed;
    },
  };
}

/** The in-memory database of a page opened outside the desktop shell. */
export const memoryDb: DbImpl = createMemoryDb();
