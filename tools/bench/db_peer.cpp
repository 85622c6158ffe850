// The database benchmark's peers (tools/bench/db_insert runs them beside the application): the
// history insert with its trim on a full table (500 rows), the two statements of the web
// database module, one after the other,
//   sqlite:  through SQLite alone, each statement prepared, bound, stepped and finalised on a
//            connection set up as the SQL plug-in sets up its own;
//   plug-in: through the SQL plug-in in this process, as the bridge hands it a page's call (its
//            argument check, its pool hop, its JSON values and answer), without the bridge;
// each on its own database in a fresh configuration folder. Prints one line per peer with the
// median, p10 and p90 per insert in milliseconds. usage: db_peer [inserts]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/handle.h"
#include "shell/headless.h"
#include "shell/plugins/sql.h"
#include "src/migrations.h"

namespace {

constexpr const char* kInsert =
    "INSERT INTO history (raw, polished, language, app_bundle_id, app_name, duration_ms, stt_ms, "
    "llm_ms, total_ms, finalize_ms, roundtrip_ms, network_ms, paste_ms, e2e_ms, audio_path) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)";
constexpr const char* kTrim =
    "DELETE FROM history WHERE id NOT IN ( SELECT id FROM history ORDER BY created_at DESC LIMIT "
    "$1 )";
constexpr int kKept = 500;

// The row the page's benchmark inserts (tools/bench/db_insert.mjs).
const shell::json& row_values() {
  static const shell::json values = {"отправь релиз в Slack сегодня вечером",
                                     "Отправь релиз в Slack сегодня вечером.",
                                     "ru",
                                     "com.tinyspeck.slackmacgap",
                                     "Slack",
                                     2400,
                                     310,
                                     220,
                                     560,
                                     12,
                                     640,
                                     80,
                                     95,
                                     1400,
                                     nullptr};
  return values;
}

struct Figures {
  double median, p10, p90;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[size_t(double(ms.size()) * q)]; };
  return {at(0.5), at(0.1), at(0.9)};
}

// Fills the table to its cap, then times `inserts` more.
std::vector<double> timed(int inserts, const std::function<bool()>& insert) {
  for (int i = 0; i < kKept; ++i) {
    if (!insert()) return {};
  }
  std::vector<double> ms;
  ms.reserve(size_t(inserts));
  for (int i = 0; i < inserts; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!insert()) return {};
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return ms;
}

using Database = shell::Handle<sqlite3, sqlite3_close_v2>;
using Stmt = shell::Handle<sqlite3_stmt, sqlite3_finalize>;

bool run(sqlite3* db, const char* query, const shell::json& values) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, query, -1, &raw, nullptr) != SQLITE_OK) return false;
  Stmt stmt(raw);
  for (int i = 0; i < int(values.size()); ++i) {
    const auto& v = values[size_t(i)];
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      sqlite3_bind_text64(raw, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (v.is_number_integer()) {
      sqlite3_bind_int64(raw, i + 1, v.get<int64_t>());
    } else {
      sqlite3_bind_null(raw, i + 1);
    }
  }
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

std::vector<double> sqlite_alone(const std::filesystem::path& dir, int inserts) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto file = dir / "sqlite.db";
  {
    // The plug-in's own connection makes the schema and the log mode of the file.
    auto conn = shell::plugins::SqlConnection::open(file);
    if (!conn || !(*conn)->migrate(migrations::all())) return {};
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return {};
  sqlite3_exec(raw, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;", nullptr, nullptr,
               nullptr);
  const shell::json limit = {kKept};
  return timed(inserts, [&] { return run(raw, kInsert, row_values()) && run(raw, kTrim, limit); });
}

// The page's call of one statement, answered through the plug-in's responder.
bool call(shell::App& app, const char* query, const shell::json& values) {
  std::promise<bool> done;
  auto answered = done.get_future();
  app.handle_invoke(
      {"main", "plugin:sql|execute",
       shell::json{{"db", "sqlite:talvo.db"}, {"query", query}, {"values", values}},
       shell::Responder([&done](shell::Result<shell::json> r) { done.set_value(r.has_value()); })});
  return answered.get();
}

struct AllowAll final : shell::AccessControl {
  std::vector<Grant> grants(std::string_view, std::string_view) const override { return {Grant{}}; }
};

std::vector<double> plugin_alone(const std::filesystem::path& dir, int inserts) {
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  shell::Context ctx;
  ctx.identifier = "app.talvo.dbpeer";
  ctx.acl = std::make_shared<AllowAll>();
  auto app = shell::Builder()
                 .window_host(std::make_unique<shell::HeadlessWindowHost>())
                 .plugin(shell::plugins::sql({{"sqlite:talvo.db", migrations::all()}}))
                 .build(ctx);
  if (!app) return {};
  const shell::json load = {{"db", "sqlite:talvo.db"}};
  std::promise<bool> loaded;
  (*app)->handle_invoke(
      {"main", "plugin:sql|load", load,
       shell::Responder([&](shell::Result<shell::json> r) { loaded.set_value(r.has_value()); })});
  if (!loaded.get_future().get()) return {};
  const shell::json limit = {kKept};
  return timed(inserts,
               [&] { return call(**app, kInsert, row_values()) && call(**app, kTrim, limit); });
}

}  // namespace

int main(int argc, char** argv) {
  const int inserts = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  char tmpl[] = "/tmp/talvo-db-peer-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("db_peer: mkdtemp");
    return 1;
  }
  const std::filesystem::path dir(tmpl);
  int status = 0;
  for (const auto& [name, ms] : {std::pair{"sqlite", sqlite_alone(dir / "sqlite", inserts)},
                                 std::pair{"plug-in", plugin_alone(dir / "plugin", inserts)}}) {
    if (ms.empty()) {
      std::fprintf(stderr, "db_peer: the %s peer failed\n", name);
      status = 1;
      continue;
    }
    const auto f = figures(ms);
    std::printf("%s: median %.3f ms per insert over %zu inserts (p10 %.3f ms, p90 %.3f ms)\n", name,
                f.median, ms.size(), f.p10, f.p90);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
