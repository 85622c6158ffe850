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

TEST(BridgeEndpoints, ServeOnlyTheCallingWindowOfTheOwnPages) {
  testing_support::TestApp test;
  const std::string own = "talvo-app://localhost";
  const std::string page = own + "/";
  const std::string call =
      R"({"id":9,"cmd":"plugin:http|fetch","args":{"clientConfig":{"url":"http://example.com/"}}})"
      "\nxyz";
  const std::string path = "/__talvo__/invoke";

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
      {"another path",
       {"GET", "/__talvo__/answer/0123", {}, {}, page, "main", ""},
       404,
       "no such bridge endpoint"},
  };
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

}  // namespace
