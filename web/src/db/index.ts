import { isInShell } from "@/shell/bridge";
import { createMemoryDb, memoryDb } from "./memory-db";
import { openSqlDb } from "./sql-db";
import type { DbImpl } from "./types";

export {
  maxHistoryEntries,
  type DbImpl,
  type DictionaryEntry,
  type DictionaryEntryFields,
  type HistoryEntry,
  type ListHistoryOptions,
  type NewHistoryEntry,
} from "./types";
export { createMemoryDb, memoryDb, openSqlDb };

/** The SQL database inside the desktop shell, the in-memory one in a plain browser. */
export function getDb(): Promise<DbImpl> {
  return isInShell() ? openSqlDb() : Promise.resolve(memoryDb);
}

/**
 * The web interface's only way into the database. Each operation resolves the implementation
 * afresh and forwards its arguments.
 */
export const db: DbImpl = {
  listDictionary: async () => (await getDb()).listDictionary(),
  addDictionaryEntry: async (term, opts) => (await getDb()).addDictionaryEntry(term, opts),
  seedDictionary: async (terms) => (await getDb()).seedDictionary(terms),
  listDismissedTerms: async () => (await getDb()).listDismissedTerms(),
  updateDictionaryEntry: async (id, fields) => (await getDb()).updateDictionaryEntry(id, fields),
  deleteDictionaryEntry: async (id) => (await getDb()).deleteDictionaryEntry(id),
  bumpDictionaryUsage: async (terms) => (await getDb()).bumpDictionaryUsage(terms),
  listHistory: async (opts) => (await getDb()).listHistory(opts),
  addHistoryEntry: async (entry) => (await getDb()).addHistoryEntry(entry),
  deleteHistoryEntry: async (id) => (await getDb()).deleteHistoryEntry(id),
  clearHistory: async () => (await getDb()).clearHistory(),
  nullifyHistoryAudioPaths: async (paths) => (await getDb()).nullifyHistoryAudioPaths(paths),
};
