// The bridge's large payloads: the JSON text of answers, and the endpoint for calls with bytes
// with the refusals that keep it to the calling window of the application's own pages.
#include "shell/bridge_endpoints.h"

#include <gtest/gtest.h>

#include <future>

#include "shell/bridge.h"
#include "tests/core/test_app.h"

namespace {

using shell::json;
using shell::bridge::EndpointAnswer;
using shell::bridge::EndpointRequest;

// The library's dump() is the yardstick, so the table mixes a long run of characters that need no
// escape, text with quotes, backslashes and control characters, UTF-8 beyond ASCII, and nested
// values.
TEST(BridgeEndpoints, JsonTextIsTheLibrarysForEveryKindOfValue) {
  const json values[] = {
      json("QUJD+/=="),
      json(std::string(100000, 'A')),
      json("a \"quoted\" \\ back\nslash\t</script>"),
      json("ünïcødé ✓"),
      json("\x7f del"),
      json({{"pcm_base64", "QUJD"}, {"frames", 3}, {"n", nullptr}, {"f", 1.5}, {"b", true}}),
      json::array({1, "two", json::array(), json::object(), -3}),
  };
  // dump() throws on invalid UTF-8 by default, so each value in the table has to be valid; the
  // invalid byte below is compared with a written-out result instead.
  for (const auto& v : values) EXPECT_EQ(shell::bridge::to_json_text(v), v.dump()) << v.dump();
  // Invalid UTF-8 is replaced, as before.
  EXPECT_EQ(shell::bridge::to_json_text(json("bad \xff")), "\"bad \xEF\xBF\xBD\"");
}

// Two kinds of refusal are told apart by status: the endpoint's own has a 4xx status and plain
// text, while a command the window may not run is still a 200 whose body says ok false.
TEST(BridgeEndpoints, ServeOnlyTheCallingWindowOfTheOwnPages) {
  testing_support::TestApp test;
  const std::string own = "talvo-app://localhost";
  const std::string page = own + "/";
  // A well-formed call: message, line feed and three bytes. The rows refused with 403 on the
  // invoke path send it, so their refusal cannot come from a malformed body.
  const std::string call =
      R"({"id":9,"cmd":"plugin:http|fetch","args":{"clientConfig":{"url":"http://example.com/"}}})"
      "\nxyz";
  const std::string path = "/__talvo__/invoke";

  // The request is filled by position: method, path, Origin, Referer, the page the view shows, the
  // window's label and the body.
  struct Row {
    const char* what;
    EndpointRequest request;
    int status;
    std::string body;  // the answer's body, or its start
  } rows[] = {
      // As WebKit sends the pages' own requests: no Origin, the page as Referer.
      {"a granted plug-in call",
       {"POST",
        path,
        {},
        page,
        page,
        "main",
        R"({"id":2,"cmd":"plugin:app|version"})"
        "\n"},
       200,
       R"({"ok":true,"value":"1.0.2"})"},
      {"an own command, open to both windows",
       {"POST",
        path,
        {},
        {},
        own + "/overlay",
        "overlay",
        R"({"id":3,"cmd":"target_os"})"
        "\n\x01"},
       200,
       R"({"ok":true,"value":")"},
      {"a plug-in call without the window's grant",
       {"POST", path, {}, {}, own + "/overlay", "overlay", call},
       200,
       R"({"ok":false,"value":"http.fetch not allowed on window \"overlay\""})"},
      {"a view showing another page",
       {"POST", path, {}, {}, "https://evil.example/", "main", call},
       403,
       "bridge endpoints serve only the application's own pages"},
      {"a view that is no window of ours",
       {"POST", path, {}, {}, page, "", call},
       403,
       "bridge endpoints serve only the application's own pages"},
      {"a call from a foreign origin",
       {"POST", path, "https://evil.example", {}, page, "main", call},
       403,
       "bridge endpoints serve only the application's own page origin"},
      {"a call from an opaque origin",
       {"POST", path, "null", {}, page, "main", call},
       403,
       "bridge endpoints serve only the application's own page origin"},
      {"a call from another page",
       {"POST", path, {}, "https://evil.example/x", page, "main", call},
       403,
       "bridge endpoints serve only the application's own page origin"},
      {"a call fetched with GET", {"GET", path, {}, {}, page, "main", ""}, 405, "a call is posted"},
      {"a call without its line feed",
       {"POST", path, {}, {}, page, "main", R"({"id":2,"cmd":"plugin:app|version"})"},
       400,
       "a call is its message, a line feed and its bytes"},
      {"a call that is no message",
       {"POST", path, {}, {}, page, "main", "[1]\nxyz"},
       400,
       "bridge message is not a JSON object"},
      {"a call with pieces besides its bytes",
       {"POST",
        path,
        {},
        {},
        page,
        "main",
        R"({"id":2,"cmd":"x","bytes":["AA=="]})"
        "\n"},
       400,
       "a posted call carries its bytes after the line feed"},
      {"another path",
       {"GET", "/__talvo__/answer/0123", {}, {}, page, "main", ""},
       404,
       "no such bridge endpoint"},
      {"a held text of a view that is no window of ours",
       {"GET", "/__talvo__/held/1", {}, {}, page, "", ""},
       403,
       "bridge endpoints serve only the application's own pages"},
  };
  // serve_endpoint hands its answer to a callback, so the row waits on a future. An endpoint that
  // did not answer would hang the test, and a second answer would make set_value throw.
  for (auto& r : rows) {
    std::promise<EndpointAnswer> done;
    auto answer = done.get_future();
    shell::bridge::serve_endpoint(*test.app, r.request,
                                  [&done](EndpointAnswer a) { done.set_value(std::move(a)); });
    auto a = answer.get();
    EXPECT_EQ(a.status, r.status) << r.what;
    EXPECT_EQ(a.body.substr(0, r.body.size()), r.body) << r.what;
  }
}

// Turns the callback into a return value; waiting on the future keeps done alive until the
// callback has set it.
EndpointAnswer serve(testing_support::TestApp& test, EndpointRequest request) {
  std::promise<EndpointAnswer> done;
  auto answer = done.get_future();
  shell::bridge::serve_endpoint(*test.app, std::move(request),
                                [&done](EndpointAnswer a) { done.set_value(std::move(a)); });
  return answer.get();
}

// A held text is served to its own window only, until that window releases it.
TEST(BridgeEndpoints, HeldTextsAreFetchedAndReleasedByTheirWindow) {
  testing_support::TestApp test;
  auto& held = test.app->held_values();
  const std::string page = "talvo-app://localhost/";
  const std::string text(100000, 'Q');
  const uint64_t id = held.hold("main", text);
  const uint64_t other = held.hold("overlay", "for the overlay");
  // The path carries the id alone. The window comes with the request as the label of its view, and
  // a text is found only when both match.
  auto get = [&](std::string path, std::string window) {
    return serve(test, {"GET", "/__talvo__/held/" + path, {}, {}, page, std::move(window), ""});
  };
  auto a = get(std::to_string(id), "main");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, text);
  // Twice: fetching keeps it.
  EXPECT_EQ(get(std::to_string(id), "main").body, text);
  // Another window's id gets the same 404 and text as one that is not held at all, so the answer
  // does not tell which ids exist. An id must be digits to its end: a sign, a trailing letter or
  // nothing is refused, not read as far as it goes.
  for (const auto& [path, window] : std::vector<std::pair<std::string, std::string>>{
           {std::to_string(other), "main"},  // another window's
           {std::to_string(id), "overlay"},
           {"999", "main"},
           {"0", "main"},
           {"+1", "main"},
           {std::to_string(id) + "x", "main"},
           {"", "main"}}) {
    auto refused = get(path, window);
    EXPECT_EQ(refused.status, 404) << path << " " << window;
    EXPECT_EQ(refused.body, "no such held text");
  }
  EXPECT_EQ(serve(test, {"POST", "/__talvo__/held/1", {}, {}, page, "main", ""}).status, 405);

  auto release = [&](std::string body, std::string window) {
    return serve(test,
                 {"POST", "/__talvo__/release", {}, {}, page, std::move(window), std::move(body)});
  };
  // Another window cannot release it; a bad list releases nothing.
  EXPECT_EQ(release(std::to_string(id), "overlay").status, 200);
  // The list is checked whole before anything is released: its first id is held by main, yet the
  // count below is still 1 after the x has failed the request. That count also shows that the
  // overlay's release, though answered 200, took nothing from main.
  auto bad = release(std::to_string(id) + " x", "main");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "a release lists held ids separated by blanks");
  EXPECT_EQ(held.count("main"), 1u);
  EXPECT_EQ(serve(test, {"GET", "/__talvo__/release", {}, {}, page, "main", ""}).status, 405);
  // Blanks at either end and an id that is not held are skipped, so releasing a text that is
  // already gone is no error.
  EXPECT_EQ(release(" 999 " + std::to_string(id) + " ", "main").status, 200);
  EXPECT_EQ(held.count("main"), 0u);
  EXPECT_EQ(get(std::to_string(id), "main").status, 404);
  EXPECT_EQ(held.count("overlay"), 1u);
}

// Holding a text drops the same window's oldest ones until the count and byte bounds are met. The
// bounds apply to each window by itself, so main's many texts leave the overlay's alone.
TEST(BridgeEndpoints, AWindowKeepsItsNewestHeldTexts) {
  shell::bridge::HeldValues held;
  using H = shell::bridge::HeldValues;
  std::vector<uint64_t> ids;
  // Two more than the bound, so ids[0] and ids[1] are dropped and ids[2], with the text "2", is
  // the oldest one kept.
  for (size_t i = 0; i < H::kMaxCount + 2; ++i) ids.push_back(held.hold("main", std::to_string(i)));
  held.hold("overlay", "x");
  EXPECT_EQ(held.count("main"), H::kMaxCount);
  EXPECT_EQ(held.find("main", ids[0]), nullptr);
  EXPECT_EQ(held.find("main", ids[1]), nullptr);
  EXPECT_EQ(*held.find("main", ids[2]), "2");
  EXPECT_EQ(*held.find("main", ids.back()), std::to_string(ids.size() - 1));
  // By size: the newest stays even when it alone is over the bound.
  const std::string big(H::kMaxBytes / 2 + 1, 'A');
  held.hold("main", big);
  // Each big text is just over half the byte bound: with a bound of 100 it would be 51, so one
  // fits and two make 102. Texts go oldest first, so the small ones and then the first big one are
  // dropped, which leaves 1.
  const uint64_t last = held.hold("main", big);
  EXPECT_EQ(held.count("main"), 1u);
  EXPECT_NE(held.find("main", last), nullptr);
  EXPECT_EQ(held.count("overlay"), 1u);
  // Ids are never reused, never 0.
  EXPECT_GT(held.hold("overlay", "y"), last);
}

TEST(BridgeEndpoints, PiecesMakeTheCallsBytes) {
  shell::bridge::HeldValues held;
  const uint64_t pcm = held.hold("main", "AAEC/w==");  // 00 01 02 ff
  const uint64_t text = held.hold("main", "héllo");
  const uint64_t overlay = held.hold("overlay", "AA==");
  const uint64_t not_base64 = held.hold("main", "a-b!");
  auto piece = [](uint64_t id, const char* as) { return json{{"held", id}, {"as", as}}; };
  // A plain string is Base64 in the message itself, while an object names a held text, either to
  // be decoded or to be taken as its UTF-8 bytes. The pieces are joined in list order.
  auto bytes = shell::bridge::bytes_of_pieces(
      held, "main", json::array({"aGVhZA==", piece(pcm, "base64"), piece(text, "text"), ""}));
  ASSERT_TRUE(bytes) << bytes.error();
  // The length 8 has to be given because the literal holds a zero byte, where a C string would
  // end: four bytes of head and four of pcm.
  EXPECT_EQ(*bytes, std::string("head\x00\x01\x02\xff", 8) + "héllo");
  EXPECT_EQ(*shell::bridge::bytes_of_pieces(held, "main", json::array()), "");

  // Room written ahead: kept while a call's bytes do not fit in it, else taken by the call.
  huge_pages::Spare<std::string> room;
  while (room.stock(64, 64, 16) != 0) {
  }
  // 100 bytes do not fit in 64, so the result gets memory of its own and the room stays for a
  // later call.
  const uint64_t long_text = held.hold("main", std::string(100, 'x'));
  auto beyond =
      shell::bridge::bytes_of_pieces(held, "main", json::array({piece(long_text, "text")}), &room);
  EXPECT_EQ(*beyond, std::string(100, 'x'));
  EXPECT_GE(room.capacity(), 64u);
  auto in_room = shell::bridge::bytes_of_pieces(
      held, "main", json::array({"aGVhZA==", piece(pcm, "base64")}), &room);
  EXPECT_EQ(*in_room, std::string("head\x00\x01\x02\xff", 8));
  // Eight bytes come back in a string with a capacity of 64: the call took the prepared buffer
  // itself, and the spare is without it until it is stocked again.
  EXPECT_GE(in_room->capacity(), 64u);
  EXPECT_LT(room.capacity(), 64u);

  // Errors count pieces from 0 and name the first bad one: "AA=" before "AA==" fails as piece 0,
  // and 7 after "AA==" as piece 1. An id held by the overlay is reported in the same words as 999,
  // which is not held.
  struct Row {
    json pieces;
    std::string error;
  } bad[] = {
      {json::object(), "a call's bytes are not a list of pieces"},
      {json::array({"AA=", "AA=="}), "piece 0 of a call's bytes is not valid Base64"},
      {json::array({"AA==", 7}),
       R"(piece 1 of a call's bytes is neither Base64 nor {"held": id, "as": "text" or "base64"})"},
      {json::array({json{{"held", pcm}}}),
       R"(piece 0 of a call's bytes is neither Base64 nor {"held": id, "as": "text" or "base64"})"},
      {json::array({piece(pcm, "hex")}),
       R"(piece 0 of a call's bytes is neither Base64 nor {"held": id, "as": "text" or "base64"})"},
      {json::array({piece(overlay, "base64")}), "piece 0 of a call's bytes names held text " +
                                                    std::to_string(overlay) +
                                                    ", which window main does not hold"},
      {json::array({piece(999, "text")}),
       "piece 0 of a call's bytes names held text 999, which window main does not hold"},
      {json::array({"AA==", piece(not_base64, "base64")}),
       "held text of piece 1 is not valid Base64"},
  };
  for (const auto& r : bad) {
    auto b = shell::bridge::bytes_of_pieces(held, "main", r.pieces);
    ASSERT_FALSE(b) << r.pieces.dump();
    EXPECT_EQ(b.error(), r.error) << r.pieces.dump();
  }
}

}  // namespace
