/*
 * Checks the control channel, which takes one JSON request per line, finds its verb in a registry,
 * runs it against the application and answers with one JSON line. The fixture calls handle_line
 * directly with a registry of its own. The socket test gives the server no registry, so its verb
 * goes into control::verbs() before a client asks for it.
 */
#include "src/control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "config/context.h"
#include "shell/headless.h"
#include "tests/support/test_app.h"

namespace {

// Each test gets a new application with the configured windows, and a registry with a verb for
// each outcome: echo returns its params, boom throws and nope fails.
class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing_support::headless_app(config::generated_context());
    for (const auto& w : app_->context().windows) ASSERT_TRUE(app_->create_window(w));
    registry_.add(
        "echo", [](shell::App&, const shell::json& p) -> shell::Result<shell::json> { return p; });
    registry_.add("boom", [](shell::App&, const shell::json&) -> shell::Result<shell::json> {
      throw std::runtime_error("exploded");
    });
    registry_.add("nope", [](shell::App&, const shell::json&) -> shell::Result<shell::json> {
      return shell::fail("refused");
    });
    control::add_shell_verbs(registry_);
  }
  shell::json ask(const std::string& line) {
    return shell::json::parse(control::handle_line(*app_, registry_, line));
  }
  std::unique_ptr<shell::App> app_;
  control::Registry registry_;
};

TEST_F(Control, RequestsAndErrors) {
  EXPECT_EQ(ask(R"({"id":1,"verb":"echo","params":{"a":1}})"),
            shell::json({{"id", 1}, {"ok", true}, {"result", {{"a", 1}}}}));
  // A lone surrogate escape is taken as U+FFFD, as in every JSON text from outside.
  EXPECT_EQ(ask(R"({"id":3,"verb":"echo","params":{"t":"a\uD800"}})"),
            shell::json({{"id", 3}, {"ok", true}, {"result", {{"t", "a\uFFFD"}}}}));
  // A verb's exception comes back with the verb's name in front, as in "boom: exploded", and a
  // returned failure in its own words. Neither keeps the request from getting a reply.
  struct Row {
    std::string line;
    const char* error;
  } rows[] = {
      {"garbage", "request is not a JSON object"},
      {"[]", "request is not a JSON object"},
      {R"({"id":2})", "request has no verb"},
      {R"({"id":2,"verb":5})", "request has no verb"},
      {R"({"id":2,"verb":"echo","params":[]})", "params are not an object"},
      {R"({"id":2,"verb":"missing"})", "unknown verb missing"},
      {R"({"id":2,"verb":"boom"})", "boom: exploded"},
      {R"({"id":2,"verb":"nope"})", "refused"},
      {R"({"id":2,"verb":"window.request_close","params":{"label":"gone"}})",
       "window not found: gone"},
      // Nesting that would overflow the stack when the reply copies the id.
      {R"({"verb":"echo","id":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "JSON nested deeper than 128 levels"},
  };
  for (const auto& r : rows) {
    auto reply = ask(r.line);
    EXPECT_EQ(reply["ok"], false) << r.line;
    EXPECT_EQ(reply["error"], r.error) << r.line;
  }
}

TEST_F(Control, ShellVerbsSeeAndCloseWindows) {
  // These requests carry no id and are served all the same.
  auto list = ask(R"({"verb":"shell.windows"})")["result"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["label"], "main");
  EXPECT_EQ(list[0]["visible"], true);
  EXPECT_EQ(list[1]["label"], "overlay");
  EXPECT_EQ(list[1]["visible"], false);
  EXPECT_EQ(ask(R"({"verb":"tray.choose","params":{"id":"quit"}})")["error"], "no tray icon");
}

TEST_F(Control, ServerIsOwnerOnlyAndAnswersLines) {
  // The process id keeps test runs at the same time from sharing a socket, and the path has to
  // stay short enough for sun_path.
  std::string path = "/tmp/talvo-control-test-" + std::to_string(::getpid()) + ".sock";
  control::verbs().add(
      "test.ping",
      [](shell::App&, const shell::json&) -> shell::Result<shell::json> { return "pong"; });
  auto server = control::Server::start(*app_, path);
  ASSERT_TRUE(server) << server.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits: 0600 is read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto connect_client = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // Clients that connect and say nothing, as many as the channel serves at once, keep no
  // request out.
  std::vector<int> idle;
  for (int i = 0; i < 32; ++i) idle.push_back(connect_client());
  // Gives the server time to take in the idle clients, so that they are there before the request
  // comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int fd = connect_client();
  // Two requests in one send: the server has to split them at the line feeds and answer them in
  // order.
  std::string req = "{\"id\":1,\"verb\":\"test.ping\"}\n{\"id\":2,\"verb\":\"test.ping\"}\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
  std::string got;
  char buf[256];
  // A stream may deliver the replies in pieces of any size, so reading goes on to the second line
  // feed. A closed or failed connection makes n 0 or less and ends the test.
  while (std::count(got.begin(), got.end(), '\n') < 2) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(
      got,
      "{\"id\":1,\"ok\":true,\"result\":\"pong\"}\n{\"id\":2,\"ok\":true,\"result\":\"pong\"}\n");
  ::close(fd);
  for (int c : idle) ::close(c);
  (*server)->stop();
  // Stopping the server also removes the socket's file, so nothing is left at the path.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
