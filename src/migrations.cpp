/*
 * Holds the SQL text of each schema step and hands the steps out as one ordered list of forward
 * migrations, which start-up passes to the SQL plug-in. Later steps build on earlier ones: 4 drops
 * tables that 2 creates, 5 adds columns to the table from 3, and 6 extends the dictionary from 2.
 * After the last step the schema holds _bootstrap, dictionary, history and dictionary_dismissed.
 */
#include "src/migrations.h"

namespace migrations {

// Shipped migration texts are frozen, down to comments and white space: the database records a
// digest of each applied text and refuses to start when it differs. A schema change is always a
// new migration with the next version.
namespace {

// IF NOT EXISTS and DO NOTHING let this text meet a database that already has the table or the
// row; a stored value is not overwritten.
constexpr const char* kInitBootstrap =
    R"sql(-- Marks the database as initialised; nothing reads this table.
CREATE TABLE IF NOT EXISTS _bootstrap (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

INSERT INTO _bootstrap (key, value) VALUES ('schema_version', 'talvo.v0')
  ON CONFLICT(key) DO NOTHING;
)sql";

// NOCASE belongs to the term column, so its UNIQUE index uses it: "Alpha" and "alpha" clash.
// SQLite folds ASCII letters only. A style whose name already exists keeps its own prompt, and
// unixepoch() stores whole seconds.
constexpr const char* kDictionaryStyles =
    R"sql(-- Personal dictionary: terms are unique regardless of letter case and stored as typed.
CREATE TABLE IF NOT EXISTS dictionary (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  term          TEXT NOT NULL UNIQUE COLLATE NOCASE,
  pronunciation TEXT,
  replaces      TEXT,
  added_at      INTEGER NOT NULL DEFAULT (unixepoch()),
  used_count    INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_dictionary_used_count ON dictionary (used_count DESC, term ASC);

CREATE TABLE IF NOT EXISTS styles (
  id             INTEGER PRIMARY KEY AUTOINCREMENT,
  name           TEXT NOT NULL UNIQUE,
  system_prompt  TEXT NOT NULL,
  writing_sample TEXT,
  is_default     INTEGER NOT NULL DEFAULT 0,
  created_at     INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE TABLE IF NOT EXISTS app_profiles (
  bundle_id     TEXT PRIMARY KEY,
  app_name      TEXT NOT NULL,
  style_id      INTEGER REFERENCES styles(id) ON DELETE SET NULL,
  custom_prompt TEXT,
  created_at    INTEGER NOT NULL DEFAULT (unixepoch())
);

INSERT INTO styles (name, system_prompt, is_default) VALUES
  ('Formal Email',
   'Rewrite the dictated transcript as a formal email: complete sentences, contractions expanded. Keep every fact and the intent. Do not add greetings or sign-offs. Keep the language of the dictation.',
   1),
  ('Slack Casual',
   'Rewrite the dictated transcript as a friendly, brief chat message. Contractions are fine. Keep emoji and code mentions exactly as given. Keep the language of the dictation.',
   1),
  ('Code Comment',
   'Rewrite the dictated transcript as a terse, technical, imperative code comment or commit message. Keep identifiers and code-like tokens exactly. Plain text, no markdown fences. Keep the language of the dictation.',
   1),
  ('Notes (verbatim)',
   'Clean up the dictated transcript for personal notes as little as possible: remove only obvious filler words and add minimal punctuation. Do not rephrase. Keep the language of the dictation.',
   1)
  ON CONFLICT(name) DO NOTHING;
)sql";

// A writer must supply only raw and polished; created_at fills itself with Unix seconds, and the
// remaining columns may stay NULL. The descending index serves reads that want the newest rows
// first.
constexpr const char* kHistory = R"sql(-- One row per completed dictation.
CREATE TABLE IF NOT EXISTS history (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  raw           TEXT NOT NULL,
  polished      TEXT NOT NULL,
  language      TEXT,
  app_bundle_id TEXT,
  app_name      TEXT,
  duration_ms   INTEGER,
  stt_ms        INTEGER,
  llm_ms        INTEGER,
  total_ms      INTEGER,
  audio_path    TEXT,
  created_at    INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE INDEX IF NOT EXISTS idx_history_created_at ON history (created_at DESC);
)sql";

// With foreign keys enforced, SQLite deletes a table's rows before dropping it, so dropping styles
// first would set style_id to NULL in the app_profiles rows that point at it. On a new database
// this removes what version 2 has just made, seeded styles included.
constexpr const char* kDropStyles = R"sql(-- The referencing table goes first.
DROP TABLE IF EXISTS app_profiles;
DROP TABLE IF EXISTS styles;
)sql";

// SQLite's ADD COLUMN has no IF NOT EXISTS, so a second run would fail on a duplicate column; the
// text relies on being applied once.
constexpr const char* kLatencyColumns =
    R"sql(-- Client-side latency breakdown; rows written before, and stages not measured, keep NULL.
ALTER TABLE history ADD COLUMN finalize_ms INTEGER;
ALTER TABLE history ADD COLUMN roundtrip_ms INTEGER;
ALTER TABLE history ADD COLUMN network_ms INTEGER;
ALTER TABLE history ADD COLUMN paste_ms INTEGER;
ALTER TABLE history ADD COLUMN e2e_ms INTEGER;
)sql";

// SQLite accepts a new NOT NULL column only with a non-null default, so terms already stored read
// as 0. The tombstones have no foreign key to dictionary, because they outlive the deleted row,
// and NOCASE matches them the way dictionary compares terms.
constexpr const char* kAutoSeed =
    R"sql(-- 1 for terms added by the automatic seeding, 0 for terms the user entered.
ALTER TABLE dictionary ADD COLUMN auto_seeded INTEGER NOT NULL DEFAULT 0;

-- Tombstones of auto-seeded terms the user deleted, so seeding never brings them back.
CREATE TABLE IF NOT EXISTS dictionary_dismissed (
  term         TEXT PRIMARY KEY COLLATE NOCASE,
  dismissed_at INTEGER NOT NULL DEFAULT (unixepoch())
);
)sql";

}  // namespace

std::vector<shell::Migration> all() {
  using K = shell::Migration::Kind;
  // A further step goes at the end as version 7. Version 2 stays although 4 undoes part of it, as
  // the dictionary table comes from there.
  return {
      {1, "init bootstrap table", kInitBootstrap, K::Up},
      {2, "s3 dictionary, styles, app_profiles + seed default styles", kDictionaryStyles, K::Up},
      {3, "s4 history table for dictation log", kHistory, K::Up},
      {4, "s7 simplify — drop styles + app_profiles", kDropStyles, K::Up},
      {5, "norik-476 client latency breakdown columns on history", kLatencyColumns, K::Up},
      {6, "norik-3597 dictionary auto-seed flag + dismissed terms", kAutoSeed, K::Up},
  };
}

}  // namespace migrations
