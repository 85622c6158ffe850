// The SQL plug-in: the schema's migrations and their bookkeeping, placeholders, the page
// commands, and start-up failing on a refused migration.
#include "shell/plugins/sql.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <future>

#include "shell/headless.h"
#include "src/migrations.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using shell::json;
using shell::plugins::SqlConnection;

namespace {

// A fresh configuration directory per test (XDG_CONFIG_HOME), removed afterwards.
class TempHome : public ::testing::Test {
 protected:
  // Points the three XDG directories into this test's temporary tree, away from the user's own
  // files. The environment belongs to the whole process, so these tests must not run side by side
  // within one process.
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  // Has to match the path the plug-in builds from the configuration directory, the application
  // identifier and the name in sqlite:talvo.db. The preload test sets the same identifier and
  // looks for the file here.
  fs::path db_file() const { return root_ / "config" / "app.talvo.test" / "talvo.db"; }

  // Every call opens a new connection to the same file, which is how tests play a restart or a
  // second instance.
  std::shared_ptr<SqlConnection> open() {
    fs::create_directories(db_file().parent_path());
    auto c = SqlConnection::open(db_file());
    EXPECT_TRUE(c) << c.error();
    return *c;
  }
  // A failing query is reported with its text and yields an empty list. Rows are objects keyed by
  // column name.
  static json rows(SqlConnection& c, const std::string& q, json values = json::array()) {
    auto r = c.select(q, values);
    EXPECT_TRUE(r) << q << ": " << r.error();
    return r ? *r : json::array();
  }
  // SQLite's own objects, whose names begin with sqlite_, are filtered out, so the expected lists
  // hold just what the migrations and their bookkeeping create.
  static std::vector<std::string> names(SqlConnection& c, const std::string& type) {
    std::vector<std::string> out;
    for (const auto& row : rows(c,
                                "SELECT name FROM sqlite_master WHERE type = $1 AND name NOT LIKE "
                                "'sqlite_%' ORDER BY name",
                                {type}))
      out.push_back(row["name"]);
    return out;
  }
  // Must stay declared before root_, which is initialised from it: members are built in
  // declaration order.
  testing_support::TempDir tmp_{"sql"};
  fs::path root_ = tmp_.path;
};

// The leading n migrations, used to bring a database to an earlier version. n must not exceed the
// length of the full list, because resize would then append empty migrations.
std::vector<shell::Migration> first(size_t n) {
  auto all = migrations::all();
  all.resize(n);
  return all;
}

TEST_F(TempHome, FreshDatabaseHoldsExactlyTheLiveSchema) {
  auto db = open();
  ASSERT_TRUE(db->migrate(migrations::all()));
  EXPECT_EQ(names(*db, "table"),
            (std::vector<std::string>{"_bootstrap", "_migrations", "dictionary",
                                      "dictionary_dismissed", "history"}));
  EXPECT_EQ(names(*db, "index"),
            (std::vector<std::string>{"idx_dictionary_used_count", "idx_history_created_at"}));
  // One bookkeeping row is expected per applied migration. The checksum length of 32 matches the
  // digests in the frozen-text test. The execution time varies from run to run, so it is merely
  // required not to be negative.
  auto applied = rows(*db,
                      "SELECT version, description, success, length(checksum) AS n, execution_time "
                      "FROM _migrations");
  ASSERT_EQ(applied.size(), 6u);
  auto list = migrations::all();
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(applied[i]["version"], list[i].version);
    EXPECT_EQ(applied[i]["description"], list[i].description);
    EXPECT_EQ(applied[i]["success"], 1);
    EXPECT_EQ(applied[i]["n"], 32);
    EXPECT_GE(applied[i]["execution_time"].get<int64_t>(), 0);
  }
  EXPECT_EQ(rows(*db, "SELECT key, value FROM _bootstrap"),
            json::parse(R"([{"key":"schema_version","value":"talvo.v0"}])"));
  // Column order as the schema gives it.
  std::vector<std::string> history, dictionary;
  for (const auto& r : rows(*db, "SELECT name FROM pragma_table_info('history')"))
    history.push_back(r["name"]);
  for (const auto& r : rows(*db, "SELECT name FROM pragma_table_info('dictionary')"))
    dictionary.push_back(r["name"]);
  EXPECT_EQ(history, (std::vector<std::string>{
                         "id", "raw", "polished", "language", "app_bundle_id", "app_name",
                         "duration_ms", "stt_ms", "llm_ms", "total_ms", "audio_path", "created_at",
                         "finalize_ms", "roundtrip_ms", "network_ms", "paste_ms", "e2e_ms"}));
  EXPECT_EQ(dictionary, (std::vector<std::string>{"id", "term", "pronunciation", "replaces",
                                                  "added_at", "used_count", "auto_seeded"}));
  // SQLite leaves foreign keys off by default and keeps the setting per connection, so this checks
  // the connection's set-up and not the schema.
  EXPECT_EQ(rows(*db, "PRAGMA foreign_keys")[0]["foreign_keys"], 1);
  // Running again applies nothing and changes nothing.
  ASSERT_TRUE(db->migrate(migrations::all()));
  EXPECT_EQ(rows(*db, "SELECT count(*) AS n FROM _migrations")[0]["n"], 6);
}

// Shipped migration texts never change: installed databases hold these digests.
TEST(Migrations, ShippedTextsAreFrozen) {
  // One digest per migration in list order, 32 bytes written as 64 upper-case hex digits. Editing
  // a shipped text changes its digest, and a database that has already applied it would then be
  // refused. A schema change therefore needs a new migration and a new line here, not an edit.
  const char* digests[] = {
      "998B9B2C6F5B50322A81BB00D321F7C7F04CA9317D7754D491C63C15C8408BC3",
      "6B4900BDE6509963ABA2223D249BE7A48BAF24D987815CB263DA817C1D0882A7",
      "A3F6416418AFB1714C8F9843F42A365D35862659D5053E9F50368362F752E322",
      "F9D293BBA8669FAD5CC65DF8BA64BE1236BF084E6FB6FEFCE534DECB6CCCF0E0",
      "641689958C61D1BDBFDE9B7C1CB6758AABEDCC64DEC7CC96F47AF472D7B6F847",
      "34715785660A7D647BC5194230AE1181DB5866B097F51B4F5E44292234DB7AE2",
  };
  auto list = migrations::all();
  ASSERT_EQ(list.size(), 6u);
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].version);
    // Versions run from 1 without gaps, so index i holds version i + 1. Other tests rely on this
    // when they change list[2] and expect an error about migration 3.
    EXPECT_EQ(list[i].version, static_cast<int64_t>(i + 1));
    EXPECT_EQ(list[i].kind, shell::Migration::Kind::Up);
    std::string hex;
    for (unsigned char c : shell::plugins::migration_digest(list[i].sql))
      hex += fmt::format("{:02X}", c);
    EXPECT_EQ(hex, digests[i]);
  }
}

TEST_F(TempHome, DatabaseAtVersionFourGetsOnlyFiveAndSixAndKeepsItsRows) {
  {
    // The inner scope lets go of the first connection before the file is opened again, so the
    // second half works from what was saved.
    auto db = open();
    ASSERT_TRUE(db->migrate(first(4)));
    ASSERT_TRUE(db->execute("INSERT INTO history (raw, polished, stt_ms) VALUES ($1, $2, $3)",
                            {"r", "p", 120}));
    ASSERT_TRUE(db->execute("INSERT INTO dictionary (term) VALUES ($1)", {"Kubernetes"}));
  }
  auto db = open();
  auto before = rows(*db, "SELECT version, installed_on, checksum FROM _migrations");
  ASSERT_TRUE(db->migrate(migrations::all()));
  auto after = rows(*db, "SELECT version, installed_on, checksum FROM _migrations");
  ASSERT_EQ(after.size(), 6u);
  // The first four rows must be identical, installation time and checksum included: an applied
  // migration is neither run nor recorded a second time.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(after[i], before[i]);
  // The row written at version 4 keeps its values, and the timing columns it was never given read
  // as null. The dictionary row below likewise shows 0 for auto_seeded.
  EXPECT_EQ(
      rows(*db,
           "SELECT raw, stt_ms, finalize_ms, roundtrip_ms, network_ms, paste_ms, e2e_ms FROM "
           "history"),
      json::parse(
          R"([{"raw":"r","stt_ms":120,"finalize_ms":null,"roundtrip_ms":null,"network_ms":null,
                             "paste_ms":null,"e2e_ms":null}])"));
  EXPECT_EQ(rows(*db, "SELECT term, auto_seeded FROM dictionary"),
            json::parse(R"([{"term":"Kubernetes","auto_seeded":0}])"));
}

TEST_F(TempHome, TwoConnectionsMigratingAtOnceBothSucceed) {
  auto a = open();
  auto b = open();
  // std::launch::async puts each run on its own thread, so both may find the database empty at the
  // same moment. The later one must not fail on tables that the other has just made, and the
  // counts below show that each migration and the bootstrap row landed once.
  auto first = std::async(std::launch::async, [&] { return a->migrate(migrations::all()); });
  auto second = std::async(std::launch::async, [&] { return b->migrate(migrations::all()); });
  auto ra = first.get();
  auto rb = second.get();
  EXPECT_TRUE(ra) << ra.error();
  EXPECT_TRUE(rb) << rb.error();
  EXPECT_EQ(rows(*a, "SELECT count(*) AS n FROM _migrations")[0]["n"], 6);
  EXPECT_EQ(rows(*a, "SELECT count(*) AS n FROM _bootstrap")[0]["n"], 1);
}

TEST_F(TempHome, RefusesADatabaseThatDisagreesWithTheList) {
  struct Case {
    const char* name;
    std::function<void(std::vector<shell::Migration>&, SqlConnection&)> change;
    const char* message;
  };
  // The first two cases alter the list after the database has been migrated: index 2 is migration
  // 3, and erasing begin() + 1 drops migration 2 while its row remains. The third leaves the list
  // alone and alters the recorded row.
  std::vector<Case> cases = {
      {"one character changed",
       [](auto& list, auto&) { list[2].sql[list[2].sql.size() - 2] = ' '; },
       "migration 3 was applied but its text has changed"},
      {"applied one missing", [](auto& list, auto&) { list.erase(list.begin() + 1); },
       "migration 2 was applied but is missing from the list"},
      {"recorded as failed",
       [](auto&, auto& db) {
         ASSERT_TRUE(db.execute("UPDATE _migrations SET success = 0 WHERE version = 5", {}));
       },
       "migration 5 is recorded as failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new database; the previous case's connection was released at the end
    // of its round.
    fs::remove(db_file());
    auto db = open();
    ASSERT_TRUE(db->migrate(migrations::all()));
    auto list = migrations::all();
    c.change(list, *db);
    auto before = rows(*db, "SELECT version FROM _migrations");
    auto s = db->migrate(list);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find(c.message), std::string::npos) << s.error();
    EXPECT_EQ(rows(*db, "SELECT version FROM _migrations"), before);
  }
}

TEST_F(TempHome, FailingMigrationLeavesNoTraceAndIsRetried) {
  auto db = open();
  auto list = first(3);
  // The first statement works and the second fails, which shows whether a migration is rolled back
  // as a unit: half_done must not survive and version 4 must not be recorded, while versions 1 to
  // 3 stay.
  list.push_back({4, "broken",
                  "CREATE TABLE half_done (x INTEGER);\nINSERT INTO no_such_table VALUES (1);",
                  shell::Migration::Kind::Up});
  auto s = db->migrate(list);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("migration 4 (broken) failed"), std::string::npos) << s.error();
  EXPECT_NE(s.error().find("no such table: no_such_table"), std::string::npos) << s.error();
  EXPECT_EQ(rows(*db, "SELECT version FROM _migrations"),
            json::parse(R"([{"version":1},{"version":2},{"version":3}])"));
  EXPECT_TRUE(rows(*db, "SELECT name FROM sqlite_master WHERE name = 'half_done'").empty());
  // Fixed in place (it was never applied), the next start applies it.
  list[3].sql = "CREATE TABLE half_done (x INTEGER);";
  ASSERT_TRUE(db->migrate(list));
  EXPECT_EQ(rows(*db, "SELECT count(*) AS n FROM _migrations")[0]["n"], 4);
}

TEST_F(TempHome, DictionaryTermsIgnoreLatinCaseAndAddedAtDefaultsToNow) {
  auto db = open();
  ASSERT_TRUE(db->migrate(migrations::all()));
  ASSERT_TRUE(db->execute("INSERT INTO dictionary (term) VALUES ($1)", {"shadcn"}));
  // Terms are unique without regard to Latin case, so "Shadcn" collides with "shadcn". The lookup
  // by "SHADCN" below finds the row and returns the spelling that was stored.
  auto dup = db->execute("INSERT INTO dictionary (term) VALUES ($1)", {"Shadcn"});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("UNIQUE constraint failed: dictionary.term"), std::string::npos)
      << dup.error();
  EXPECT_EQ(rows(*db, "SELECT term FROM dictionary WHERE term = $1", {"SHADCN"}),
            json::parse(R"([{"term":"shadcn"}])"));
  // Cyrillic letters keep their case: a second row.
  ASSERT_TRUE(db->execute("INSERT INTO dictionary (term) VALUES ($1)", {"Релиз"}));
  ASSERT_TRUE(db->execute("INSERT INTO dictionary (term) VALUES ($1)", {"релиз"}));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto added = rows(
      *db, "SELECT added_at, used_count, auto_seeded FROM dictionary WHERE term = 'shadcn'")[0];
  // added_at is in whole seconds since the epoch. Five seconds of slack cover the time between the
  // insert and the reading of the clock.
  EXPECT_NEAR(added["added_at"].get<int64_t>(), now, 5);
  EXPECT_EQ(added["used_count"], 0);
  EXPECT_EQ(added["auto_seeded"], 0);
  auto dismissed = db->execute("INSERT INTO dictionary_dismissed (term) VALUES ($1)", {"GRPC"});
  ASSERT_TRUE(dismissed);
  EXPECT_FALSE(db->execute("INSERT INTO dictionary_dismissed (term) VALUES ($1)", {"grpc"}));
}

TEST_F(TempHome, PlaceholdersAreBoundInOrderAndCounted) {
  auto db = open();
  ASSERT_TRUE(db->migrate(migrations::all()));
  // A value holding SQL stays a value.
  const std::string evil = "x'); DROP TABLE history; --";
  // $1 appears twice but takes one value: values are counted against distinct placeholders, so two
  // values fill three positions.
  auto ins = db->execute("INSERT INTO history (raw, polished, app_name) VALUES ($1, $1, $2)",
                         {evil, nullptr});
  ASSERT_TRUE(ins) << ins.error();
  EXPECT_EQ((*ins)["rowsAffected"], 1);
  EXPECT_EQ((*ins)["lastInsertId"], 1);
  EXPECT_EQ(rows(*db, "SELECT raw, polished, app_name FROM history WHERE id = $1", {1}),
            json::array({{{"raw", evil}, {"polished", evil}, {"app_name", nullptr}}}));
  // Text that is not UTF-8 comes back as valid text.
  EXPECT_EQ(rows(*db, "SELECT CAST(x'41ff42' AS TEXT) AS t"), json::parse(R"([{"t":"A\ufffdB"}])"));
  // Numbers, booleans and floats come back as numbers.
  EXPECT_EQ(rows(*db, "SELECT $1 AS i, $2 AS b, $3 AS f, $4 AS n", {42, true, 1.5, nullptr}),
            json::parse(R"([{"i":42,"b":1,"f":1.5,"n":null}])"));

  struct Case {
    const char* name;
    const char* query;
    json values;
    const char* message;
  };
  // In the gap case the statement uses two distinct placeholders, $1 and $3, so three values are
  // one too many although the highest number is 3. The value {{"a", 1}} builds an object, not a
  // list, and is refused for that.
  std::vector<Case> cases = {
      {"too few values", "SELECT $1, $2", {1}, "placeholder $2 has no value"},
      {"too many values",
       "SELECT $1",
       {1, 2},
       "2 value(s) given but the statement uses 1 placeholder(s)"},
      {"gap in numbering", "SELECT $1, $3", {1, 2, 3}, "3 value(s) given but the statement uses 2"},
      {"question mark", "SELECT ?", {1}, "unsupported placeholder ?"},
      {"named", "SELECT :name", {1}, "unsupported placeholder :name"},
      {"two statements", "SELECT 1; DELETE FROM history", json::array(), "more than one statement"},
      {"no statement", "  -- nothing", json::array(), "no statement"},
      {"values not a list", "SELECT $1", {{"a", 1}}, "values must be a list"},
      {"syntax error", "SELEC 1", json::array(), "syntax error"},
  };
  // No statement reaches a file outside the connection's own.
  const std::string outside = (root_ / "outside.db").string();
  for (const std::string& q :
       {"ATTACH DATABASE '" + outside + "' AS x", "VACUUM INTO '" + outside + "'",
        std::string("ATTACH DATABASE $1 AS x")}) {
    SCOPED_TRACE(q);
    // The third statement takes the path as a bound value, so it is given one value where the
    // others get none. Besides the error, no file may appear.
    EXPECT_FALSE(db->execute(q, q.find("$1") != std::string::npos ? json{outside} : json::array()));
    EXPECT_FALSE(fs::exists(outside));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db->select(c.query, c.values);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }
  // Still one row: neither the SQL inside the stored value nor the DELETE behind the semicolon was
  // run.
  EXPECT_EQ(rows(*db, "SELECT count(*) AS n FROM history")[0]["n"], 1);
  // A trailing semicolon and comment are one statement.
  EXPECT_TRUE(db->select("SELECT 1; -- done", json::array()));
}

// Every statement of the page is its own commit: the log is written ahead and synced normally,
// so a commit does not wait for the disk.
TEST_F(TempHome, ConnectionsWriteAheadToALogWithNormalSync) {
  auto db = open();
  EXPECT_EQ(rows(*db, "PRAGMA journal_mode")[0]["journal_mode"], "wal");
  // SQLite reports NORMAL as 1. The journal mode is kept in the database file, but the sync level
  // belongs to the connection and has to be set on each open.
  EXPECT_EQ(rows(*db, "PRAGMA synchronous")[0]["synchronous"], 1);
}

TEST_F(TempHome, LowerFoldsEveryScriptForSearches) {
  auto db = open();
  ASSERT_TRUE(db->migrate(migrations::all()));
  for (const char* raw : {"Релиз готов", "abc", "ÄPFEL", "nothing"}) {
    ASSERT_TRUE(db->execute("INSERT INTO history (raw, polished) VALUES ($1, $1)", {raw}));
  }
  // SQLite's built-in lower changes ASCII letters alone by default, so the connection must supply
  // its own. Greek is folded, "ß" stays, and "İ" becomes "i" followed by a combining dot. NULL
  // stays NULL.
  EXPECT_EQ(rows(*db, "SELECT lower($1) AS l, lower(NULL) AS n", {"ΣΟΦΊΑ Straße İ"}),
            json::parse(R"([{"l":"σοφία straße i̇","n":null}])"));
  // The term must already be lower case, because the query folds the stored side alone. The
  // percent signs let it match anywhere in the text; app_name is null in these rows and is
  // searched as an empty string.
  auto search = [&](const std::string& s) {
    json found = json::array();
    for (const auto& r :
         rows(*db,
              "SELECT raw FROM history WHERE lower(raw) LIKE $1 OR lower(COALESCE(app_name, "
              "'')) LIKE $1 ORDER BY id",
              {"%" + s + "%"}))
      found.push_back(r["raw"]);
    return found;
  };
  EXPECT_EQ(search("релиз"), json({"Релиз готов"}));
  EXPECT_EQ(search("äpfel"), json({"ÄPFEL"}));
  EXPECT_EQ(search("a_c"), json({"abc"}));  // "_" stays a wildcard
}

// A small test access control: grants every plug-in command to "main".
struct AllowMain final : shell::AccessControl {
  // The main window gets one default grant and other windows get none. The refused call from
  // "overlay" further down depends on that empty list.
  std::vector<Grant> grants(std::string_view, std::string_view window) const override {
    if (window == "main") return {Grant{}};
    return {};
  }
};

struct Page {
  shell::App& app;
  // Turns the asynchronous invoke into a plain call: the responder fulfils the promise and get
  // blocks until then. The responder refers to the local promise, so this function must not return
  // earlier, and a command that never answered would hang the test.
  shell::Result<json> call(const std::string& cmd, json args, const std::string& window = "main") {
    std::promise<shell::Result<json>> done;
    auto f = done.get_future();
    app.handle_invoke(
        {window, cmd, std::move(args),
         shell::Responder([&done](shell::Result<json> r) { done.set_value(std::move(r)); })});
    return f.get();
  }
};

TEST_F(TempHome, PreloadedDatabaseServesThePageCommands) {
  // The identifier picks the directory, and preload names the database to open during the build.
  // The migrations are registered under the same connection string, which is what ties them to
  // that database.
  shell::Context ctx;
  ctx.identifier = "app.talvo.test";
  ctx.plugins["sql"]["preload"] = {"sqlite:talvo.db"};
  ctx.acl = std::make_shared<AllowMain>();
  auto sql = shell::plugins::sql({{"sqlite:talvo.db", migrations::all()}});
  auto app = shell::Builder()
                 .window_host(std::make_unique<shell::HeadlessWindowHost>())
                 .plugin(sql)
                 .build(ctx);
  ASSERT_TRUE(app) << app.error();
  // Open and migrated during the build, before any page asks.
  ASSERT_TRUE(fs::exists(db_file()));
  // This table comes from the migrations, so a select that succeeds shows the schema was in place
  // before the page sent its first load.
  EXPECT_TRUE(sql->select("sqlite:talvo.db", "SELECT 1 FROM dictionary_dismissed", json::array()));

  Page page{**app};
  EXPECT_EQ(page.call("plugin:sql|load", {{"db", "sqlite:talvo.db"}}), json("sqlite:talvo.db"));
  auto ins = page.call("plugin:sql|execute",
                       {{"db", "sqlite:talvo.db"},
                        {"query", "INSERT INTO dictionary (term, replaces) VALUES ($1, $2)"},
                        {"values", {"gRPC", nullptr}}});
  ASSERT_TRUE(ins) << ins.error();
  EXPECT_EQ(*ins, json::parse(R"({"rowsAffected":1,"lastInsertId":1})"));
  auto sel = page.call("plugin:sql|select", {{"db", "sqlite:talvo.db"},
                                             {"query", "SELECT id, term, replaces FROM dictionary"},
                                             {"values", json::array()}});
  ASSERT_TRUE(sel) << sel.error();
  EXPECT_EQ(*sel, json::parse(R"([{"id":1,"term":"gRPC","replaces":null}])"));
  EXPECT_EQ(
      page.call("plugin:sql|select", {{"db", "sqlite:talvo.db"}, {"query", 1}}).error(),
      "invalid args `query` for command `plugin:sql|select`: expected a string, got a number");
  EXPECT_FALSE(page.call("plugin:sql|select", {{"db", "sqlite:talvo.db"}}, "overlay"));
  // After a close, a select fails with "not loaded" until the database is loaded again.
  EXPECT_EQ(page.call("plugin:sql|close", {{"db", "sqlite:talvo.db"}}), json(nullptr));
  EXPECT_EQ(
      page.call("plugin:sql|select", {{"db", "sqlite:talvo.db"}, {"query", "SELECT 1"}}).error(),
      "database sqlite:talvo.db not loaded");
  // Loading again reopens the file; the rows are still there and nothing is migrated twice.
  ASSERT_TRUE(page.call("plugin:sql|load", {{"db", "sqlite:talvo.db"}}));
  EXPECT_EQ(sql->select("sqlite:talvo.db", "SELECT count(*) AS n FROM dictionary", json::array())
                ->at(0)["n"],
            1);
}

TEST(SqlResolve, ConnectionStringsNameFilesInsideTheConfigDirectory) {
  struct Case {
    const char* db;
    const char* file;  // nullptr: refused
  };
  // A name must stay under the configuration directory. a/../../b.db enters a, leaves it again,
  // and the second ".." steps above /cfg, so it is refused like an absolute path or an empty name.
  // A different scheme, or none, is refused too.
  for (const auto& c : std::vector<Case>{{"sqlite:talvo.db", "/cfg/talvo.db"},
                                         {"sqlite:sub/x.db", "/cfg/sub/x.db"},
                                         {"sqlite:", nullptr},
                                         {"sqlite:/etc/passwd", nullptr},
                                         {"sqlite:../talvo.db", nullptr},
                                         {"sqlite:a/../../b.db", nullptr},
                                         {"mysql://x", nullptr},
                                         {"talvo.db", nullptr}}) {
    SCOPED_TRACE(c.db);
    auto r = shell::plugins::SqlPlugin::resolve("/cfg", c.db);
    if (c.file) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->string(), c.file);
    } else {
      EXPECT_FALSE(r);
    }
  }
}

}  // namespace
