/*
 * Checks the path of a page's message through the bridge and back. receive tests the page's origin
 * and parses the text into an id, a command, arguments and bytes; dispatch runs it for a window;
 * and the result is written as a script that settles the call under its id. An error keeps the id
 * where it can be read, so that a refused call is still answered, and 0 means there is none to
 * answer. The tests work on text alone, except the one on posted messages, which builds
 * applications.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "tests/core/test_app.h"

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
  // Left-out args become an empty object, while left-out bytes stay null, which keeps a call
  // without bytes apart from one with an empty list.
  EXPECT_EQ(no_args->args, shell::json::object());
  EXPECT_TRUE(no_args->bytes.is_null());
  auto with_bytes =
      parse_message(R"({"id":3,"cmd":"x","bytes":["AA==",{"held":2,"as":"base64"}]})");
  ASSERT_TRUE(with_bytes);
  // The pieces come through as they were sent, neither decoded nor looked up; bytes_of_pieces does
  // that later.
  EXPECT_EQ(with_bytes->bytes, shell::json::parse(R"(["AA==",{"held":2,"as":"base64"}])"));

  // Only a positive whole number counts as an id, which leaves 0 free to mean none. Once the id is
  // good, a fault in cmd, args or bytes is reported under it, so the page's call can be settled.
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
  // These texts fail as JSON, so the id has to be found without a complete parse. It must stand at
  // the top level: the 3 inside args does not count, nor does the string "3". In the first row
  // "\x01" is an ordinary literal between raw ones, to put the control byte itself into the
  // message.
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

// Writes all openings and then all closings: nested(2) is [[]]. With an object's opening the
// innermost value is missing, as in {"a":{"a":}}, so that text is not valid JSON and suits only
// the bounds check.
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
  // The message and its args are two levels themselves, so the payload may use two fewer than the
  // limit: 126 of 128.
  EXPECT_TRUE(
      parse_message(R"({"id":9,"cmd":"x","args":{"p":)" + nested(shell::kMaxJsonDepth - 2) + "}}"));

  // The bounds check looks at depth and not at grammar: the last row is no JSON but stays within,
  // because closing brackets without an opening one must not upset the count. One level over the
  // limit fails for arrays and objects alike.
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
  // The guard before && makes the script do nothing in a page without the bridge object. The
  // arguments are the call's id, whether it succeeded, and the value or failure text as JSON,
  // which JavaScript reads as an expression.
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

// A large answer reaches the page as its JSON text in a string literal: the literal reads back
// as the text (JSON's string syntax is JavaScript's, for the escapes written here) for every
// character at every place of the 16-character steps and their remainder, and only quotes,
// backslashes and control characters are escaped.
TEST(Bridge, StringLiteralsReadBackAsTheirText) {
  std::string base(40, ' ');
  for (size_t i = 0; i < base.size(); ++i) base[i] = char('a' + i % 26);
  std::vector<std::string> texts = {"", "\"", "\\\\\"\"", std::string(1, '\0'), "\x1f\x7f ü ✓ 😀"};
  const std::vector<std::string> characters = {"\"",   "\\",   "\n", "\t", std::string(1, '\0'),
                                               "\x1f", "\x7f", "ü",  "✓"};
  for (const auto& c : characters) {
    // In the 40-character base, 0 and 15 are the ends of the first 16-character step, 16 and 31
    // those of the second, and 39 lies in the remainder of 8. The base has only letters, so the
    // inserted character alone can need an escape.
    for (size_t at : {size_t{0}, size_t{15}, size_t{16}, size_t{31}, size_t{39}})
      texts.push_back(base.substr(0, at) + c + base.substr(at));
  }
  std::string rows = "[";
  for (int i = 0; i < 2000; ++i)
    rows += R"({"id":)" + std::to_string(i) + R"(,"raw":"[0.90 s] \"q\""},)";
  // Each row ends in a comma, and the last comma is overwritten with the bracket that closes the
  // array.
  rows.back() = ']';
  texts.push_back(rows);
  for (const auto& text : texts) {
    // Starts with an x to show that the function appends and leaves what is there; the x is
    // removed before the literal is parsed.
    std::string literal = "x";
    shell::bridge::append_string_literal(literal, text);
    ASSERT_EQ(literal[0], 'x');
    literal.erase(0, 1);
    auto back = shell::parse_outside_json(literal, {});
    ASSERT_TRUE(back) << literal;
    EXPECT_EQ(back->get<std::string>(), text);
    // Two quotes enclose the text, a quote or backslash gains one character, and a control
    // character becomes a six-character escape, five more than before: a single line feed gives 1
    // + 2 + 5 = 8. The loop takes unsigned char because UTF-8 bytes from 0x80 would be negative in
    // a signed one and count as controls.
    size_t escapes = 0, controls = 0;
    for (unsigned char c : text) {
      escapes += c == '"' || c == '\\';
      controls += c < 0x20;
    }
    EXPECT_EQ(literal.size(), text.size() + 2 + escapes + 5 * controls) << literal;
  }
}

// The value travels as JSON text inside a string literal, so a quote within it is escaped twice:
// \" in the text becomes \\\" in the script. Success and failure are written as 1 and 0, and the
// last two arguments are passed on as given.
TEST(Bridge, ALargeAnswerSettlesItsCallWithItsText) {
  using shell::bridge::answer_text_script;
  EXPECT_EQ(
      answer_text_script(7, true, R"({"a":"b\"c","pcm_base64":null})", "pcm_base64", 3),
      R"(window.__TALVO_BRIDGE__&&window.__TALVO_BRIDGE__.__answerText(7,1,"{\"a\":\"b\\\"c\",\"pcm_base64\":null}","pcm_base64",3);)");
  EXPECT_EQ(
      answer_text_script(8, false, R"("no such row")", "", 0),
      R"(window.__TALVO_BRIDGE__&&window.__TALVO_BRIDGE__.__answerText(8,0,"\"no such row\"","",0);)");
}

// Plain text is printable ASCII without quote or backslash: every character that is not, at
// every place of a text long enough for the 16-character steps and their remainder.
TEST(Bridge, PlainTextIsPrintableAsciiWithoutQuoteOrBackslash) {
  std::string text(40, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char(0x20 + (i * 7) % 95);
  for (char& c : text)
    if (c == '"' || c == '\\') c = 'x';
  EXPECT_TRUE(shell::bridge::is_plain_text(text));
  EXPECT_TRUE(shell::bridge::is_plain_text(""));
  for (int c = 0; c < 256; ++c) {
    // Stricter than what a string literal needs: 0x7f and the bytes from 0x80 are not plain,
    // though append_string_literal writes them unescaped.
    const bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    for (size_t at : {size_t{0}, size_t{15}, size_t{16}, size_t{31}, size_t{39}}) {
      std::string t = text;
      t[at] = char(c);
      EXPECT_EQ(shell::bridge::is_plain_text(t), plain) << c << " at " << at;
    }
  }
}

TEST(Bridge, InitScriptCarriesTheLabelAndTheHandler) {
  auto main = shell::bridge::init_script("main");
  EXPECT_NE(main.find(R"(label: "main")"), std::string::npos);
  EXPECT_NE(main.find("messageHandlers.talvo"), std::string::npos);
  // In a frame window.top is not window, so this comparison lets the script tell a frame from the
  // view's own page.
  EXPECT_NE(main.find("window.top !== window"), std::string::npos);
  // The placeholder must be gone from the script, or the page would get it in place of its
  // window's label.
  EXPECT_EQ(main.find("@LABEL@"), std::string::npos);
  EXPECT_NE(shell::bridge::init_script("overlay"), main);
  EXPECT_EQ(shell::bridge::page_url("/overlay"), "talvo-app://localhost/overlay");
  EXPECT_EQ(shell::bridge::page_url("/"), "talvo-app://localhost/");
}

// A posted message from the page to its answer, on the headless window host: refused for a page
// of another origin or when it does not parse (answered when it has an id), or dispatched to
// the application with the window's grants.
TEST(Bridge, APostedMessageIsRefusedOrDispatched) {
  testing_support::TestApp test;
  const std::string own = "talvo-app://localhost/";
  const std::string version = R"({"id":5,"cmd":"plugin:app|version"})";
  struct Row {
    const char* what;
    std::optional<std::string> page;
    std::string window;
    std::string text;
    uint64_t id;  // the call answered; 0: none
    bool ok;
    std::string answer;  // the answer's value or failure text
    std::string log;     // what a refusal logs
  } rows[] = {
      {"a granted plug-in call", own, "main", version, 5, true, R"("1.0.2")", ""},
      {"an own command", own + "overlay?x#y", "overlay", R"({"id":6,"cmd":"target_os"})", 6, true,
       R"("linux")", ""},
      {"a plug-in call without the window's grant", own + "overlay", "overlay",
       R"({"id":7,"cmd":"plugin:sql|execute","args":{"db":"x"}})", 7, false,
       R"("sql.execute not allowed on window \"overlay\"")", ""},
      {"no such command", own, "main", R"({"id":8,"cmd":"no_such"})", 8, false,
       R"("command no_such not found")", ""},
      {"a page of another origin", "https://evil.example/", "main", version, 5, false,
       R"("bridge calls are only served to the application's own pages")",
       "bridge call from https://evil.example/ refused"},
      {"a look-alike host", "talvo-app://localhost.evil.example/", "main", version, 5, false,
       R"("bridge calls are only served to the application's own pages")",
       "bridge call from talvo-app://localhost.evil.example/ refused"},
      {"a view without a page", std::nullopt, "main", version, 5, false,
       R"("bridge calls are only served to the application's own pages")",
       "bridge call from (no page) refused"},
      {"another origin's message that does not parse", "https://evil.example/", "main",
       R"({"id":4,"cmd":""})", 0, false, "", "bridge call from https://evil.example/ refused"},
      {"no command name", own, "main", R"({"id":4,"cmd":""})", 4, false,
       R"("bridge message has no command name")",
       "bridge message refused: bridge message has no command name"},
      {"broken JSON after the id", own, "main", R"({"id":9,"cmd":"x","args":{"a":tru}})", 9, false,
       R"("bridge message refused: )", "bridge message refused: bridge message refused: "},
      {"no id", own, "main", R"({"cmd":"x"})", 0, false, "",
       "bridge message refused: bridge message has no positive integer id"},
  };
  for (const auto& r : rows) {
    std::promise<std::pair<uint64_t, shell::Result<shell::json>>> answered;
    auto answer = answered.get_future();
    // The origin decides before the text does. A foreign page's message that parses is refused
    // under its id, 5, but one that does not gets 0, while the same text from an own page is
    // answered under its id, 4.
    auto message = shell::bridge::receive(r.page, r.text);
    if (message) {
      // Copied out before the message is moved into dispatch, and captured by value for the
      // responder.
      const uint64_t id = message->id;
      shell::bridge::dispatch(test.app.get(), r.window, std::move(*message),
                              shell::Responder([&answered, id](shell::Result<shell::json> a) {
                                answered.set_value({id, std::move(a)});
                              }));
    } else {
      EXPECT_EQ(message.error().log.substr(0, r.log.size()), r.log) << r.what;
      EXPECT_FALSE(r.log.empty()) << r.what;
      // A refused message does not reach dispatch, so the test fills the promise itself and both
      // ways meet at the checks below.
      answered.set_value({message.error().id, shell::fail(message.error().answer)});
    }
    auto [id, result] = answer.get();
    EXPECT_EQ(id, r.id) << r.what;
    if (!r.id) continue;
    EXPECT_EQ(bool(result), r.ok) << r.what;
    // A failure text is dumped as a JSON string too, hence the quotes in the expected answers.
    // Only the start is compared, since the row with broken JSON gives just the beginning of its
    // error.
    const std::string text = result ? result->dump() : shell::json(result.error()).dump();
    EXPECT_EQ(text.substr(0, r.answer.size()), r.answer) << r.what;
  }

  // Whatever the handler does, the call is answered once.
  testing_support::TestApp throwing(
      [](shell::App&, shell::Invoke&) -> bool { throw std::runtime_error("the handler broke"); });
  // A handler that throws is answered with the exception's text, and a null application with a
  // failure. A second answer to the same call would make set_value throw.
  struct Case {
    shell::App* app;
    std::string answer;
  } cases[] = {{throwing.app.get(), "the handler broke"},
               {nullptr, "the application is not ready"}};
  for (const auto& c : cases) {
    std::promise<shell::Result<shell::json>> answered;
    auto answer = answered.get_future();
    shell::bridge::dispatch(c.app, "main", *shell::bridge::receive(own, R"({"id":1,"cmd":"x"})"),
                            shell::Responder([&answered](shell::Result<shell::json> a) {
                              answered.set_value(std::move(a));
                            }));
    EXPECT_EQ(answer.get().error(), c.answer);
  }
}

}  // namespace
