#include "src/sidecar.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/hex.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "shell/app.h"
#include "src/log_targets.h"
#include "src/recordings.h"

extern char** environ;

namespace sidecar {

shell::ordered_json to_json(const BackendInfo& info) {
  shell::ordered_json j;
  j["port"] = info.port;
  j["bearer_token"] = info.bearer_token;
  j["version"] = info.version;
  return j;
}

namespace {

auto log() { return core_log::module("sidecar"); }

// The application's own value of a variable when it is set and not empty.
std::optional<std::string> own_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The inherited environment with the given entries set on top (same order, replaced in place).
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view key = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : set) replaced = replaced || key == k;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : set) env.push_back(std::string(k).append("=").append(v));
  return env;
}

// Sends the announced port and the token to the shared information, once.
void accept_port(BackendState& state, uint16_t port, const std::string& token) {
  std::lock_guard lock(state.info_mutex);
  state.info.port = port;
  state.info.bearer_token = token;
}

}  // namespace

std::optional<uint16_t> parse_listen_line(std::string_view line) {
  if (!line.starts_with(kListenPrefix)) return std::nullopt;
  std::string_view rest = line.substr(kListenPrefix.size());
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(colon + 1);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint32_t(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return uint16_t(value);
}

shell::Result<std::string> make_bearer_token() {
  std::array<unsigned char, 24> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return shell::fail(std::string("bearer token: ") + std::strerror(errno));
    }
    got += size_t(n);
  }
  return hex::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string target_triple() {
  return platform::selected() == platform::Kind::Sim ? "x86_64-apple-darwin"
                                                     : "x86_64-unknown-linux-gnu";
}

std::vector<std::string> candidate_names(std::string_view name) {
  const std::string n(name), triple = target_triple();
  return {n, n + "-" + triple, "binaries/" + n + "-" + triple, "binaries/" + n};
}

SearchPlaces search_places(const std::string& product_name) {
  SearchPlaces places;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    places.exe_dir = exe.parent_path();
    // Installed under <prefix>/bin, the resources lie in <prefix>/lib/<product>.
    places.resource_dir = places.exe_dir->parent_path() / "lib" / product_name;
  }
  return places;
}

shell::Result<std::filesystem::path> binary_path(const SearchPlaces& places,
                                                 std::string_view name) {
  const auto candidates = candidate_names(name);
  auto exists = [](const std::filesystem::path& p) {
    std::error_code ec;
    (void)std::filesystem::status(p, ec);
    return !ec;
  };
  for (const auto& dir : {places.exe_dir, places.resource_dir}) {
    if (!dir) continue;
    for (const auto& c : candidates) {
      if (exists(*dir / c)) return *dir / c;
    }
  }
  for (const auto& c : candidates) {
    if (exists(c)) return std::filesystem::path(c);
  }
  std::string tried = "[";
  for (size_t i = 0; i < candidates.size(); ++i)
    tried += (i ? ", \"" : "\"") + candidates[i] + "\"";
  tried += "]";
  return shell::fail(std::string(name) +
                     " binary not found near current_exe, in resource_dir, or in cwd; tried " +
                     tried);
}

shell::Result<std::filesystem::path> binary_path(const shell::App& app, std::string_view name) {
  return binary_path(search_places(app.context().product_name), name);
}

void read_stdout(std::string token, BackendState& state, int fd, std::stop_token stop) {
  auto logger = log();
  bool accepted = false;
  auto handle_line = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!utf8::is_valid(line)) return;
    logger->info("backend: {}", line);
    if (accepted) return;
    if (auto port = parse_listen_line(line)) {
      accept_port(state, *port, token);
      accepted = true;
    }
  };
  // The stop wakes the wait through a pipe; what the child wrote before it is still read.
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC) != 0)
    logger->warn("backend output: no stop pipe: {}", std::strerror(errno));
  std::array<char, 8192> buffer{};
  std::string pending;
  {
    // Ends before the pipe is closed, so that a late stop never writes to a reused descriptor.
    std::stop_callback on_stop(stop, [&wake] {
      if (wake[1] >= 0) [[maybe_unused]]
        auto n = ::write(wake[1], "s", 1);
    });
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      const bool stopping = stop.stop_requested();
      int ready = ::poll(fds, wake[0] >= 0 ? 2 : 1, stopping ? 0 : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (ready < 0 || stopping) break;
        continue;  // the stop's wake-up: read what is left without waiting, then end
      }
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer.data(), size_t(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        handle_line(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
    }
  }
  if (!pending.empty()) handle_line(pending);
  ::close(fd);
  for (int w : wake)
    if (w >= 0) ::close(w);
}

namespace {

// Starts `program` with stdout on `out_fd` and a parent-death signal: when this process dies,
// however abnormally (a crash, SIGKILL), the child gets SIGTERM, so no backend keeps running
// with its token and port. The signal follows the thread that forks: callers are the main
// thread or a pool worker, both of which live until the application ends. Answers 0 or the
// errno of the failed fork or exec.
int spawn_tied_to_parent(const char* program, char* const argv[], char* const envp[], int out_fd,
                         pid_t* pid_out) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int err = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) err = errno;
    if (!err && ::getppid() != parent) ::_exit(127);  // the parent died before the line above
    if (!err && ::dup2(out_fd, STDOUT_FILENO) < 0) err = errno;
    if (!err) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(program, argv, envp);
      err = errno;
    }
    [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == ssize_t(sizeof err)) {  // exec failed: reap the child
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid_out = pid;
  return 0;
}

}  // namespace

shell::Status spawn(shell::App& app, BackendState& state) {
  return spawn(app, state, shell::clock());
}

shell::Status spawn(shell::App& app, BackendState& state, shell::Clock& clock) {
  auto path = binary_path(app, "talvo-backend");
  if (!path) return shell::fail(path.error());
  auto token = make_bearer_token();
  if (!token) return shell::fail(token.error());

  std::vector<std::pair<std::string, std::string>> set;
  set.emplace_back("TALVO_HTTP_ADDR", "127.0.0.1:0");
  set.emplace_back("TALVO_AUTH_BEARER_TOKEN", *token);
  if (auto own = own_value("TALVO_WHISPER_BIN")) {
    set.emplace_back("TALVO_WHISPER_BIN", *own);
  } else if (auto whisper = binary_path(app, "whisper-server")) {
    set.emplace_back("TALVO_WHISPER_BIN", whisper->native());
  }
  if (auto own = own_value("TALVO_WHISPER_MODEL")) set.emplace_back("TALVO_WHISPER_MODEL", *own);
  if (auto own = own_value("TALVO_MODELS_DIR")) {
    set.emplace_back("TALVO_MODELS_DIR", *own);
  } else if (auto local = app.paths().app_local_data_dir()) {
    auto models = *local / "models";
    std::error_code ec;
    std::filesystem::create_directories(models, ec);  // a failure is left to the backend
    set.emplace_back("TALVO_MODELS_DIR", models.native());
  }
  set.emplace_back("GOGC", "200");
  set.emplace_back("GOMEMLIMIT", "256MiB");

  auto env = child_environment(set);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = path->native();
  std::array<char*, 2> argv{program.data(), nullptr};

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return shell::fail(std::string("spawn backend: ") + std::strerror(errno));
  pid_t pid = -1;
  int rc = spawn_tied_to_parent(program.c_str(), argv.data(), envp.data(), fds[1], &pid);
  ::close(fds[1]);
  // The token copies in `env` go with it; only the child and the reader keep it.
  if (rc != 0) {
    ::close(fds[0]);
    return shell::fail(std::string("spawn backend: ") + std::strerror(rc));
  }
  {
    std::lock_guard lock(state.child_mutex);
    state.child = Child{pid, fds[0]};
    // A reader of an earlier child ends first; then this child's reader starts.
    if (state.reader.joinable()) {
      state.reader.request_stop();
      state.reader.join();
    }
    try {
      state.reader = std::jthread([&state, token = *token, fd = fds[0]](std::stop_token stop) {
        read_stdout(token, state, fd, std::move(stop));
      });
    } catch (const std::system_error& e) {
      ::close(fds[0]);
      state.child->stdout_fd = -1;
      return shell::fail(std::string("spawn backend: ") + e.what());
    }
  }

  const auto deadline = clock.now() + kAnnounceTimeout;
  for (;;) {
    if (clock.now() >= deadline)
      return shell::fail("backend did not announce listen address within 5s");
    if (state.snapshot().port != 0) return {};
    clock.sleep_for(kPollInterval);
  }
}

void stop(BackendState& state) { stop(state, shell::clock()); }

namespace {

// SIGTERM, up to 40 exit checks, then SIGKILL.
void end_child(pid_t pid, shell::Clock& clock) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < kStopChecks; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return;
    if (r < 0) break;
    clock.sleep_for(kPollInterval);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void stop(BackendState& state, shell::Clock& clock) {
  std::lock_guard lock(state.child_mutex);
  if (state.child) {
    const pid_t pid = state.child->pid;
    state.child.reset();
    end_child(pid, clock);
  }
  // The child is gone: its reader reads the last lines and ends.
  if (state.reader.joinable()) {
    state.reader.request_stop();
    state.reader.join();
  }
}

}  // namespace sidecar
