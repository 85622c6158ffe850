/*
 * Runs the page's SQL on SQLite files in the application's config folder and gives the results
 * back as JSON. A database must be loaded first, by the preload list or the load command; load
 * opens the file, applies its migrations and only then enters the connection in open_. For select
 * and execute, handle moves the work to the pool, connection looks the database up, and
 * SqlConnection prepares one statement, binds the values and steps it. The plug-in's mutex_ guards
 * the table of connections, while each connection's own mutex_ keeps its statements apart.
 */
#include "shell/plugins/sql.h"

#include <fmt/format.h>
#include <glib.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "platform/ascii.h"
#include "shell/glib_handle.h"
#include "shell/log.h"

namespace shell::plugins {
namespace {

auto logger() { return log::get("shell::sql"); }

using Stmt = Handle<sqlite3_stmt, sqlite3_finalize>;

// SQLite keeps code and message per connection until the next call on it, so this must be read
// right after the failure, with the connection's lock held.
std::string db_error(sqlite3* db) {
  return fmt::format("error returned from database: (code: {}) {}", sqlite3_extended_errcode(db),
                     sqlite3_errmsg(db));
}

// Prepares exactly one statement; a second statement in the text is refused rather than
// silently dropped (the plug-in runs one statement per call).
Result<Stmt> prepare_one(sqlite3* db, std::string_view query) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, query.data(), static_cast<int>(query.size()), &raw, &tail) !=
      SQLITE_OK) {
    return fail(db_error(db));
  }
  Stmt stmt(raw);
  // Empty text, or text with nothing but comments, prepares without an error yet yields no
  // statement.
  if (!stmt) return fail("the query holds no statement");
  const char* end = query.data() + query.size();
  // Compiles what follows the first statement. After "SELECT 1; -- note" the rest yields no
  // statement and is accepted; after "SELECT 1; SELECT 2" it yields one and the call fails before
  // either has run.
  while (tail && tail < end) {
    sqlite3_stmt* next = nullptr;
    const char* rest = nullptr;
    if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next, &rest) != SQLITE_OK) {
      return fail(db_error(db));
    }
    Stmt guard(next);
    if (guard) return fail("the query holds more than one statement");
    if (rest == tail) break;
    tail = rest;
  }
  return stmt;
}

// The number of a placeholder named "$N" (N from 1), or 0 for any other kind.
size_t placeholder_number(const char* name) {
  // "$12" gives 1, then 12. "?1", "$01" and "$1a" all give 0; without leading zeros each number
  // has just one spelling.
  if (!name || name[0] != '$' || name[1] < '1' || name[1] > '9') return 0;
  size_t n = 0;
  for (const char* p = name + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + static_cast<size_t>(*p - '0');
    // Stops long before the multiplication could overflow, however many digits the name has.
    if (n > 1'000'000) return 0;
  }
  return n;
}

// The JSON type picks the SQLite type. The index is SQLite's own position of the parameter, which
// can differ from the number in its name.
Status bind_value(sqlite3* db, sqlite3_stmt* stmt, int index, const json& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case json::value_t::null:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case json::value_t::boolean:
      rc = sqlite3_bind_int64(stmt, index, v.get<bool>() ? 1 : 0);
      break;
    case json::value_t::number_integer:
      rc = sqlite3_bind_int64(stmt, index, v.get<int64_t>());
      break;
    case json::value_t::number_unsigned: {
      // The JSON parser gives non-negative whole numbers this type, so 5 comes through here.
      // SQLite's integers are signed: 9223372036854775807 still fits, and one more would turn
      // negative in the cast.
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX))
        return fail(fmt::format("value ${} is out of range", index));
      rc = sqlite3_bind_int64(stmt, index, static_cast<int64_t>(u));
      break;
    }
    case json::value_t::number_float:
      rc = sqlite3_bind_double(stmt, index, v.get<double>());
      break;
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    default: {
      // Arrays and objects are stored as their JSON text.
      auto text = v.dump();
      // SQLITE_TRANSIENT makes SQLite copy the text at once, which is needed because the string
      // ends with this block, before the statement is stepped.
      rc =
          sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
  }
  if (rc != SQLITE_OK) return fail(db_error(db));
  return {};
}

// Binds values[k-1] to every use of "$k". Every placeholder must be "$N" with a value, and
// every value must have its placeholder, so a miscounted call fails instead of running.
Status bind_values(sqlite3* db, sqlite3_stmt* stmt, const json& values) {
  if (!values.is_null() && !values.is_array()) return fail("values must be a list");
  size_t count = values.is_array() ? values.size() : 0;
  int params = sqlite3_bind_parameter_count(stmt);
  std::set<size_t> used;
  // SQLite numbers named parameters by first appearance and gives a repeated name one index. In "a
  // = $2 OR b = $1" index 1 is "$2" and takes values[1], and index 2 is "$1" and takes values[0].
  for (int i = 1; i <= params; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    size_t n = placeholder_number(name);
    if (n == 0) {
      return fail(fmt::format("unsupported placeholder {}; use $1, $2, ...", name ? name : "?"));
    }
    if (n > count) {
      return fail(fmt::format("placeholder ${} has no value: {} value(s) given", n, count));
    }
    if (auto s = bind_value(db, stmt, i, values[n - 1]); !s) return s;
    used.insert(n);
  }
  // The set holds distinct numbers. Three values with only $1 and $3 in the text give 2 against 3,
  // so the unused second value is reported.
  if (used.size() != count) {
    return fail(fmt::format("{} value(s) given but the statement uses {} placeholder(s)", count,
                            used.size()));
  }
  return {};
}

// Goes by the type of the stored value, not the declared type of the column, so one column can
// yield different JSON types from row to row.
json column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      // The text is fetched before its size: fetching may convert the value, and the byte count
      // must be that of the converted text.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      auto size = sqlite3_column_bytes(stmt, i);
      if (!p) return "";
      if (g_utf8_validate(p, size, nullptr) || size == 0)
        return std::string(p, static_cast<size_t>(size));
      // Text that is not UTF-8 (a cast blob, NUL bytes) gets U+FFFD for its bad bytes, so
      // that the rows are always valid JSON text.
      GCharPtr valid(g_utf8_make_valid(p, size));
      return std::string(valid.get());
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
      json bytes = json::array();
      // A blob becomes a list of numbers from 0 to 255: the bytes 01 FF give [1, 255]. An empty
      // blob may have a null pointer, but the loop then never reads it and the list stays empty.
      for (int k = 0; k < sqlite3_column_bytes(stmt, i); ++k) bytes.push_back(p[k]);
      return bytes;
    }
    default:
      return nullptr;
  }
}

// lower() by the Unicode rules (SQLite's own folds A to Z only), so that a search can compare
// lower-cased texts in any script. Text that is not valid UTF-8 keeps SQLite's ASCII folding.
void unicode_lower_unguarded(sqlite3_context* ctx, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  auto size = sqlite3_value_bytes(argv[0]);
  if (!text) return sqlite3_result_null(ctx);
  if (!g_utf8_validate(text, size, nullptr)) {
    const std::string out = ascii::lower(std::string_view(text, static_cast<size_t>(size)));
    return sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  // Lower-casing can change the length in bytes, so it is measured again. Text with a NUL byte
  // fails the validation above, so strlen finds the true end here. SQLite takes over the buffer
  // and releases it with g_free.
  gchar* lower = g_utf8_strdown(text, size);
  sqlite3_result_text64(ctx, lower, std::strlen(lower), g_free, SQLITE_UTF8);
}

// Called from SQLite's C code: no exception may leave it.
void unicode_lower(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  try {
    unicode_lower_unguarded(ctx, argv);
  } catch (...) {
    sqlite3_result_error_nomem(ctx);
  }
}

// Statements from the page reach no file but the connection's own: attaching a database (and
// VACUUM INTO, which attaches its target) would create or open any file the user can write.
int refuse_attach(void* /*user*/, int action, const char* /*a*/, const char* /*b*/,
                  const char* /*db*/, const char* /*trigger*/) {
  // SQLite asks this while it compiles a statement, so a refused ATTACH already fails in
  // prepare_one.
  return action == SQLITE_ATTACH ? SQLITE_DENY : SQLITE_OK;
}

}  // namespace

// ---- connection ------------------------------------------------------------------------------

Result<std::shared_ptr<SqlConnection>> SqlConnection::open(const std::filesystem::path& file) {
  // Connections are used from several pool threads, which a library built without its mutexes does
  // not allow.
  if (sqlite3_threadsafe() == 0) return fail("the SQLite library is built without thread safety");
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  Database owned(db);  // sqlite3_open_v2 gives a handle to close even when it fails
  if (rc != SQLITE_OK) {
    return fail(fmt::format("open {}: {}", file.string(), db ? db_error(db) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db, 1);
  // Sets the number of databases that may be attached to zero, in addition to the authorizer's
  // refusal.
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_set_authorizer(db, refuse_attach, nullptr);
  // Another connection holding the write lock is waited for, up to 5 s, instead of failing.
  sqlite3_busy_timeout(db, 5000);
  // The same name and argument count as the built-in function, so this one replaces it on this
  // connection. SQLITE_DETERMINISTIC permits its use in an index, and SQLITE_INNOCUOUS in views
  // and triggers even where the schema is not trusted.
  sqlite3_create_function_v2(db, "lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                             nullptr, unicode_lower, nullptr, nullptr, nullptr);
  std::shared_ptr<SqlConnection> conn(new SqlConnection(std::move(owned)));
  // SQLite keeps this setting per connection and not in the file, so it is made at each open. It
  // has no effect inside a transaction, hence its place before any.
  if (auto s = conn->exec_script("PRAGMA foreign_keys = ON;"); !s) return fail(s.error());
  // Write-ahead logging with normal syncing: a commit appends to the log without waiting for
  // the disk (one statement per call makes every history insert its own commit). A crash of
  // the application loses nothing; a power cut may lose the last commits, never the file.
  if (auto s = conn->exec_script("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"); !s)
    return fail(s.error());
  return conn;
}

// Runs every statement in the text, unlike prepare_one, and stops at the first that fails; what
// ran before stays unless a transaction surrounds it. It takes no lock: migrate already holds
// mutex_, and open calls it before anyone else has the connection.
Status SqlConnection::exec_script(std::string_view sql) {
  std::string text(sql);
  char* error = nullptr;
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // SQLite allocates the message, so its own function must free it. Without one, the
    // connection's last error text is used.
    const Handle<char, sqlite3_free> owned_error(error);
    return fail(fmt::format("error returned from database: (code: {}) {}",
                            sqlite3_extended_errcode(db_.get()),
                            error ? error : sqlite3_errmsg(db_.get())));
  }
  return {};
}

Result<json> SqlConnection::select(std::string_view query, const json& values) {
  // Held until the last row is read, so error texts belong to this statement. The statement is
  // declared later and thus finalized before the lock is released.
  std::lock_guard lock(mutex_);
  auto stmt = prepare_one(db_.get(), query);
  if (!stmt) return fail(stmt.error());
  if (auto s = bind_values(db_.get(), stmt->get(), values); !s) return fail(s.error());
  json rows = json::array();
  int columns = sqlite3_column_count(stmt->get());
  while (true) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    // An error midway discards the rows read so far; the caller gets all of them or none.
    if (rc != SQLITE_ROW) return fail(db_error(db_.get()));
    json row = json::object();
    // Rows are keyed by column name, so the last of two equal names wins: "SELECT 1 AS id, 2 AS
    // id" gives {"id": 2}.
    for (int i = 0; i < columns; ++i)
      row[sqlite3_column_name(stmt->get(), i)] = column_value(stmt->get(), i);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<json> SqlConnection::execute(std::string_view query, const json& values) {
  std::lock_guard lock(mutex_);
  auto stmt = prepare_one(db_.get(), query);
  if (!stmt) return fail(stmt.error());
  if (auto s = bind_values(db_.get(), stmt->get(), values); !s) return fail(s.error());
  int rc;
  // Rows, such as those of INSERT ... RETURNING, are stepped over and dropped, so that the
  // statement runs to its end.
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return fail(db_error(db_.get()));
  // Both numbers are state of the connection, read under the lock before another statement can
  // change them. A statement such as CREATE TABLE leaves them as the previous insert, update or
  // delete set them.
  return json{{"rowsAffected", static_cast<int64_t>(sqlite3_changes64(db_.get()))},
              {"lastInsertId", static_cast<int64_t>(sqlite3_last_insert_rowid(db_.get()))}};
}

// ---- migrations ------------------------------------------------------------------------------

std::string migration_digest(std::string_view sql) {
  // The result is the raw 32 bytes of SHA-256, not hex text, and may contain NUL bytes. Any change
  // to the SQL, even in its spacing, gives another digest.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(sql.data(), sql.size(), out, &size, EVP_sha256(), nullptr);
  return {reinterpret_cast<const char*>(out), size};
}

// Brings the database up to the list in version order. Each migration commits by itself, so when
// the third of five fails, the first two stay and the next load goes on from the third.
Status SqlConnection::migrate(const std::vector<Migration>& migrations) {
  std::lock_guard lock(mutex_);
  // 1. The bookkeeping table: installed_on in Unix seconds, execution_time in nanoseconds.
  auto create =
      exec_script(fmt::format("CREATE TABLE IF NOT EXISTS {} (\n"
                              "  version INTEGER PRIMARY KEY,\n"
                              "  description TEXT NOT NULL,\n"
                              "  installed_on INTEGER NOT NULL DEFAULT (unixepoch()),\n"
                              "  success INTEGER NOT NULL,\n"
                              "  checksum BLOB NOT NULL,\n"
                              "  execution_time INTEGER NOT NULL\n"
                              ");",
                              kMigrationTable));
  if (!create) return fail("create migration table: " + create.error());

  // Pointers into the caller's list, which must stay unchanged until migrate returns. Entries of
  // another kind than Up are ignored.
  std::vector<const Migration*> list;
  for (const auto& m : migrations) {
    if (m.kind == Migration::Kind::Up) list.push_back(&m);
  }
  std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->version < b->version; });
  // After sorting, equal versions are neighbours: 3, 1, 3 becomes 1, 3, 3, and the last pair is
  // caught.
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i]->version == list[i - 1]->version) {
      return fail(fmt::format("migration {} is listed twice", list[i]->version));
    }
  }

  // 2. What is recorded must agree with the list.
  std::map<int64_t, std::string> applied;
  {
    // The surrounding block finalizes this statement before the first transaction begins.
    auto stmt = prepare_one(
        db_.get(),
        fmt::format("SELECT version, success, checksum FROM {} ORDER BY version", kMigrationTable));
    if (!stmt) return fail("read applied migrations: " + stmt.error());
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
      int64_t version = sqlite3_column_int64(stmt->get(), 0);
      if (sqlite3_column_int64(stmt->get(), 1) == 0) {
        return fail(
            fmt::format("migration {} is recorded as failed; the database needs repair", version));
      }
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt->get(), 2));
      applied[version] =
          std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt->get(), 2)));
    }
    if (rc != SQLITE_DONE) return fail("read applied migrations: " + db_error(db_.get()));
  }
  // Each recorded version must be in the list with the same text, while the list may hold more.
  // With 1 and 3 recorded, a list of 1, 2, 3 passes and leaves 2 to run.
  for (const auto& [version, digest] : applied) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](auto* m) { return m->version == version; });
    if (it == list.end()) {
      return fail(fmt::format("migration {} was applied but is missing from the list", version));
    }
    if (migration_digest((*it)->sql) != digest) {
      return fail(fmt::format("migration {} was applied but its text has changed", version));
    }
  }

  // 3. Each pending migration and its row in one transaction; its time recorded afterwards.
  for (const auto* m : list) {
    if (applied.contains(m->version)) continue;
    auto started = std::chrono::steady_clock::now();
    // The message is built before ROLLBACK runs, so the first error is the one reported; a failure
    // of the rollback itself is ignored.
    auto rollback = [&](const std::string& message) {
      [[maybe_unused]] auto r = exec_script("ROLLBACK;");
      return fail(fmt::format("migration {} ({}) failed: {}", m->version, m->description, message));
    };
    // The write lock comes first, so that a second process starting on the same database
    // waits here and then finds the migration recorded instead of running it again.
    if (auto s = exec_script("BEGIN IMMEDIATE;"); !s) return fail(s.error());
    {
      auto stmt = prepare_one(
          db_.get(),
          fmt::format("SELECT success, checksum FROM {} WHERE version = $1", kMigrationTable));
      if (!stmt) return rollback(stmt.error());
      sqlite3_bind_int64(stmt->get(), 1, m->version);
      int rc = sqlite3_step(stmt->get());
      if (rc == SQLITE_ROW) {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt->get(), 1));
        std::string digest(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt->get(), 1)));
        // Another process may have applied this version since the table was read above. It counts
        // as done only if it succeeded with the same text.
        bool ok = sqlite3_column_int64(stmt->get(), 0) != 0 && digest == migration_digest(m->sql);
        stmt->reset();  // finalized before the rollback
        [[maybe_unused]] auto r = exec_script("ROLLBACK;");
        if (!ok) {
          return fail(
              fmt::format("migration {} was applied elsewhere with another text", m->version));
        }
        continue;
      }
      if (rc != SQLITE_DONE) return rollback(db_error(db_.get()));
    }
    // The text runs inside the open transaction, so a BEGIN of its own would fail, and a COMMIT of
    // its own would end the transaction before the row is recorded.
    if (auto s = exec_script(m->sql); !s) return rollback(s.error());
    {
      // The placeholders first appear in the order 1, 2, 3, so their numbers equal SQLite's
      // indexes and can be bound directly. The -1 stands until the time is known after the commit.
      auto stmt = prepare_one(
          db_.get(), fmt::format("INSERT INTO {} (version, description, success, checksum, "
                                 "execution_time) VALUES ($1, $2, 1, $3, -1)",
                                 kMigrationTable));
      if (!stmt) return rollback(stmt.error());
      auto digest = migration_digest(m->sql);
      sqlite3_bind_int64(stmt->get(), 1, m->version);
      sqlite3_bind_text64(stmt->get(), 2, m->description.data(), m->description.size(),
                          SQLITE_TRANSIENT, SQLITE_UTF8);
      sqlite3_bind_blob64(stmt->get(), 3, digest.data(), digest.size(), SQLITE_TRANSIENT);
      if (sqlite3_step(stmt->get()) != SQLITE_DONE) return rollback(db_error(db_.get()));
    }
    if (auto s = exec_script("COMMIT;"); !s) return rollback(s.error());
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    auto stmt = prepare_one(
        db_.get(),
        fmt::format("UPDATE {} SET execution_time = $1 WHERE version = $2", kMigrationTable));
    // The migration is already committed here, so an error fails this load, but the next one finds
    // the row and skips the migration.
    if (!stmt) return fail(stmt.error());
    sqlite3_bind_int64(stmt->get(), 1, elapsed.count());
    sqlite3_bind_int64(stmt->get(), 2, m->version);
    if (sqlite3_step(stmt->get()) != SQLITE_DONE) return fail(db_error(db_.get()));
    // Internal bookkeeping, of no use to the user at every first start.
    logger()->debug("applied migration {} ({})", m->version, m->description);
  }
  return {};
}

// ---- plug-in ---------------------------------------------------------------------------------

Result<std::filesystem::path> SqlPlugin::resolve(const std::filesystem::path& config_dir,
                                                 std::string_view db) {
  constexpr std::string_view prefix = "sqlite:";
  if (!db.starts_with(prefix)) return fail(fmt::format("unsupported connection string {}", db));
  std::filesystem::path relative(db.substr(prefix.size()));
  // An absolute path is refused because joining it to the config folder would replace the folder.
  // "sqlite:history.db" gives history.db inside it.
  if (relative.empty() || relative.is_absolute() || db.find('\0') != std::string_view::npos) {
    return fail(fmt::format("invalid database path in {}", db));
  }
  // Compares whole path components: "a/../b.db" is refused, while "a..b.db" is an ordinary name.
  for (const auto& part : relative) {
    if (part == "..") return fail(fmt::format("invalid database path in {}", db));
  }
  return config_dir / relative;
}

Status SqlPlugin::initialize(App& app) {
  // No settings for the plug-in means nothing to open. With a preload list, the first database
  // that fails to load makes initialize fail.
  const auto& settings = app.context().plugins;
  if (!settings.contains("sql") || !settings["sql"].contains("preload")) return {};
  const auto& preload = settings["sql"]["preload"];
  if (!preload.is_array()) return fail("sql preload must be a list of connection strings");
  for (const auto& db : preload) {
    if (!db.is_string()) return fail("sql preload must be a list of connection strings");
    if (auto loaded = load(app, db.get<std::string>()); !loaded) return fail(loaded.error());
  }
  return {};
}

Result<std::string> SqlPlugin::load(App& app, const std::string& db) {
  // Held through opening and migrating, so two loads of one database cannot both open it. Lookups
  // for other databases wait as well.
  std::lock_guard lock(mutex_);
  if (open_.contains(db)) return db;
  auto dir = app.paths().app_config_dir();
  if (!dir) return fail(dir.error());
  auto file = resolve(*dir, db);
  if (!file) return fail(file.error());
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec) return fail(fmt::format("create {}: {}", file->parent_path().string(), ec.message()));
  auto conn = SqlConnection::open(*file);
  if (!conn) return fail(conn.error());
  // Migrations are found by the exact connection string, the same text that serves as the key in
  // open_.
  if (auto it = migrations_.find(db); it != migrations_.end()) {
    if (auto s = (*conn)->migrate(it->second); !s)
      return fail(fmt::format("migrate {}: {}", db, s.error()));
  }
  // Entered only now, so no query sees a database that is half migrated. After a failure nothing
  // is entered, and a later load starts afresh.
  open_[db] = *conn;
  return db;
}

Result<std::shared_ptr<SqlConnection>> SqlPlugin::connection(const std::string& db) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(db);
  if (it == open_.end()) return fail(fmt::format("database {} not loaded", db));
  // The caller gets shared ownership, so a close that comes in between does not take the
  // connection away from a running statement.
  return it->second;
}

Result<json> SqlPlugin::select(const std::string& db, std::string_view query, const json& values) {
  auto conn = connection(db);
  if (!conn) return fail(conn.error());
  return (*conn)->select(query, values);
}

Result<json> SqlPlugin::execute(const std::string& db, std::string_view query, const json& values) {
  auto conn = connection(db);
  if (!conn) return fail(conn.error());
  return (*conn)->execute(query, values);
}

Status SqlPlugin::close(const std::string& db) {
  std::lock_guard lock(mutex_);
  // Drops only the table's reference; SQLite closes the database once the last statement still
  // using the connection lets go of it.
  if (open_.erase(db) == 0) return fail(fmt::format("database {} not loaded", db));
  return {};
}

bool SqlPlugin::handle(App& app, std::string_view command, Invoke& call,
                       std::optional<uint32_t> /*scope*/) {
  static constexpr ArgSpec kDb[] = {{"db", ArgType::String}};
  static constexpr ArgSpec kQuery[] = {
      {"db", ArgType::String}, {"query", ArgType::String}, {"values", ArgType::List, kOptional}};
  const bool statement = command == "select" || command == "execute";
  // False tells the caller that the command is not one of the four; from here on the answer is
  // true, also for arguments that are not accepted.
  if (!statement && command != "load" && command != "close") return false;
  if (!accept_args(call, statement ? std::span<const ArgSpec>(kQuery) : kDb)) return true;
  std::string name(command);
  // The task runs after handle has returned, so it holds its own copies of the arguments and the
  // responder. The plug-in and the application are not copied and must outlive it.
  app.pool().spawn([this, &app, name, args = call.args, responder = call.responder] {
    Args in(args);
    auto db = in.str("db");
    if (name == "load") {
      auto r = load(app, db);
      return r ? responder.resolve(*r) : responder.reject(r.error());
    }
    if (name == "close") {
      auto r = close(db);
      return r ? responder.resolve(nullptr) : responder.reject(r.error());
    }
    auto query = in.str("query");
    // Refers into the task's own copy of the arguments, which lasts until the query is done.
    const json& values = in.value("values");
    auto r = name == "select" ? select(db, query, values) : execute(db, query, values);
    responder.answer(std::move(r));
  });
  return true;
}

std::shared_ptr<SqlPlugin> sql(SqlMigrations migrations) {
  return std::make_shared<SqlPlugin>(std::move(migrations));
}

}  // namespace shell::plugins
