/*
 * Starts a backend child process through sidecar::spawn and checks what reaches the shared
 * BackendState, the log and the child's environment, and how the child ends. A reader thread in
 * the state takes the child's output lines and fills in the port from the first listening line,
 * while spawn waits for it for at most 5 s on a given clock. Environment variables steer the
 * child, so they are set before spawn. The fixture gives each test its own state, data folder and
 * log sink, and stops a child left in that state.
 */
#include "src/sidecar.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/platform.h"
#include "shell/app.h"
#include "shell/headless.h"
#include "shell/log.h"
#include "src/command_table.h"
#include "src/lib.h"
#include "src/lifecycle.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Virtual time: sleeping advances it at once, so waits of seconds take none.
class FakeClock final : public shell::Clock {
 public:
  time_point now() override { return now_; }
  bool wait_for(std::chrono::nanoseconds d, const std::stop_token&) override {
    now_ += std::chrono::duration_cast<duration>(d);
    ++sleeps;
    std::this_thread::sleep_for(1ms);  // lets the child and the reader move a little
    return true;
  }
  int sleeps = 0;

 private:
  std::chrono::steady_clock::time_point now_{};
};

// Virtual time that never waits in real time: a deadline passes at once, whatever the load.
class InstantClock final : public shell::Clock {
 public:
  time_point now() override { return now_; }
  bool wait_for(std::chrono::nanoseconds d, const std::stop_token&) override {
    now_ += std::chrono::duration_cast<duration>(d);
    ++sleeps;
    return true;
  }
  int sleeps = 0;

 private:
  std::chrono::steady_clock::time_point now_{};
};

// Real time, counting the pauses.
class CountingClock final : public shell::Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool wait_for(std::chrono::nanoseconds d, const std::stop_token&) override {
    ++sleeps;
    std::this_thread::sleep_for(d);
    return true;
  }
  int sleeps = 0;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Sends one request over a new connection and reads until the server closes it. There is no
// timeout and the answer's Content-Length is not used, so a server that kept the connection open
// would block the test.
HttpAnswer http_request(uint16_t port, const std::string& method, const std::string& path,
                        const std::string& auth, const std::string& content_type = "",
                        const std::string& body = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return {};
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
  if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!send(fd, req.data(), req.size(), 0);
  std::string data;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) data.append(buf, size_t(n));
  close(fd);
  HttpAnswer a;
  // In "HTTP/1.1 200 OK" the code takes the three characters from offset 9; a shorter answer
  // leaves the status at 0.
  if (data.size() > 12) a.status = std::stoi(data.substr(9, 3));
  if (auto p = data.find("\r\n\r\n"); p != std::string::npos) a.body = data.substr(p + 4);
  return a;
}

HttpAnswer http_get(uint16_t port, const std::string& path, const std::string& auth) {
  return http_request(port, "GET", path, auth);
}

// Signal 0 only tests whether the process exists. A child that has exited but was not waited for
// still counts as alive, so a false answer after stop() also shows that the child was reaped.
bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// Polls for about 5 s of real time (500 pauses of 10 ms), then tries once more after the last
// pause.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// The child inherits this process's environment, so a switch left set by an earlier test would
// change the next child; SetUp clears them.
const char* kSwitches[] = {"FAKE_BACKEND_PRELUDE",
                           "FAKE_BACKEND_ANNOUNCE_DELAY_MS",
                           "FAKE_BACKEND_ANNOUNCE_PORT",
                           "FAKE_BACKEND_NO_ANNOUNCE",
                           "FAKE_BACKEND_IGNORE_SIGTERM",
                           "FAKE_BACKEND_EPILOGUE",
                           "TALVO_WHISPER_BIN",
                           "TALVO_WHISPER_MODEL",
                           "TALVO_MODELS_DIR"};

class Sidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    for (const char* name : kSwitches) unsetenv(name);
    shell::Context ctx;
    ctx.product_name = "Talvo";
    ctx.identifier = "dev.talvo.test";
    app_ = testing_support::headless_app(std::move(ctx));
    state_ = std::make_shared<sidecar::BackendState>();
    sink_ = std::make_shared<testing_support::LineSink>();
    shell::log::add_sink(sink_);
  }
  void TearDown() override {
    // Also runs after tests that stopped the child themselves; a second stop finds no child and
    // returns without waiting.
    sidecar::stop(*state_);
    shell::log::remove_sink(sink_);
    app_.reset();
  }
  pid_t child_pid() {
    std::lock_guard lock(state_->child_mutex);
    return state_->child ? state_->child->pid : -1;
  }
  // Without the check for an empty token, find("") would match at the start of the first line and
  // report a leak where there is none.
  bool logged_token() {
    const std::string token = state_->snapshot().bearer_token;
    for (const auto& l : sink_->lines())
      if (!token.empty() && l.text.find(token) != std::string::npos) return true;
    return false;
  }

  // Declared first because root_ is initialised from it, and so destroyed last, after the
  // application and the state that use the folder.
  testing_support::TempDir tmp_{"sidecar"};
  fs::path root_ = tmp_.path;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<sidecar::BackendState> state_;
  std::shared_ptr<testing_support::LineSink> sink_;
};

// The prefix must match exactly, letter case included, and the port is what follows the last
// colon, or the whole rest when there is no colon. One plus sign and leading zeros are accepted;
// blanks, a minus sign and values above 65535 are not. Port 0 is a valid result, distinct from
// nullopt.
TEST(ListenLine, Table) {
  const std::string p = "talvo-backend listening ";
  struct Case {
    std::string line;
    std::optional<uint16_t> port;
  } cases[] = {
      {p + "127.0.0.1:52814", 52814},
      {p + "[::1]:8080", 8080},
      {p + "8080", 8080},
      {p + "127.0.0.1:+8080", 8080},
      {p + "127.0.0.1:0", 0},
      {p + "127.0.0.1:65535", 65535},
      {p + "127.0.0.1:00080", 80},
      {p + "127.0.0.1:65536", std::nullopt},
      {p + "127.0.0.1:99999999999999999999", std::nullopt},
      {p + "127.0.0.1:8080 ", std::nullopt},
      {p + "127.0.0.1: 8080", std::nullopt},
      {p + "127.0.0.1:-1", std::nullopt},
      {p + "127.0.0.1:++80", std::nullopt},
      {p + "127.0.0.1:", std::nullopt},
      {p + "127.0.0.1:+", std::nullopt},
      {p, std::nullopt},
      {"talvo-backend listening", std::nullopt},
      {"Talvo-backend listening 127.0.0.1:8080", std::nullopt},
      {"TALVO-BACKEND LISTENING 127.0.0.1:8080", std::nullopt},
      {" talvo-backend listening 127.0.0.1:8080", std::nullopt},
      {"starting", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sidecar::parse_listen_line(c.line), c.port) << "[" << c.line << "]";
}

TEST(BearerToken, FortyEightLowerHexDigitsFreshEachTime) {
  auto a = sidecar::make_bearer_token(), b = sidecar::make_bearer_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 48u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

TEST(BinaryPath, CandidatesAndPlaces) {
  const testing_support::TempDir tmp("bin");
  const fs::path& root = tmp.path;
  const std::string triple = sidecar::target_triple();
  EXPECT_EQ(triple, platform::selected() == platform::Kind::Sim ? "x86_64-apple-darwin"
                                                                : "x86_64-unknown-linux-gnu");
  EXPECT_EQ(
      sidecar::candidate_names("talvo-backend"),
      (std::vector<std::string>{"talvo-backend", "talvo-backend-" + triple,
                                "binaries/talvo-backend-" + triple, "binaries/talvo-backend"}));

  sidecar::SearchPlaces places{root / "exe", root / "res"};
  fs::create_directories(root / "exe");
  fs::create_directories(root / "res" / "binaries");
  // One byte and no execute permission: the lookup is satisfied by a file that merely exists.
  auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };

  auto missing = sidecar::binary_path(places, "whisper-server");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "whisper-server binary not found near current_exe, in resource_dir, or in cwd; tried "
            "[\"whisper-server\", \"whisper-server-" +
                triple + "\", \"binaries/whisper-server-" + triple +
                "\", \"binaries/whisper-server\"]");

  // From here each new file outranks the one before, while the older ones stay in place, so each
  // step proves precedence and not mere presence.
  touch(root / "res" / "binaries" / "whisper-server");
  EXPECT_EQ(*sidecar::binary_path(places, "whisper-server"),
            root / "res" / "binaries" / "whisper-server");
  touch(root / "exe" / ("whisper-server-" + triple));  // beside the executable wins
  EXPECT_EQ(*sidecar::binary_path(places, "whisper-server"),
            root / "exe" / ("whisper-server-" + triple));
  touch(root / "exe" / "whisper-server");  // the plain name comes first
  EXPECT_EQ(*sidecar::binary_path(places, "whisper-server"), root / "exe" / "whisper-server");

  // The working folder comes last, as relative paths.
  const auto cwd = fs::current_path();
  fs::create_directories(root / "cwd");
  // The working folder belongs to the whole process, so it is put back right after the lookup,
  // before an assertion can leave the test early. Empty SearchPlaces leave only this folder to
  // search.
  fs::current_path(root / "cwd");
  touch("whisper-server");
  auto relative = sidecar::binary_path(sidecar::SearchPlaces{}, "whisper-server");
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(*relative, fs::path("whisper-server"));
}

TEST_F(Sidecar, StartsAnnouncesAndServes) {
  setenv("FAKE_BACKEND_PRELUDE", "starting", 1);
  setenv("FAKE_BACKEND_EPILOGUE", "talvo-backend listening 127.0.0.1:1", 1);
  auto before = sidecar::to_json(state_->snapshot());
  EXPECT_EQ(before.dump(), R"({"port":0,"bearer_token":"","version":""})");

  ASSERT_TRUE(sidecar::spawn(*app_, *state_)) << "spawn failed";
  const auto info = state_->snapshot();
  ASSERT_GT(info.port, 0);
  EXPECT_EQ(info.bearer_token.size(), 48u);
  EXPECT_EQ(info.version, "");
  const std::string listen =
      "backend: talvo-backend listening 127.0.0.1:" + std::to_string(info.port);
  // Waiting for the last line first means that the earlier lines were already read, so the checks
  // below need no waiting.
  ASSERT_TRUE(
      eventually([&] { return sink_->has("backend: talvo-backend listening 127.0.0.1:1"); }));
  EXPECT_TRUE(sink_->has("backend: starting"));
  EXPECT_TRUE(sink_->has(listen));
  EXPECT_EQ(state_->snapshot().port, info.port);  // only the first announcement counts

  EXPECT_EQ(http_get(info.port, "/api/model/status", "").status, 401);
  EXPECT_EQ(http_get(info.port, "/api/model/status", "Bearer " + info.bearer_token + "x").status,
            401);
  auto ok = http_get(info.port, "/api/model/status", "Bearer " + info.bearer_token);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(shell::json::parse(ok.body)["phase"], "none");
  EXPECT_FALSE(logged_token());
}

TEST_F(Sidecar, ChildEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> own;  // the application's environment
    // A null expects that the child has no such variable, while an empty text expects it set but
    // empty.
    shell::json whisper_bin;
    shell::json whisper_model;
    std::string models_dir;  // empty: the default folder
  } cases[] = {
      {"defaults", {}, nullptr, nullptr, ""},
      // Nothing is set over an empty model choice, so the child sees the inherited empty text.
      {"empty values count as unset",
       {{"TALVO_MODELS_DIR", ""}, {"TALVO_WHISPER_MODEL", ""}},
       nullptr,
       "",
       ""},
      {"own values pass unchanged",
       {{"TALVO_WHISPER_BIN", "/opt/w/whisper server"},
        {"TALVO_WHISPER_MODEL", "small"},
        {"TALVO_MODELS_DIR", "/m"}},
       "/opt/w/whisper server",
       "small",
       "/m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kSwitches) unsetenv(name);
    for (const auto& [k, v] : c.own) setenv(k, v, 1);
    auto state = std::make_shared<sidecar::BackendState>();
    ASSERT_TRUE(sidecar::spawn(*app_, *state));
    const auto info = state->snapshot();
    auto answer = http_get(info.port, "/api/debug/env", "Bearer " + info.bearer_token);
    // Stopped before the first assertion on the answer, because this local state is not the one
    // TearDown stops.
    sidecar::stop(*state);
    ASSERT_EQ(answer.status, 200);
    auto env = shell::json::parse(answer.body);
    // Port 0 lets the system choose a free port, which is why the real one has to be read from the
    // announcement.
    EXPECT_EQ(env["TALVO_HTTP_ADDR"], "127.0.0.1:0");
    EXPECT_EQ(env["token_length"], 48);
    EXPECT_EQ(env["GOGC"], "200");
    EXPECT_EQ(env["GOMEMLIMIT"], "256MiB");
    EXPECT_EQ(env["TALVO_WHISPER_BIN"], c.whisper_bin);
    EXPECT_EQ(env["TALVO_WHISPER_MODEL"], c.whisper_model);
    // The default is the data home, then the application's identifier, then models; spawn creates
    // this folder.
    const fs::path models = root_ / "dev.talvo.test" / "models";
    EXPECT_EQ(env["TALVO_MODELS_DIR"], c.models_dir.empty() ? models.string() : c.models_dir);
    if (c.models_dir.empty()) {
      EXPECT_TRUE(fs::is_directory(models));
    }
  }
}

TEST_F(Sidecar, WhisperServerFoundByTheSameLookup) {
  const auto cwd = fs::current_path();
  // The lookup falls back to the working folder and gives a relative path there, so the folder is
  // switched for the duration of spawn and the expected value is the bare name.
  fs::current_path(root_);
  std::ofstream("whisper-server") << "x";
  ASSERT_TRUE(sidecar::spawn(*app_, *state_));
  fs::current_path(cwd);
  const auto info = state_->snapshot();
  auto env =
      shell::json::parse(http_get(info.port, "/api/debug/env", "Bearer " + info.bearer_token).body);
  EXPECT_EQ(env["TALVO_WHISPER_BIN"], "whisper-server");
}

TEST_F(Sidecar, LateAnnouncementStillFillsTheInformation) {
  // The virtual 5 s pass without real waiting; the announcement comes a real second later.
  setenv("FAKE_BACKEND_ANNOUNCE_DELAY_MS", "1000", 1);
  InstantClock clock;
  auto s = sidecar::spawn(*app_, *state_, clock);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "backend did not announce listen address within 5s");
  EXPECT_EQ(clock.sleeps, 100);  // 5 s in 50 ms steps
  EXPECT_EQ(sidecar::to_json(state_->snapshot())["port"], 0);
  // A failed spawn does not end the child: it stays in the state with its reader attached, which
  // is how the late line still arrives.
  const pid_t pid = child_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return state_->snapshot().port != 0; }));
  EXPECT_EQ(state_->snapshot().bearer_token.size(), 48u);
  sidecar::stop(*state_);
  EXPECT_FALSE(alive(pid));
}

TEST_F(Sidecar, PortZeroIsAcceptedAndFinal) {
  setenv("FAKE_BACKEND_ANNOUNCE_PORT", "0", 1);
  setenv("FAKE_BACKEND_EPILOGUE", "talvo-backend listening 127.0.0.1:5555", 1);
  FakeClock clock;
  // To spawn an announced 0 looks like no announcement, so it runs into the time limit. To the
  // reader it is still the first announcement, and the later 5555 is ignored.
  auto s = sidecar::spawn(*app_, *state_, clock);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "backend did not announce listen address within 5s");
  ASSERT_TRUE(
      eventually([&] { return sink_->has("backend: talvo-backend listening 127.0.0.1:5555"); }));
  EXPECT_EQ(state_->snapshot().port, 0);
  EXPECT_EQ(state_->snapshot().bearer_token.size(), 48u);
}

TEST_F(Sidecar, StopEndsAnObedientChildQuickly) {
  ASSERT_TRUE(sidecar::spawn(*app_, *state_));
  const pid_t pid = child_pid();
  const uint16_t port = state_->snapshot().port;
  // Real time is needed here: the child takes real time to exit, and virtual pauses could use up
  // the checks before it has.
  CountingClock clock;
  sidecar::stop(*state_, clock);
  EXPECT_LT(clock.sleeps, sidecar::kStopChecks);  // exited on SIGTERM, no kill needed
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(state_->child.has_value());
  EXPECT_FALSE(state_->reader.joinable());   // the output reader ended and was joined
  EXPECT_EQ(state_->snapshot().port, port);  // a stop does not clear the information

  CountingClock again;
  sidecar::stop(*state_, again);  // nothing left to stop
  EXPECT_EQ(again.sleeps, 0);
}

// The state owns its output reader: ending the state stops and joins the reader even while the
// child still runs and keeps its output open.
TEST_F(Sidecar, TheStateEndsItsReaderWithIt) {
  auto state = std::make_shared<sidecar::BackendState>();
  ASSERT_TRUE(sidecar::spawn(*app_, *state));
  pid_t pid;
  {
    std::lock_guard lock(state->child_mutex);
    pid = state->child->pid;
  }
  // A reader that waited for end of file would block this line for as long as the child runs.
  state.reset();
  // Ending the state leaves the child running, so the test has to kill and reap it itself.
  EXPECT_TRUE(alive(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(Sidecar, BackendEndsWhenTheApplicationIsKilled) {
  // A stand-in for the application: a forked process spawns the backend, reports its pid and
  // waits to be killed.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t app_pid = ::fork();
  ASSERT_GE(app_pid, 0);
  // The forked copy must not return into the test runner, or the remaining tests would run twice;
  // it reports and then pauses until it is killed. A failed spawn is reported as -1.
  if (app_pid == 0) {
    ::close(report[0]);
    pid_t backend = sidecar::spawn(*app_, *state_) ? child_pid() : -1;
    [[maybe_unused]] auto n = ::write(report[1], &backend, sizeof backend);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t backend = -1;
  ASSERT_EQ(::read(report[0], &backend, sizeof backend), ssize_t(sizeof backend));
  ::close(report[0]);
  ASSERT_GT(backend, 0);
  ASSERT_TRUE(alive(backend));
  ::kill(app_pid, SIGKILL);
  ::waitpid(app_pid, nullptr, 0);
  // The backend is the killed process's child, reparented now; it must end on its own.
  EXPECT_TRUE(eventually([&] {
    // alive() will not do here: the dead backend may stay a zombie until its new parent reaps it.
    // The third field of the stat file is the state, so a missing file or Z counts as ended.
    std::ifstream stat("/proc/" + std::to_string(backend) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  })) << "backend "
      << backend << " still runs";
}

TEST_F(Sidecar, ChildIgnoringSigtermIsKilledAfterFortyChecks) {
  setenv("FAKE_BACKEND_IGNORE_SIGTERM", "1", 1);
  ASSERT_TRUE(sidecar::spawn(*app_, *state_));
  const pid_t pid = child_pid();
  // The virtual clock gets through the checks in little real time. The child does not exit on
  // SIGTERM, so stop() uses up its 40 waits and then has to kill it.
  FakeClock clock;
  sidecar::stop(*state_, clock);
  EXPECT_EQ(clock.sleeps, 40);
  EXPECT_FALSE(alive(pid));
}

TEST_F(Sidecar, TestDoubleAnswersTheLocalRequests) {
  ASSERT_TRUE(sidecar::spawn(*app_, *state_));
  const auto info = state_->snapshot();
  const std::string auth = "Bearer " + info.bearer_token;
  auto call = [&](const char* method, const char* path, const std::string& body = "") {
    return http_request(info.port, method, path, auth, body.empty() ? "" : "application/json",
                        body);
  };

  const std::string b = "XyZ";
  std::string form;
  // Appends one form field. Each starts with two dashes and the boundary, and a blank line parts
  // its headers from the value; the form ends with the boundary followed by two more dashes.
  auto part = [&](const std::string& name, const std::string& value, bool file = false) {
    form += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (file) form += "; filename=\"audio.pcm\"\r\nContent-Type: application/octet-stream";
    form += "\r\n\r\n" + value + "\r\n";
  };
  // 3200 zero bytes are answered as 0.10 s, so the test double counts 32000 bytes to the second;
  // zero samples make it silent.
  part("audio", std::string(3200, '\0'), true);
  part("stt", "local");
  part("polish", "false");
  part("language", "ru");
  form += "--" + b + "--\r\n";
  auto dictated = http_request(info.port, "POST", "/api/dictate", auth,
                               "multipart/form-data; boundary=" + b, form);
  ASSERT_EQ(dictated.status, 200) << dictated.body;
  auto result = shell::json::parse(dictated.body);
  EXPECT_EQ(result["raw"], "[0.10 s of audio, silent]");  // it recognises nothing
  EXPECT_EQ(result["language"], "ru");
  EXPECT_EQ(result["polished"], false);
  for (const char* key : {"text", "stt_ms", "total_ms"}) EXPECT_TRUE(result.contains(key)) << key;

  struct Step {
    const char* method;
    const char* path;
    std::string body;
    const char* phase;
  } steps[] = {
      {"GET", "/api/model/status", "", "none"},
      {"POST", "/api/model/install", R"({"model":""})", "downloading"},
      {"GET", "/api/model/status", "", "downloading"},
      {"GET", "/api/model/status", "", "downloading"},
      {"GET", "/api/model/status", "", "testing"},
      {"GET", "/api/model/status", "", "installed"},
      {"DELETE", "/api/model", "", "none"},
  };
  // The steps share one backend and depend on their order: after the install the first two status
  // requests still answer downloading, the third testing and the fourth installed, so the table
  // cannot be reordered.
  for (const auto& s : steps) {
    auto a = call(s.method, s.path, s.body);
    ASSERT_EQ(a.status, 200) << s.method << " " << s.path << ": " << a.body;
    EXPECT_EQ(shell::json::parse(a.body)["phase"], s.phase) << s.method << " " << s.path;
  }
  // The model was deleted in the last step, so there is no download to pause: 409. The array below
  // is valid JSON but no object, hence 400.
  EXPECT_EQ(call("POST", "/api/model/pause").status, 409);
  EXPECT_EQ(call("POST", "/api/model/install", "[1]").status, 400);
}

// The whole road: start-up spawns the backend, backend_info reports it through the dispatcher,
// the exit event stops it.
TEST_F(Sidecar, StartUpAndExitThroughTheApplication) {
  setenv("XDG_STATE_HOME", root_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  lib::Options options;
  auto built = lib::build(options, std::make_unique<shell::HeadlessWindowHost>());
  ASSERT_TRUE(built) << built.error();
  auto& app = **built;
  // This test uses the state inside the built application, not the fixture's state_. The shared
  // pointer lets the event handler given to run() pass it on.
  auto state = app.try_state<sidecar::BackendState>();
  ASSERT_TRUE(state);

  shell::Result<shell::json> answer = shell::fail("no answer");
  pid_t pid = -1;
  app.window_host().post([&] {  // queued before the loop starts: runs after the start-up hook
    {
      // The inner block releases the mutex before the invoke and the exit run code that may want
      // it.
      std::lock_guard lock(state->child_mutex);
      if (state->child) pid = state->child->pid;
    }
    app.handle_invoke(shell::Invoke{
        "main", "backend_info", shell::json::object(),
        shell::Responder([&](shell::Result<shell::json> r) { answer = std::move(r); })});
    app.exit(0);
  });
  int code =
      app.run([&](shell::App& a, shell::RunEvent e) { lifecycle::handle_run_event(a, *state, e); });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(alive(pid));
  EXPECT_GT((*answer)["port"].get<int>(), 0);
  EXPECT_EQ((*answer)["bearer_token"].get<std::string>().size(), 48u);
  std::vector<std::string> keys;
  // The order counts: keys sorted by name would put bearer_token before port.
  for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "bearer_token", "version"}));
  EXPECT_EQ((*answer)["version"], "");
}

}  // namespace
