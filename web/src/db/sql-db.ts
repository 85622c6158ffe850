import { loadSql } from "@/shell/lazy";
import {
  historyOptionalColumns,
  maxHistoryEntries,
  trimmedOrNull,
  type DbImpl,
  type DictionaryEntry,
  type HistoryEntry,
} from "./types";

/** The database file, opened (and migrated) by the SQL plug-in. */
export const connectionString = "sqlite:talvo.db";

/** What the SQL operations need of an open database. */
export interface SqlHandle {
  select<T>(query: string, values?: unknown[]): Promise<T>;
  execute(query: string, values?: unknown[]): Promise<{ rowsAffected?: number }>;
}

const historyColumns =
  "id, raw, polished, language, app_bundle_id, app_name, duration_ms, stt_ms, llm_ms, total_ms, finalize_ms, roundtrip_ms, network_ms, paste_ms, e2e_ms, audio_path, created_at";

/** Placeholders per statement when clearing audio paths. */
export const audioPathSlice = 200;

/**
 * The operations over one open database: one statement per plug-in call, each on its own,
 * outside any transaction. A failing statement rejects with the plug-in's error text and
 * stops the operation there.
 */
export function sqlDbOver(h: SqlHandle): DbImpl {
  return {
    listDictionary: () =>
      h.select<DictionaryEntry[]>(
        "SELECT id, term, replaces, added_at, used_count, auto_seeded FROM dictionary ORDER BY used_count DESC, term ASC",
      ),

    async addDictionaryEntry(term, opts) {
      const t = term.trim();
      await h.execute(
        "INSERT INTO dictionary (term, replaces) VALUES ($1, $2) ON CONFLICT(term) DO NOTHING",
        [t, trimmedOrNull(opts?.replaces)],
      );
      await h.execute("DELETE FROM dictionary_dismissed WHERE term = $1", [t]);
    },

    async seedDictionary(terms) {
      let added = 0;
      for (const term of terms) {
        const t = term.trim();
        if (t === "") continue;
        const r = await h.execute(
          "INSERT INTO dictionary (term, auto_seeded) SELECT $1, 1 WHERE NOT EXISTS (SELECT 1 FROM dictionary_dismissed WHERE term = $1) ON CONFLICT(term) DO NOTHING",
          [t],
        );
        added += r?.rowsAffected ?? 0;
      }
      return added;
    },

    async listDismissedTerms() {
      const rows = await h.select<{ term: string }[]>("SELECT term FROM dictionary_dismissed");
      return rows.map((r) => r.term);
    },

    async updateDictionaryEntry(id, fields) {
      const sets: string[] = [];
      const values: unknown[] = [];
      if (fields.term !== undefined) {
        values.push(fields.term.trim());
        sets.push(`term = $${values.length}`);
      }
      if (fields.replaces !== undefined) {
        values.push(fields.replaces === null ? null : trimmedOrNull(fields.replaces));
        sets.push(`replaces = $${values.length}`);
      }
      if (sets.length === 0) return;
      values.push(id);
      await h.execute(
        `UPDATE dictionary SET ${sets.join(", ")} WHERE id = $${values.length}`,
        values,
      );
    },

    async deleteDictionaryEntry(id) {
      // The tombstone first, and only for a seeded row, so seeding never brings it back.
      await h.execute(
        "INSERT INTO dictionary_dismissed (term) SELECT term FROM dictionary WHERE id = $1 AND auto_seeded = 1 ON CONFLICT(term) DO NOTHING",
        [id],
      );
      await h.execute("DELETE FROM dictionary WHERE id = $1", [id]);
    },

    async bumpDictionaryUsage(terms) {
      for (const term of terms) {
        await h.execute("UPDATE dictionary SET used_count = used_count + 1 WHERE term = $1", [
          term,
        ]);
      }
    },

    listHistory(opts) {
      const limit = opts?.limit ?? maxHistoryEntries;
      const s = opts?.search?.trim() ?? "";
      if (s === "") {
        return h.select<HistoryEntry[]>(
          `SELECT ${historyColumns} FROM history ORDER BY created_at DESC LIMIT $1`,
          [limit],
        );
      }
      // "%" and "_" in the search stay wildcards; lower() folds every script (the plug-in's).
      return h.select<HistoryEntry[]>(
        `SELECT ${historyColumns} FROM history WHERE lower(raw) LIKE $1 OR lower(polished) LIKE $1 OR lower(COALESCE(app_name, '')) LIKE $1 ORDER BY created_at DESC LIMIT $2`,
        [`%${s.toLowerCase()}%`, limit],
      );
    },

    async addHistoryEntry(entry) {
      await h.execute(
        "INSERT INTO history (raw, polished, language, app_bundle_id, app_name, duration_ms, stt_ms, llm_ms, total_ms, finalize_ms, roundtrip_ms, network_ms, paste_ms, e2e_ms, audio_path) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)",
        [entry.raw, entry.polished, ...historyOptionalColumns.map((c) => entry[c] ?? null)],
      );
      await h.execute(
        "DELETE FROM history WHERE id NOT IN ( SELECT id FROM history ORDER BY created_at DESC LIMIT $1 )",
        [maxHistoryEntries],
      );
    },

    async deleteHistoryEntry(id) {
      await h.execute("DELETE FROM history WHERE id = $1", [id]);
    },

    async clearHistory() {
      await h.execute("DELETE FROM history");
    },

    async nullifyHistoryAudioPaths(paths) {
      let changed = 0;
      for (let i = 0; i < paths.length; i += audioPathSlice) {
        const slice = paths.slice(i, i + audioPathSlice);
        const placeholders = slice.map((_, k) => `$${k + 1}`).join(", ");
        const r = await h.execute(
          `UPDATE history SET audio_path = NULL WHERE audio_path IN (${placeholders})`,
          slice,
        );
        changed += r?.rowsAffected ?? 0;
      }
      return changed;
    },
  };
}

let opened: Promise<DbImpl> | null = null;

/**
 * The SQL implementation over "sqlite:talvo.db", opened on first use and kept for the page's
 * life. A failed open keeps nothing, so the next call tries again.
 */
export function openSqlDb(): Promise<DbImpl> {
  if (!opened) {
    const attempt = (async () => {
      const { Database } = await loadSql();
      return sqlDbOver(await Database.load(connectionString));
    })();
    opened = attempt;
    attempt.catch(() => {
      if (opened === attempt) opened = null;
    });
  }
  return opened;
}

/** Forgets the open database (tests only). */
export function resetSqlDbForTests(): void {
  opened = null;
}
