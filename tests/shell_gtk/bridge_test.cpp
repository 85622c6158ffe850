#include "shell/bridge.h"

#include <gtest/gtest.h>

namespace {

using shell::bridge::is_own_origin;
using shell::bridge::parse_message;

TEST(Bridge, OwnOriginIsExactSchemeAndHost) {
  struct Row {
    const char* uri;
    bool own;
  } rows[] = {
      {"talvo-app://localhost/", true},
      {"talvo-app://localhost", true},
      {"talvo-app://localhost/overlay?x=1#y", true},
      {"talvo-app://localhost?x", true},
      {"talvo-app://localhost.evil.example/", false},
      {"talvo-app://localhost@evil.example/", false},
      {"talvo-app://localhost:8080/", false},
      {"talvo-app://localhostx/", false},
      {"TALVO-APP://localhost/", false},
      {"https://talvo-app.localhost/", false},
      {"https://evil.example/talvo-app://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_own_origin(r.uri), r.own) << r.uri;
}

TEST(Bridge, ParsesCallsAndKeepsTheIdOfBadOnes) {
  auto ok = parse_message(R"({"id":7,"cmd":"plugin:app|version","args":{"a":[1]}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, 7u);
  EXPECT_EQ(ok->cmd, "plugin:app|version");
  EXPECT_EQ(ok->args, shell::json({{"a", {1}}}));
  auto no_args = parse_message(R"({"id":1,"cmd":"x"})");
  // The same key in sibling objects is not a duplicate.
  EXPECT_TRUE(parse_message(R"({"id":2,"cmd":"x","args":{"a":{"k":1},"b":{"k":2}}})"));
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, shell::json::object());
  EXPECT_TRUE(no_args->bytes.is_null());
  auto with_bytes =
      parse_message(R"({"id":3,"cmd":"x","bytes":["AA==",{"held":2,"as":"base64"}]})");
  ASSERT_TRUE(with_bytes);
  EXPECT_EQ(with_bytes->bytes, shell::json::parse(R"(["AA==",{"held":2,"as":"base64"}])"));

  struct Row {
    const char* text;
    uint64_t id;  // the id the error carries
  } bad[] = {
      {"not json", 0},
      {"[1,2]", 0},
      {R"({"cmd":"x"})", 0},
      {R"({"id":0,"cmd":"x"})", 0},
      {R"({"id":-3,"cmd":"x"})", 0},
      {R"({"id":1.5,"cmd":"x"})", 0},
      {R"({"id":"4","cmd":"x"})", 0},
      {R"({"id":4})", 4},
      {R"({"id":4,"cmd":""})", 4},
      {R"({"id":4,"cmd":7})", 4},
      {R"({"id":4,"cmd":"x","args":[1]})", 4},
      {R"({"id":4,"cmd":"x","args":"a"})", 4},
      {R"({"id":4,"cmd":"x","bytes":"AA=="})", 4},
      // A key given twice, at any depth, is refused rather than resolved to the last value.
      {R"({"id":4,"cmd":"x","cmd":"y"})", 4},
      {R"({"id":4,"cmd":"x","args":{"request":{"state":"a","state":"b"}}})", 4},
  };
  for (const auto& r : bad) {
    auto m = parse_message(r.text);
    ASSERT_FALSE(m) << r.text;
    EXPECT_EQ(m.error().id, r.id) << r.text;
  }
}

// JSON.stringify writes a lone surrogate of a page's string as its escape: the text is taken
// with U+FFFD in its place, and pairs, other escapes and escaped backslashes stay as they are.
TEST(Bridge, LoneSurrogatesBecomeTheReplacementCharacter) {
  struct Row {
    const char* escaped;
    std::string text;
  } rows[] = {
      {R"(a\uD800b)", "a\uFFFDb"},
      {R"(a\udc00)", "a\uFFFD"},
      {R"(\uD800\uD800\uDE00)", "\uFFFD\U00010200"},
      {R"(\ud83d\ude00)", "\U0001F600"},
      {R"(\uDE00\uD83D)", "\uFFFD\uFFFD"},
      {R"(\\uD800)", "\\uD800"},
      {R"(\"\uD800\n)", "\"\uFFFD\n"},
      {R"(\u00e9\uD800)", "\u00e9\uFFFD"},
  };
  for (const auto& r : rows) {
    auto m = parse_message(std::string(R"({"id":5,"cmd":"append_transcript","args":{"text":")") +
                           r.escaped + R"("}})");
    ASSERT_TRUE(m) << r.escaped << ": " << m.error().message;
    EXPECT_EQ(m->args["text"], r.text) << r.escaped;
  }
  // Keys and text outside strings are not escapes.
  auto key = parse_message(R"({"id":5,"cmd":"x","args":{"\uDBFF":"\uDBFF"}})");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->args, shell::json({{"\uFFFD", "\uFFFD"}}));
}

// A refused message whose id can be read is answered with the error, whatever made it fail.
TEST(Bridge, ARefusedMessageKeepsTheIdItCarries) {
  struct Row {
    std::string text;
    uint64_t id;
  } rows[] = {
      {R"({"id":6,"cmd":"x","args":{"text":"a)"
       "\x01"
       R"("}})",
       6},
      {R"({"id":7,"cmd":"x","args":{"a":tru}})", 7},
      {R"({"cmd":"x","id":8,"args":)", 8},
      {R"({"id":9,"cmd":"x","args":{"p":)" + std::string(200, '[') + "}}", 9},
      {R"({"args":{"id":3},"cmd":"x",)", 0},
      {R"({"id":"3","cmd":"x",)", 0},
  };
  for (const auto& r : rows) {
    auto m = parse_message(r.text);
    ASSERT_FALSE(m) << r.text;
    EXPECT_EQ(m.error().id, r.id) << r.text;
    EXPECT_TRUE(m.error().message.starts_with("bridge message refused: ")) << m.error().message;
  }
}

std::string nested(size_t levels, const char* open = "[", const char* close = "]") {
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += open;
  for (size_t i = 0; i < levels; ++i) out += close;
  return out;
}

TEST(Bridge, DeeplyNestedMessagesAreRefusedBeforeAValueIsBuilt) {
  // A hundred thousand levels (a few hundred kilobytes) used to overflow the stack.
  auto deep = parse_message(R"({"id":9,"cmd":"plugin:event|emit","args":{"payload":)" +
                            nested(100000) + "}}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "bridge message refused: JSON nested deeper than 128 levels");
  EXPECT_TRUE(
      parse_message(R"({"id":9,"cmd":"x","args":{"p":)" + nested(shell::kMaxJsonDepth - 2) + "}}"));

  struct Row {
    std::string text;
    bool within;
  } rows[] = {
      {nested(shell::kMaxJsonDepth), true},
      {nested(shell::kMaxJsonDepth + 1), false},
      {nested(shell::kMaxJsonDepth + 1, "{\"a\":", "}"), false},
      // Brackets inside strings, escaped quotes included, are text.
      {"[\"" + std::string(1000, '[') + "\\\"[[[\"]", true},
      {std::string(2000, ']') + "[]", true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(bool(shell::check_json_bounds(r.text, {})), r.within) << r.text.substr(0, 40);
  auto big = shell::check_json_bounds(std::string(20, ' '), {.max_bytes = 10});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "JSON text is larger than 10 bytes");
  auto parsed = shell::parse_outside_json("{\"a\":[1]}", {});
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["a"][0], 1);
  EXPECT_EQ(shell::parse_outside_json("{", {}).error(), "not valid JSON");
}

TEST(Bridge, AnswersAndEventsAreSafeScriptLiterals) {
  EXPECT_EQ(shell::bridge::answer_script(3, shell::json("1.0.2")),
            R"(window.__TALVO_BRIDGE__&&window.__TALVO_BRIDGE__.__answer(3,true,"1.0.2");)");
  EXPECT_EQ(
      shell::bridge::answer_script(4, shell::fail("a \"quoted\"\n</script>")),
      R"(window.__TALVO_BRIDGE__&&window.__TALVO_BRIDGE__.__answer(4,false,"a \"quoted\"\n</script>");)");
  // Invalid UTF-8 from native text is replaced, never thrown.
  std::string broken = "bad \xff\xfe bytes";
  EXPECT_NO_THROW({
    auto s = shell::bridge::answer_script(5, shell::json(broken));
    EXPECT_NE(s.find("bad "), std::string::npos);
  });
  EXPECT_EQ(
      shell::bridge::event_script("window://moved", {{"x", 1}, {"y", -2}}),
      R"(window.__TALVO_BRIDGE__&&window.__TALVO_BRIDGE__.__event("window://moved",{"x":1,"y":-2});)");
}

TEST(Bridge, InitScriptCarriesTheLabelAndTheHandler) {
  auto main = shell::bridge::init_script("main");
  EXPECT_NE(main.find(R"(label: "main")"), std::string::npos);
  EXPECT_NE(main.find("messageHandlers.talvo"), std::string::npos);
  EXPECT_NE(main.find("window.top !== window"), std::string::npos);
  EXPECT_EQ(main.find("@LABEL@"), std::string::npos);
  EXPECT_NE(shell::bridge::init_script("overlay"), main);
  EXPECT_EQ(shell::bridge::page_url("/overlay"), "talvo-app://localhost/overlay");
  EXPECT_EQ(shell::bridge::page_url("/"), "talvo-app://localhost/");
}

}  // namespace
