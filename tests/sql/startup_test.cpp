// The application's own start-up: a fresh install gets the whole schema before anything else
// runs; a database whose applied migration no longer matches makes building the application fail.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "shell/headless.h"
#include "shell/plugins/sql.h"
#include "src/lib.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using shell::json;
using shell::plugins::SqlConnection;

namespace {

// Builds the application twice over one database file. The first build creates it and applies six
// migrations; a direct connection then spoils one stored checksum, and the second build must fail
// with both the outer message and the reason.
TEST(StartUp, MigratesAndFailsOnAChangedMigration) {
  const testing_support::TempDir tmp("startup");
  const fs::path& root = tmp.path;
  // Set before the first build, so that the database lands under the temporary folder and not in
  // the user's own; the expected path follows XDG_CONFIG_HOME.
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const fs::path file = root / "config" / "app.talvo.desktop" / "talvo.db";
  {
    auto app = lib::build({}, std::make_unique<shell::HeadlessWindowHost>());
    ASSERT_TRUE(app) << app.error();
    ASSERT_TRUE(fs::exists(file));
  }
  {
    auto c = SqlConnection::open(file);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->select("SELECT count(*) AS n FROM _migrations", json::array())->at(0)["n"], 6);
    // The row and its version stay, so the second build still takes migration 2 as applied and
    // trips over the checksum alone.
    ASSERT_TRUE((*c)->execute("UPDATE _migrations SET checksum = zeroblob(32) WHERE version = 2",
                              json::array()));
  }
  auto app = lib::build({}, std::make_unique<shell::HeadlessWindowHost>());
  ASSERT_FALSE(app);
  EXPECT_NE(app.error().find("error while building the application"), std::string::npos)
      << app.error();
  EXPECT_NE(app.error().find("migration 2 was applied but its text has changed"), std::string::npos)
      << app.error();
  fs::remove_all(root);
}

}  // namespace
