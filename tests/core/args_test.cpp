// One wording of argument errors across the own commands and every plug-in that takes
// arguments, through the shell as the page calls them.
#include <gtest/gtest.h>

#include "config/deployment.h"
#include "shell/plugins/http.h"
#include "shell/plugins/sql.h"
#include "shell/plugins/updater.h"
#include "test_app.h"

namespace {

using shell::json;

// The application with the plug-ins that take arguments; nothing is preloaded, so no database
// file is opened.
struct PluginApp : testing_support::TestApp {
  // Builds the shell without the shared fixture's defaults, because the plug-ins must be
  // registered for their commands to be found. Dropping the "sql" entry removes only its
  // configuration; the plug-in itself is still added below, with empty options.
  PluginApp() {
    auto context = config::generated_context();
    context.plugins.erase("sql");
    shell::Builder b;
    // The sign-in's cancel flag is shared state that the application's own commands look up by
    // type, so it is handed over before the build.
    b.manage<commands::NorikAuthCancel>(std::make_shared<commands::NorikAuthCancel>())
        .invoke_handler(dispatch_command)
        .plugin(shell::plugins::sql({}))
        .plugin(shell::plugins::http(config::http_scopes()))
        .plugin(shell::plugins::updater())
        .window_host(std::make_unique<shell::HeadlessWindowHost>());
    app = std::move(*b.build(context));
    for (const char* label : {"main", "overlay"}) {
      // EXPECT and not ASSERT: gtest's fatal assertions return from the function, which a
      // constructor does not allow.
      EXPECT_TRUE(app->create_window(*app->context().window(label)));
    }
  }
};

TEST(ArgumentErrors, OneWordingForEveryCommand) {
  // One application serves all the rows, since each call is meant to be refused before its command
  // does anything.
  PluginApp t;
  // The largest value of 64 unsigned bits, 2^64 - 1. Both rows about ids share this wording.
  const std::string u64 = "an integer from 0 to 18446744073709551615";
  struct Row {
    const char* window;
    const char* command;
    json args;
    std::string error;
  };
  // Each row has one fault, and the expected text names the path to it. In the second row baseUrl
  // is given, so the first missing key is `request.clientId`, with its parent in front. A null
  // counts as a wrong type ("got null"), while an absent key is "missing required key". When the
  // arguments as a whole are not an object, as for set_position, there is no key to name and the
  // text goes straight to the command.
  const Row rows[] = {
      {"main",
       "paste_text",
       {{"text", nullptr}},
       "invalid args `text` for command `paste_text`: expected a string, got null"},
      {"main",
       "norik_loopback_authorize",
       {{"request", {{"baseUrl", "b"}}}},
       "invalid args `request.clientId` for command `norik_loopback_authorize`: missing required "
       "key"},
      {"main", "plugin:event|emit", json::object(),
       "invalid args `event` for command `plugin:event|emit`: missing required key"},
      {"overlay",
       "plugin:event|emit_to",
       {{"target", 3}, {"event", "x"}},
       "invalid args `target` for command `plugin:event|emit_to`: expected a string, got a number"},
      {"overlay",
       "plugin:window|set_size",
       {{"width", "1"}, {"height", 2}},
       "invalid args `width` for command `plugin:window|set_size`: expected a number, got a "
       "string"},
      {"main", "plugin:window|set_position", json::array(),
       "invalid args for command `plugin:window|set_position`: expected an object, got a list of "
       "0 values"},
      {"main", "plugin:sql|load", json::object(),
       "invalid args `db` for command `plugin:sql|load`: missing required key"},
      {"main",
       "plugin:sql|select",
       {{"db", "sqlite:x.db"}, {"query", "SELECT 1"}, {"values", {{"a", 1}}}},
       "invalid args `values` for command `plugin:sql|select`: expected a list or null, got an "
       "object"},
      {"main",
       "plugin:http|fetch",
       {{"clientConfig", "https://example.com"}},
       "invalid args `clientConfig` for command `plugin:http|fetch`: expected an object, got a "
       "string"},
      {"main",
       "plugin:http|fetch",
       {{"clientConfig", {{"url", 5}}}},
       "invalid args `clientConfig.url` for command `plugin:http|fetch`: expected a string, got a "
       "number"},
      {"main",
       "plugin:http|fetch_send",
       {{"rid", -1}},
       "invalid args `rid` for command `plugin:http|fetch_send`: expected " + u64 +
           ", got a number"},
      {"main",
       "plugin:updater|download_and_install",
       {{"rid", 1}, {"onEvent", {{"__channel", "a"}}}},
       "invalid args `onEvent.__channel` for command `plugin:updater|download_and_install`: "
       "expected " +
           u64 + ", got a string"},
  };
  // The trace names the command of a failing row, which the comparison alone would not show.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    auto r = t.call(row.command, row.args, row.window);
    // Fatal, because the next line reads the error, and a result that succeeded has none.
    ASSERT_FALSE(r) << r->dump();
    // The whole text is compared, not a part of it: a change of wording in one plug-in breaks its
    // row.
    EXPECT_EQ(r.error(), row.error);
  }
}

}  // namespace
