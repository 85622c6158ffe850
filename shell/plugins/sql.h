// The SQL plug-in over SQLite: databases named by connection strings ("sqlite:talvo.db" is the
// file "talvo.db" in the application's configuration directory), the page commands load,
// select, execute and close, and the migrations registered per connection string, applied when
// a database is first opened (at start-up for the databases the context lists for preloading).
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/handle.h"
#include "shell/json.h"
#include "shell/migration.h"
#include "shell/result.h"

namespace shell::plugins {

// One open database: thread-safe (serialized) mode, URI file names, foreign keys on. Every
// method may be called from any thread; each call holds the connection for its whole run so
// that the affected-row count and the last id belong to the caller's own statement.
class SqlConnection {
 public:
  // Opens (creating when missing) the file and turns foreign-key enforcement on.
  [[nodiscard]] static Result<std::shared_ptr<SqlConnection>> open(
      const std::filesystem::path& file);
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  // One statement whose placeholders "$1", "$2", ... are bound to `values` (a JSON array, or
  // null for none) in order. Rows come back as objects keyed by column name.
  [[nodiscard]] Result<json> select(std::string_view query, const json& values);
  // The same for a statement run for its effect: {"rowsAffected", "lastInsertId"}.
  [[nodiscard]] Result<json> execute(std::string_view query, const json& values);

  // Applies the pending migrations (ascending versions) and checks the applied ones.
  [[nodiscard]] Status migrate(const std::vector<Migration>& migrations);

 private:
  using Database = Handle<sqlite3, sqlite3_close_v2>;
  explicit SqlConnection(Database db) : db_(std::move(db)) {}
  Status exec_script(std::string_view sql);
  Database db_;
  std::mutex mutex_;
};

// The bookkeeping table of applied migrations.
inline constexpr std::string_view kMigrationTable = "_migrations";

// The digest recorded for a migration's full text (SHA-256, 32 bytes).
std::string migration_digest(std::string_view sql);

// Migrations by connection string.
using SqlMigrations = std::map<std::string, std::vector<Migration>, std::less<>>;

class SqlPlugin final : public Plugin {
 public:
  explicit SqlPlugin(SqlMigrations migrations) : migrations_(std::move(migrations)) {}
  std::string_view name() const override { return "sql"; }
  // Opens and migrates every connection string of the context's "sql" → "preload" list.
  Status initialize(App& app) override;
  // load, select, execute and close; each runs on the blocking pool.
  bool handle(App& app, std::string_view command, Invoke& call,
              std::optional<uint32_t> scope) override;

  // Opens a database once (later loads reuse it) and applies its migrations; gives the
  // connection string back. Any thread.
  [[nodiscard]] Result<std::string> load(App& app, const std::string& db);
  [[nodiscard]] Result<json> select(const std::string& db, std::string_view query,
                                    const json& values);
  [[nodiscard]] Result<json> execute(const std::string& db, std::string_view query,
                                     const json& values);
  [[nodiscard]] Status close(const std::string& db);

  // The file a connection string names: "sqlite:" and a relative path inside the
  // configuration directory (absolute paths and ".." are refused).
  [[nodiscard]] static Result<std::filesystem::path> resolve(
      const std::filesystem::path& config_dir, std::string_view db);

 private:
  Result<std::shared_ptr<SqlConnection>> connection(const std::string& db);
  SqlMigrations migrations_;
  std::mutex mutex_;  // guards the open map and serialises opening
  std::map<std::string, std::shared_ptr<SqlConnection>, std::less<>> open_;
};

std::shared_ptr<SqlPlugin> sql(SqlMigrations migrations);

}  // namespace shell::plugins
