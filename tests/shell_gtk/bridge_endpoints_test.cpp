// The bridge's endpoints for large payloads: answers by one-time ticket, calls with bytes, and
// the refusals that keep them to the calling window of the application's own pages.
#include "shell/bridge_endpoints.h"

#include <gtest/gtest.h>

#include <future>

#include "shell/bridge.h"
#include "tests/core/test_app.h"

namespace {

using shell::json;
using shell::bridge::EndpointAnswer;
using shell::bridge::EndpointRequest;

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
  for (const auto& v : values) EXPECT_EQ(shell::bridge::to_json_text(v), v.dump()) << v.dump();
  // Invalid UTF-8 is replaced, as before.
  EXPECT_EQ(shell::bridge::to_json_text(json("bad \xff")), "\"bad \xEF\xBF\xBD\"");
}

TEST(BridgeEndpoints, LargeAnswersGoByTicketOnceAndOnlyToTheirWindow) {
  shell::bridge::AnswerTickets tickets;
  const json small = {{"pcm_base64", "QUJD"}};
  EXPECT_EQ(shell::bridge::deliver_answer(tickets, "main", 3, small),
            shell::bridge::answer_script(3, small));
  EXPECT_EQ(tickets.size(), 0u);

  const json large = {{"pcm_base64", std::string(shell::bridge::kInlineAnswerLimit, 'Q')},
                      {"frames", 7}};
  std::string script = shell::bridge::deliver_answer(tickets, "main", 4, large);
  const std::string head =
      "window.__TALVO_BRIDGE__&&window.__TALVO_BRIDGE__.__answerTicket(4,true,\"";
  ASSERT_TRUE(script.starts_with(head)) << script.substr(0, 100);
  const std::string ticket = script.substr(head.size(), 32);
  EXPECT_EQ(script.substr(head.size() + 32), "\");");
  EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Another window cannot take it, and its attempt does not use it up.
  EXPECT_FALSE(tickets.redeem("overlay", ticket));
  auto text = tickets.redeem("main", ticket);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, large.dump());
  EXPECT_FALSE(tickets.redeem("main", ticket));
  // Two answers get two tickets; a reloaded page's tickets go.
  auto a = shell::bridge::deliver_answer(tickets, "main", 5, large);
  auto b = shell::bridge::deliver_answer(tickets, "main", 6, large);
  EXPECT_NE(a.substr(head.size(), 32), b.substr(head.size(), 32));
  tickets.clear("main");
  EXPECT_EQ(tickets.size(), 0u);
}

TEST(BridgeEndpoints, ServeOnlyTheCallingWindowOfTheOwnPages) {
  testing_support::TestApp test;
  shell::bridge::AnswerTickets tickets;
  const std::string ticket = [&] {
    auto s = shell::bridge::deliver_answer(
        tickets, "main", 1, json(std::string(shell::bridge::kInlineAnswerLimit + 1, 'Q')));
    return s.substr(s.find("\"") + 1, 32);
  }();
  const std::string own = "talvo-app://localhost";
  const std::string call =
      R"({"id":9,"cmd":"plugin:http|fetch","args":{"clientConfig":{"url":"http://example.com/"}}})";

  struct Row {
    const char* what;
    EndpointRequest request;
    int status;
    std::string body;  // the answer's body, or its start
  } rows[] = {
      {"a ticket of another window",
       {"GET", "/__talvo__/answer/" + ticket, {}, {}, own + "/overlay", "overlay", ""},
       404,
       "no such answer"},
      {"a ticket from a foreign origin",
       {"GET", "/__talvo__/answer/" + ticket, "https://evil.example", {}, own + "/", "main", ""},
       403,
       "bridge endpoints serve only the application's own page origin"},
      {"a view showing another page",
       {"GET", "/__talvo__/answer/" + ticket, {}, {}, "https://evil.example/", "main", ""},
       403,
       "bridge endpoints serve only the application's own pages"},
      {"a view that is no window of ours",
       {"GET", "/__talvo__/answer/" + ticket, {}, {}, own + "/", "", ""},
       403,
       "bridge endpoints serve only the application's own pages"},
      {"a ticket posted to",
       {"POST", "/__talvo__/answer/" + ticket, own, {}, own + "/", "main", ""},
       405,
       "an answer is fetched with GET"},
      {"the ticket by its window",
       {"GET", "/__talvo__/answer/" + ticket, {}, {}, own + "/", "main", ""},
       200,
       json(std::string(shell::bridge::kInlineAnswerLimit + 1, 'Q')).dump()},
      {"the same ticket again",
       {"GET", "/__talvo__/answer/" + ticket, {}, {}, own + "/", "main", ""},
       404,
       "no such answer"},
      {"an unknown ticket",
       {"GET", "/__talvo__/answer/0123", {}, {}, own + "/", "main", ""},
       404,
       "no such answer"},
      {"a call fetched with GET",
       {"GET", "/__talvo__/invoke", {}, {}, own + "/", "main", ""},
       405,
       "a call is posted"},
      {"a call from another page",
       {"POST",
        "/__talvo__/invoke",
        {},
        "https://evil.example/x",
        own + "/",
        "main",
        call + "\nxyz"},
       403,
       "bridge endpoints serve only the application's own page origin"},
      {"a call from a foreign origin",
       {"POST", "/__talvo__/invoke", "null", {}, own + "/", "main", call + "\nxyz"},
       403,
       "bridge endpoints serve only the application's own page origin"},
      {"a call without its line feed",
       {"POST", "/__talvo__/invoke", own, {}, own + "/", "main", call},
       400,
       "a call is its message, a line feed and its bytes"},
      {"a call that is no message",
       {"POST", "/__talvo__/invoke", own, {}, own + "/", "main", "[1]\nxyz"},
       400,
       "bridge message is not a JSON object"},
      {"a plug-in call without the window's grant",
       {"POST", "/__talvo__/invoke", own, {}, own + "/overlay", "overlay", call + "\nxyz"},
       200,
       R"({"ok":false,"value":"http.fetch not allowed on window \"overlay\""})"},
      {"a granted plug-in call, as WebKit sends it: no Origin, the page as Referer",
       {"POST",
        "/__talvo__/invoke",
        {},
        own + "/",
        own + "/",
        "main",
        R"({"id":2,"cmd":"plugin:app|version"})"
        "\n"},
       200,
       R"({"ok":true,"value":"1.0.2"})"},
      {"an own command, open to both windows",
       {"POST",
        "/__talvo__/invoke",
        own,
        {},
        own + "/overlay",
        "overlay",
        R"({"id":3,"cmd":"target_os"})"
        "\n\x01"},
       200,
       R"({"ok":true,"value":")"},
      {"another path",
       {"GET", "/__talvo__/other", {}, {}, own + "/", "main", ""},
       404,
       "no such bridge endpoint"},
  };
  // In order: the refused attempts leave the ticket for its window, which takes it once.
  for (auto& r : rows) {
    std::promise<EndpointAnswer> done;
    auto answer = done.get_future();
    shell::bridge::serve_endpoint(*test.app, tickets, r.request,
                                  [&done](EndpointAnswer a) { done.set_value(std::move(a)); });
    auto a = answer.get();
    EXPECT_EQ(a.status, r.status) << r.what;
    EXPECT_EQ(a.body.substr(0, r.body.size()), r.body) << r.what;
  }
}

}  // namespace
