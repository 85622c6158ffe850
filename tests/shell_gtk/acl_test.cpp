/*
 * Tests command permissions at two levels. The first tests read the generated access list
 * directly, counting records per window, grants per command and the scopes tied to them, and feed
 * the parser small documents of their own. The later ones send calls through a whole application
 * built on a headless window host, so the permission check, the plug-in commands and the fallback
 * handler run together. There a call enters by handle_invoke, and its answer comes back through a
 * responder that the fixture turns into a return value.
 */
#include "shell/acl.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "config/context.h"
#include "config/deployment.h"
#include "shell/app.h"
#include "shell/headless.h"

namespace {

// The context is built on the first call and kept for the whole process, so the tests share one
// list. The cast gives a null pointer when the context holds another kind of access list.
std::shared_ptr<const shell::Acl> generated_acl() {
  static auto context = config::generated_context();
  return std::dynamic_pointer_cast<const shell::Acl>(context.acl);
}

// Record windows are patterns, so they go through glob_match and are not compared as text. The set
// folds repeats: plugin:sql|select has two grants on main but counts once here.
std::set<std::string> commands_of(const shell::Acl& acl, const std::string& window) {
  std::set<std::string> out;
  for (const auto& r : acl.records()) {
    if (shell::glob_match(r.window, window)) out.insert(r.command);
  }
  return out;
}

// The pattern must cover the whole text, so "main" rejects "main2". A "?" takes exactly one
// character, which is why "m?in" fails on "mn". In "*a*b" against "xaxb" each star takes one "x".
// An empty pattern matches only empty text.
TEST(Acl, GlobPatterns) {
  struct Row {
    const char* pattern;
    const char* text;
    bool match;
  } rows[] = {{"main", "main", true},  {"main", "overlay", false}, {"main", "main2", false},
              {"*", "anything", true}, {"ma*", "main", true},      {"m?in", "main", true},
              {"m?in", "mn", false},   {"*lay", "overlay", true},  {"*a*b", "xaxb", true},
              {"", "", true},          {"", "main", false}};
  for (const auto& r : rows)
    EXPECT_EQ(shell::glob_match(r.pattern, r.text), r.match) << r.pattern << " " << r.text;
}

// The sizes depend on each other: 110 + 95 - 94 shared = 111 in all, which leaves 16 for main
// alone and 1 for overlay alone. Granting or removing one command therefore changes several of
// these numbers together.
TEST(Acl, WindowSetsHaveTheirSizes) {
  auto acl = generated_acl();
  ASSERT_TRUE(acl);
  auto main = commands_of(*acl, "main"), overlay = commands_of(*acl, "overlay");
  EXPECT_EQ(main.size(), 110u);
  EXPECT_EQ(overlay.size(), 95u);
  std::set<std::string> all = main;
  all.insert(overlay.begin(), overlay.end());
  EXPECT_EQ(all.size(), 111u);
  std::set<std::string> both;
  for (const auto& c : main) {
    if (overlay.count(c)) both.insert(c);
  }
  EXPECT_EQ(both.size(), 94u);
  std::set<std::string> overlay_only;
  for (const auto& c : overlay) {
    if (!main.count(c)) overlay_only.insert(c);
  }
  EXPECT_EQ(overlay_only, std::set<std::string>{"plugin:window|set_size"});
  std::set<std::string> main_only;
  for (const auto& c : main) {
    if (!overlay.count(c)) main_only.insert(c);
  }
  EXPECT_EQ(main_only.size(), 16u);
  // What main has beyond overlay must come from these four plug-ins. A new main-only command of
  // another plug-in fails here by name, even if the counts above were adjusted.
  for (const auto& c : main_only) {
    EXPECT_TRUE(c.starts_with("plugin:autostart|") || c.starts_with("plugin:http|") ||
                c.starts_with("plugin:sql|") || c.starts_with("plugin:updater|"))
        << c;
  }
  // Checked on the union, so neither window may hold a command of these three plug-ins.
  for (const auto& prefix : {"plugin:global-shortcut|", "plugin:deep-link|", "plugin:log|"}) {
    for (const auto& c : all) EXPECT_FALSE(c.starts_with(prefix)) << c;
  }
}

// Unlike commands_of, grants() keeps repeats: 2 means that two records give the command to that
// window, and 0 means that it is refused. The zero rows include a window label that no record
// covers and a command without a plug-in prefix.
TEST(Acl, GrantCountsAndScopes) {
  auto acl = generated_acl();
  struct Row {
    const char* command;
    const char* window;
    size_t grants;
  } rows[] = {
      {"plugin:sql|close", "main", 2},
      {"plugin:sql|load", "main", 2},
      {"plugin:sql|select", "main", 2},
      {"plugin:sql|execute", "main", 1},
      {"plugin:window|current_monitor", "main", 2},
      {"plugin:window|outer_size", "main", 2},
      {"plugin:window|primary_monitor", "main", 1},
      {"plugin:window|available_monitors", "overlay", 2},
      {"plugin:window|current_monitor", "overlay", 2},
      {"plugin:window|primary_monitor", "overlay", 2},
      {"plugin:window|outer_size", "overlay", 2},
      {"plugin:window|set_size", "overlay", 1},
      {"plugin:window|set_size", "main", 0},
      {"plugin:sql|select", "overlay", 0},
      {"plugin:http|fetch", "overlay", 0},
      {"plugin:updater|check", "overlay", 0},
      {"plugin:autostart|enable", "overlay", 0},
      {"plugin:app|version", "other", 0},
      {"paste_text", "main", 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(acl->grants(r.command, r.window).size(), r.grants) << r.command << " " << r.window;

  // The order matters, because scope ids follow it from 1: "fetch" at index 0 has scope 1 and
  // "fetch_cancel_body" at index 4 has scope 5.
  const char* http[] = {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body",
                        "fetch_cancel_body"};
  for (uint32_t i = 0; i < 5; ++i) {
    auto g = acl->grants(std::string("plugin:http|") + http[i], "main");
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].scope, i + 1);
    const auto& scope = acl->scope(i + 1);
    ASSERT_EQ(scope["allow"].size(), 3u);
    EXPECT_EQ(scope["allow"][0], shell::json({{"url", "http://localhost:*/*"}}));
    EXPECT_EQ(scope["allow"][1], shell::json({{"url", "http://127.0.0.1:*/*"}}));
    // The product server's entry is the one the HTTP plug-in enforces, from the same setting.
    EXPECT_EQ(scope["allow"][2]["url"].get<std::string>(), config::http_allowed_urls()[2]);
    EXPECT_TRUE(scope["deny"].empty());
  }
  // The id after the last scope yields JSON null.
  EXPECT_TRUE(acl->scope(6).is_null());
}

// Each document breaks one rule: the top level is an array, capabilities are absent, a permission
// name is undefined, "a" and "b" include each other, scope 1 is not in the empty scopes, or a
// command is a number.
TEST(Acl, BadDocumentsAreErrors) {
  const char* docs[] = {
      "[]",
      R"({"permissions":{}})",
      R"({"permissions":{},"capabilities":[{"windows":["main"],"permissions":["nope"]}]})",
      R"({"permissions":{"a":{"includes":["b"]},"b":{"includes":["a"]}},"capabilities":[{"windows":["main"],"permissions":["a"]}]})",
      R"({"scopes":{},"permissions":{"a":{"commands":[{"command":"plugin:http|fetch","scope":1}]}},"capabilities":[{"windows":["main"],"permissions":["a"]}]})",
      R"({"permissions":{"a":{"commands":[3]}},"capabilities":[{"windows":["main"],"permissions":["a"]}]})",
  };
  for (const char* d : docs) EXPECT_FALSE(shell::Acl::parse(d)) << d;
  // A capability for the remote context is valid input but grants nothing here, although its
  // window pattern "*" matches main.
  auto remote = shell::Acl::parse(
      R"({"permissions":{"a":{"commands":["plugin:x|y"]}},"capabilities":[{"windows":["*"],"context":"remote","permissions":["a"]}]})");
  ASSERT_TRUE(remote);
  EXPECT_TRUE((*remote)->grants("plugin:x|y", "main").empty());
}

// The shell's check of calls from the pages, through the application.
class Invokes : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests can use app_
  // unchecked. The windows are created here because calls name them by label.
  void SetUp() override {
    auto app = shell::Builder()
                   .window_host(std::make_unique<shell::HeadlessWindowHost>())
                   .invoke_handler([](shell::App&, shell::Invoke& call) {
                     // Returning false declines the command; only own_command is answered here and
                     // claimed with true.
                     if (call.command != "own_command") return false;
                     call.responder.resolve("own");
                     return true;
                   })
                   .build(config::generated_context());
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    for (const auto& w : app_->context().windows) ASSERT_TRUE(app_->create_window(w));
  }
  // The lambda writes to locals by reference, so the answer must arrive before handle_invoke
  // returns. Without one, the caller gets "no answer" and the count check fails; a second answer
  // fails it too.
  shell::Result<shell::json> call(const std::string& window, const std::string& command,
                                  shell::json args = shell::json::object()) {
    shell::Result<shell::json> out = shell::fail("no answer");
    int answers = 0;
    app_->handle_invoke(
        {window, command, std::move(args), shell::Responder([&](shell::Result<shell::json> r) {
           out = std::move(r);
           ++answers;
         })});
    EXPECT_EQ(answers, 1) << command;
    return out;
  }
  std::unique_ptr<shell::App> app_;
};

// A refusal names the command without its "plugin:" prefix and with a dot for the bar. own_command
// has no such prefix and passes from both windows, while "plugin:sql", which lacks the bar, is an
// error.
TEST_F(Invokes, PluginCallsAreCheckedAgainstTheCallersWindow) {
  EXPECT_EQ(call("overlay", "plugin:sql|select").error(),
            "sql.select not allowed on window \"overlay\"");
  EXPECT_EQ(call("main", "plugin:window|set_size", {{"width", 1}, {"height", 1}}).error(),
            "window.set_size not allowed on window \"main\"");
  // A command with nothing to return succeeds with JSON null, hence the comparison with nullptr.
  EXPECT_EQ(*call("overlay", "plugin:window|set_size", {{"width", 200}, {"height", 60}}), nullptr);
  EXPECT_EQ(*call("main", "plugin:app|version"), "1.0.2");
  EXPECT_EQ(*call("overlay", "plugin:app|name"), "Talvo");
  EXPECT_EQ(*call("main", "plugin:app|identifier"), "app.talvo.desktop");
  EXPECT_EQ(*call("main", "own_command"), "own");
  EXPECT_EQ(*call("overlay", "own_command"), "own");
  EXPECT_FALSE(call("main", "plugin:sql").has_value());
  // This error differs from a refusal: it says that the command has no support, not that the
  // window lacks permission.
  EXPECT_EQ(call("main", "plugin:app|bundle_type").error(),
            "plugin command plugin:app|bundle_type is not supported");
}

// The arguments name no window, so the 168 by 56 size must come from the caller's label.
TEST_F(Invokes, WindowCommandsActOnTheCallingWindow) {
  auto size = call("overlay", "plugin:window|outer_size");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, shell::json({{"width", 168}, {"height", 56}}));
  auto monitor = call("main", "plugin:window|primary_monitor");
  ASSERT_TRUE(monitor);
  EXPECT_EQ((*monitor)["size"], shell::json({{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ((*monitor)["scaleFactor"], 1.0);
  EXPECT_TRUE(call("main", "plugin:window|available_monitors")->is_array());
  EXPECT_FALSE(call("overlay", "plugin:window|set_size", {{"width", "wide"}, {"height", 1}}));
}

// "a" goes to both windows and "b" to main alone, although overlay sends it. The emit without an
// event name must fail and leave no record, or the lists below would differ.
TEST_F(Invokes, EventsReachEveryWindowOrOneLabel) {
  ASSERT_TRUE(call("main", "plugin:event|emit", {{"event", "a"}, {"payload", {{"n", 1}}}}));
  ASSERT_TRUE(call("overlay", "plugin:event|emit_to",
                   {{"target", "main"}, {"event", "b"}, {"payload", 2}}));
  EXPECT_FALSE(call("main", "plugin:event|emit", {{"payload", 1}}));
  auto host = dynamic_cast<shell::HeadlessWindowHost*>(&app_->window_host());
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& w : host->windows()) {
    for (const auto& [name, payload] : w->record().events) seen[w->label()].push_back(name);
  }
  EXPECT_EQ(seen["main"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen["overlay"], (std::vector<std::string>{"a"}));
}

}  // namespace
