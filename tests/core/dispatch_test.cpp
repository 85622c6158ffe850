/*
 * Tests how a call by name and JSON arguments becomes one answer. A small table of made-up
 * commands goes through the real dispatcher, which finds the name, checks the arguments, runs the
 * handler on the calling thread or the pool and answers with a result or a text. The handlers
 * leave traces in two globals, so a test can tell whether and where one ran. The last tests use
 * the application's own table and check its shape and a few real commands. Tests that count runs
 * or answers must reset or wait first, since work on the pool ends later.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "src/commands/norik.h"
#include "test_app.h"

using shell::json;
using testing_support::TestApp;

namespace {

// A small table with one command of every argument type, plus failing and async ones.
std::atomic<int> g_runs{0};
// The thread of the latest echo run. It is a plain variable, so a test may read it only after the
// call has been answered.
std::thread::id g_thread;

// "mode" is the only optional entry, so leaving out one of the others must be refused.
constexpr shell::ArgSpec kAll[] = {
    {"text", shell::ArgType::String},  {"mode", shell::ArgType::String, shell::kOptional},
    {"flag", shell::ArgType::Bool},    {"margin", shell::ArgType::Float64},
    {"channels", shell::ArgType::U16}, {"rate", shell::ArgType::U32},
    {"days", shell::ArgType::U64}};

// Sends each argument back through the getter of its type, so the result shows what the handler
// really received. An absent and a null "mode" both become null. The names must match those in
// kAll.
shell::Result<json> echo(commands::Call& c) {
  ++g_runs;
  g_thread = std::this_thread::get_id();
  json out;
  out["text"] = c.args.str("text");
  out["mode"] = c.args.opt_str("mode") ? json(*c.args.opt_str("mode")) : json(nullptr);
  out["flag"] = c.args.boolean("flag");
  out["margin"] = c.args.f64("margin");
  out["channels"] = c.args.u16("channels");
  out["rate"] = c.args.u32("rate");
  out["days"] = c.args.u64("days");
  return out;
}
shell::Result<json> failing(commands::Call&) { return shell::fail("not recording"); }
// An exception, unlike the failure returned above, has to be turned into a text by the dispatcher.
shell::Result<json> throwing(commands::Call&) { throw std::runtime_error("worker panicked"); }

// The async rows end with a join label, which is put before the text of an exception:
// "throwing_async join: worker panicked".
const commands::CommandDef kTestTable[] = {
    {"echo", commands::Kind::Sync, kAll, {}, echo},
    {"echo_async", commands::Kind::Async, kAll, {}, echo, "echo_async join"},
    {"failing", commands::Kind::Sync, {}, {}, failing},
    {"throwing_async", commands::Kind::Async, {}, {}, throwing, "throwing_async join"},
};

// A valid call that the cases alter by one key each. The integers stand at the top of their
// ranges, so one more is out of range; margin is an integer on purpose, as a float argument must
// take one.
json good_args() {
  return {{"text", "hi"},
          {"mode", "type"},
          {"flag", true},
          {"margin", 150},
          {"channels", 65535},
          {"rate", 4294967295u},
          {"days", 18446744073709551615ull}};
}

// Given to TestApp so that it answers from the small table; a TestApp made without it uses the
// application's own commands.
bool test_dispatch(shell::App& app, shell::Invoke& call) {
  return commands::dispatch(kTestTable, app, call);
}

// Takes the base by value, so the shared good arguments are never changed.
json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}
json without(json base, const std::string& key) {
  base.erase(key);
  return base;
}

struct Case {
  std::string name;
  std::string command;
  json args;
  bool ok;
  std::string expect;  // substring of the failure text, or of the result's dump
};

// gtest finds this through the type's namespace and prints the case's name where it would
// otherwise dump bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DispatchConventions : public ::testing::TestWithParam<Case> {};

TEST_P(DispatchConventions, AnswersOnceWithResultOrText) {
  const auto& c = GetParam();
  TestApp t(test_dispatch);
  // The counter is shared by the whole process and still holds the runs of earlier cases.
  g_runs = 0;
  auto r = t.call(c.command, c.args);
  if (c.ok) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_NE(r->dump().find(c.expect), std::string::npos) << r->dump();
  } else {
    ASSERT_FALSE(r.has_value()) << r->dump();
    EXPECT_NE(r.error().find(c.expect), std::string::npos) << r.error();
    // Only the echo handlers count their runs, so only they can show that refused arguments
    // stopped the call in time.
    if (c.command == "echo" || c.command == "echo_async") {
      EXPECT_EQ(g_runs, 0) << "ran despite bad args";
    }
  }
}

const json kGood = good_args();

// Limits come in pairs: 65535 passes and 65536 does not. 70000 cut to 16 bits would become a
// plausible 4464, so it must be refused, not shortened. 2^64 and 1e3 are both read by the JSON
// library as floating-point numbers, which is why even the whole number 1e3 is no u64. The last
// argument turns each case's name into the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchConventions,
    ::testing::Values(
        Case{"all_types", "echo", kGood, true, R"("days":18446744073709551615)"},
        Case{"async_same_answer", "echo_async", kGood, true, R"("rate":4294967295)"},
        Case{"unknown_name", "ech", kGood, false, "command ech not found"},
        Case{"wrong_case", "Echo", kGood, false, "command Echo not found"},
        Case{"trailing_space", "echo ", kGood, false, "not found"},
        Case{"missing_string", "echo", without(kGood, "text"), false, "`text` for command `echo`"},
        Case{"null_string", "echo", with(kGood, "text", nullptr), false,
             "`text` for command `echo`"},
        Case{"number_for_string", "echo", with(kGood, "text", 5), false, "`text`"},
        Case{"optional_missing", "echo", without(kGood, "mode"), true, R"("mode":null)"},
        Case{"optional_null", "echo", with(kGood, "mode", nullptr), true, R"("mode":null)"},
        Case{"optional_wrong_type", "echo", with(kGood, "mode", false), false, "`mode`"},
        Case{"bool_as_number", "echo", with(kGood, "flag", 1), false, "`flag`"},
        Case{"float_from_integer", "echo", with(kGood, "margin", 150), true, R"("margin":150.0)"},
        Case{"float_fraction", "echo", with(kGood, "margin", 150.5), true, R"("margin":150.5)"},
        Case{"float_as_string", "echo", with(kGood, "margin", "150"), false, "`margin`"},
        Case{"u16_max", "echo", with(kGood, "channels", 65535), true, R"("channels":65535)"},
        Case{"u16_over", "echo", with(kGood, "channels", 65536), false, "`channels`"},
        Case{"u16_70000", "echo", with(kGood, "channels", 70000), false, "`channels`"},
        Case{"u16_negative", "echo", with(kGood, "channels", -1), false, "`channels`"},
        Case{"u16_fraction", "echo", with(kGood, "channels", 1.5), false, "`channels`"},
        Case{"u32_zero", "echo", with(kGood, "rate", 0), true, R"("rate":0)"},
        Case{"u32_over", "echo", with(kGood, "rate", 4294967296ull), false, "`rate`"},
        Case{"u64_negative", "echo", with(kGood, "days", -5), false, "`days`"},
        Case{"u64_beyond_64_bits", "echo", with(kGood, "days", json::parse("18446744073709551616")),
             false, "`days`"},
        Case{"u64_exponent", "echo", with(kGood, "days", json::parse("1e3")), false, "`days`"},
        Case{"args_not_object", "echo", json::array({1}), false,
             "expected an object, got a list of 1 value"},
        Case{"failure_is_plain_text", "failing", json::object(), false, "not recording"},
        Case{"join_failure", "throwing_async", json::object(), false,
             "throwing_async join: worker panicked"}),
    [](const auto& info) { return info.param.name; });

TEST(Dispatch, ExtraKeysAreIgnored) {
  TestApp t(test_dispatch);
  auto r = t.call("echo", with(kGood, "unused", "x"));
  ASSERT_TRUE(r.has_value());
}

TEST(Dispatch, FailureTextIsExactlyTheCommandsText) {
  TestApp t(test_dispatch);
  auto r = t.call("failing");
  ASSERT_FALSE(r.has_value());
  // Equality, where the table above only looks for a part: nothing may be added around a command's
  // own text.
  EXPECT_EQ(r.error(), "not recording");
}

TEST(Dispatch, SyncRunsOnCallingThreadAsyncOnThePool) {
  TestApp t(test_dispatch);
  ASSERT_TRUE(t.call("echo", kGood).has_value());
  // t.call returns only with the answer, so the handler has already stored its thread.
  EXPECT_EQ(g_thread, std::this_thread::get_id());
  ASSERT_TRUE(t.call("echo_async", kGood).has_value());
  EXPECT_NE(g_thread, std::this_thread::get_id());
}

TEST(Dispatch, ExactlyOneAnswerPerCall) {
  TestApp t(test_dispatch);
  // Atomic, because the async answers are counted on the pool's threads.
  std::atomic<int> answers{0};
  for (const char* cmd : {"echo", "echo_async", "failing", "throwing_async", "nope"}) {
    // The unknown name "nope" must be answered too; a caller left without an answer would wait for
    // ever.
    t.app->handle_invoke({"main", cmd, kGood, shell::Responder([&](auto) { ++answers; })});
  }
  // The async calls may still be running here. Waiting makes the count final, and also keeps
  // answers alive for the responders that refer to it.
  t.app->pool().wait_idle();
  EXPECT_EQ(answers, 5);
}

TEST(CommandTable, HasTheThirtyFourCommandsOnce) {
  auto table = commands::table();
  ASSERT_EQ(table.size(), 34u);
  std::set<std::string_view> names;
  int async = 0;
  for (const auto& def : table) {
    // insert reports false for a name already present, so a duplicate is named in the failure.
    EXPECT_TRUE(names.insert(def.name).second) << def.name;
    if (def.kind == commands::Kind::Async) {
      ++async;
      // Without a label the text of an exception thrown on the pool would not say which command it
      // came from.
      EXPECT_FALSE(def.join_label.empty()) << def.name;
    }
  }
  EXPECT_EQ(async, 11);  // the eight of the pipeline and the three settings openers
  EXPECT_EQ(commands::find(table, "paste_text")->join_label, "paste join");
}

TEST(CommandTable, RealCommandsFollowTheConventions) {
  TestApp t;
  // Argument errors come before the command runs; a missing optional is no value.
  EXPECT_NE(t.call("paste_text", json::object()).error().find("`text`"), std::string::npos);
  EXPECT_NE(
      t.call("save_recording_wav", {{"pcmBase64", ""}, {"sampleRate", 16000}, {"channels", 70000}})
          .error()
          .find("`channels`"),
      std::string::npos);
  EXPECT_NE(
      t.call("save_recording_wav", {{"pcmBase64", ""}, {"sampleRate", 16000}, {"channels", -1}})
          .error()
          .find("`channels`"),
      std::string::npos);
  // The first round leaves the key out and the second sets a device. The explicit null afterwards
  // therefore has something to clear, and the empty device below proves that it did.
  for (json name : {json(nullptr), json("USB Mic")}) {
    json args = json::object();
    if (!name.is_null()) args["name"] = name;
    ASSERT_TRUE(t.call("set_input_device", args).has_value());
  }
  ASSERT_TRUE(t.call("set_input_device", {{"name", nullptr}}).has_value());
  EXPECT_EQ(t.app->state<audio::AudioRecorder>().device(), std::nullopt);
  // backend_info answers from both windows with its keys in order.
  for (const char* window : {"main", "overlay"}) {
    auto r = t.call("backend_info", json::object(), window);
    ASSERT_TRUE(r.has_value());
    // The text is compared as a whole, key order included. It is not alphabetical, so the JSON
    // type has to keep the order of insertion.
    EXPECT_EQ(r->dump(), R"({"port":0,"bearer_token":"","version":""})");
  }
}

TEST(CommandTable, CancelBeforeASignInHasNoEffect) {
  TestApp t;
  ASSERT_TRUE(t.call("norik_cancel_loopback").has_value());
  EXPECT_TRUE(t.app->state<commands::NorikAuthCancel>().cancelled.load());
  // The call is made by hand so that only the command's prepare step runs and no sign-in starts.
  // The cancel left its flag set; prepare clears it, so an early cancel does not end the next
  // sign-in.
  commands::Call call{*t.app, shell::Args(json::object())};
  commands::find(commands::table(), "norik_loopback_authorize")->prepare(call);
  EXPECT_FALSE(t.app->state<commands::NorikAuthCancel>().cancelled.load());
}

}  // namespace
