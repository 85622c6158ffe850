// talvo-stand-ins: the local development and test stand-ins of the product API server, the
// identity platform and the update server, on the loopback addresses of this build's deployment
// settings. Not the product's servers.
//
// usage: talvo-stand-ins [--test-control] [--state FILE] [--lock-wait SECONDS] [--product-api URL]
//                        [--identity URL] [--client-id ID] [--updates URL]
//                        [--update-version V] [--update-tamper SWITCH] [--check]
//   --test-control    serve "/_stand-in/…" (scripted answers, request log, reset) on all three
//   --state           keep the issued tokens and the usage totals in FILE across restarts
//   --lock-wait       wait up to SECONDS for another run of the stand-ins (or whatever else
//                     listens on their ports) to end (default 0: say who holds them and stop)
//   --updates         the update manifest's URL (default: the deployment's updater endpoint;
//                     none when that is not a loopback http://127.0.0.1:<port>/<file> URL)
//   --update-version  the version offered (default: the one after this build's)
//   --update-tamper   spoil the offer: bad-signature, wrong-key, edited-comment, truncated, older,
//                     relabelled, unrunnable
//   --check           only say whether the deployment is a loopback one (exit 0) or not (exit 3)
// The update archives are signed with a key made at start; its public half is printed, for the
// application's --update-settings file (docs/updates.md).
// Stops cleanly on SIGINT and SIGTERM. The ports are fixed and machine-wide: one run at a time
// holds their lock (TALVO_STAND_INS_LOCK, default
// $XDG_RUNTIME_DIR/talvo-stand-ins/ports-<ports>.lock, or /tmp/talvo-stand-ins-<uid>/... without a
// runtime folder), which names its process and executable (so its checkout), so a second run says
// who holds the ports and, with --lock-wait, waits for them instead of failing on them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/context.h"
#include "deployment_settings.h"
#include "tools/services/identity.h"
#include "tools/services/product_api.h"
#include "tools/services/updates.h"

namespace {

struct LoopbackUrl {
  int port = 0;
  std::string path;  // without trailing "/"
  std::string origin;
};

std::optional<LoopbackUrl> parse_loopback(const std::string& url) {
  static const std::regex kUrl(R"(^http://127\.0\.0\.1:([0-9]{1,5})(/[^?#]*)?$)");
  std::smatch m;
  if (!std::regex_match(url, m, kUrl)) return std::nullopt;
  LoopbackUrl out;
  out.port = std::stoi(m[1]);
  if (out.port < 1 || out.port > 65535) return std::nullopt;
  out.path = m[2];
  while (!out.path.empty() && out.path.back() == '/') out.path.pop_back();
  out.origin = "http://127.0.0.1:" + std::to_string(out.port);
  return out;
}

int fail(const std::string& message, int code) {
  std::fprintf(stderr, "talvo-stand-ins: %s\n", message.c_str());
  return code;
}

// The lock of the stand-ins' ports: one run at a time per set of ports. The ports are
// machine-wide, so the lock is named after them; it lives in a folder of this user's own: in
// the user's runtime folder ($XDG_RUNTIME_DIR, which nobody else can write to) where there is
// one, else in /tmp (where another user could take the name first: then they are told).
// TALVO_STAND_INS_LOCK names another file (a private network namespace has ports of its own).
std::string lock_path(const std::vector<int>& ports, std::string& error) {
  if (const char* env = std::getenv("TALVO_STAND_INS_LOCK"); env && *env) return env;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = runtime && *runtime == '/'
                              ? std::string(runtime) + "/talvo-stand-ins"
                              : "/tmp/talvo-stand-ins-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "make " + dir + ": " + std::strerror(errno);
    return "";
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    error = dir + " is not a folder of this user's: remove it";
    return "";
  }
  std::string name = dir + "/ports";
  for (int port : ports) name += "-" + std::to_string(port);
  return name + ".lock";
}

// Who holds the lock, as its holder wrote it: "pid N, <executable>".
std::string lock_holder(int fd) {
  char buffer[4096] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  std::string text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  const auto nl = text.find('\n');
  if (nl == std::string::npos) return text.empty() ? "unknown" : "pid " + text;
  return "pid " + text.substr(0, nl) + ", " + text.substr(nl + 1);
}

std::string ports_text(const std::vector<int>& ports) {
  std::string out;
  for (int port : ports)
    out += (out.empty() ? "127.0.0.1:" : ", 127.0.0.1:") + std::to_string(port);
  return out;
}

// Takes the lock of these ports, waiting until `deadline` for another run to end.
bool take_lock(const std::vector<int>& ports, std::chrono::steady_clock::time_point deadline,
               std::string& error) {
  const std::string path = lock_path(ports, error);
  if (path.empty()) return false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "open lock " + path + ": " + std::strerror(errno);
    return false;
  }
  bool told = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const std::string holder = lock_holder(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "the ports " + ports_text(ports);
      error += " are held by other stand-ins (" + holder;
      error +=
          "); stop that run (they end with the scripts/run or test run that started them), or "
          "give --lock-wait SECONDS to wait for it (lock " +
          path + ")";
      return false;
    }
    if (!told) {
      std::printf(
          "waiting for the other stand-ins on %s (%s) to end (they stop with the scripts/run or "
          "test run that started them), Ctrl+C to give up (lock %s)\n",
          ports_text(ports).c_str(), holder.c_str(), path.c_str());
      std::fflush(stdout);
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string holder =
      std::to_string(::getpid()) + "\n" + (ec ? std::string("talvo-stand-ins") : exe.string());
  (void)!::ftruncate(fd, 0);
  (void)!::pwrite(fd, holder.data(), holder.size(), 0);
  return true;  // the descriptor stays open: the lock ends with the process
}

// Whether something listens on 127.0.0.1:port already (another user's stand-ins, another
// program): a plain bind tells, and is let go at once.
bool port_taken(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return taken;
}

// Waits until `deadline` for every port to be free; the first taken one otherwise.
std::optional<int> wait_for_ports(const std::vector<int>& ports,
                                  std::chrono::steady_clock::time_point deadline) {
  bool told = false;
  for (;;) {
    std::optional<int> taken;
    for (int port : ports)
      if (port_taken(port)) {
        taken = port;
        break;
      }
    if (!taken || std::chrono::steady_clock::now() >= deadline) return taken;
    if (!told) {
      std::printf(
          "waiting for 127.0.0.1:%d: another process listens there (see `ss -ltnp`), Ctrl+C to "
          "give up\n",
          *taken);
      std::fflush(stdout);
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void configure(httplib::Server& server, const char* name) {
  // Idle keep-alive connections hold a server thread; a short timeout lets a stop end quickly.
  server.set_keep_alive_timeout(1);
  server.set_payload_max_length(64u << 20);
  // Method, path and status only: queries and bodies may carry codes and tokens.
  server.set_logger([name](const httplib::Request& req, const httplib::Response& res) {
    std::printf("%s: %s %s %d\n", name, req.method.c_str(), req.path.c_str(), res.status);
    std::fflush(stdout);
  });
}

// This build's version with its last number raised (newer = true) or lowered by one.
std::string next_version(const std::string& version, bool newer) {
  static const std::regex kPlain(R"(^([0-9]+)\.([0-9]+)\.([0-9]+))");
  std::smatch m;
  if (!std::regex_search(version, m, kPlain)) return newer ? "999.0.0" : "0.0.0";
  long major = std::stol(m[1]), minor = std::stol(m[2]), patch = std::stol(m[3]);
  if (newer)
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch + 1);
  if (patch > 0)
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch - 1);
  return std::to_string(major) + "." + std::to_string(minor) + ".0-0";
}

}  // namespace

int main(int argc, char** argv) {
  std::string product = config::generated::kProductApiBase;
  std::string identity = config::generated::kIdentityBaseUrl;
  std::string client_id = config::generated::kClientId;
  std::string updates = config::generated::kUpdaterEndpoint;
  std::string update_version = next_version(config::kVersion, true);
  std::string update_tamper = "none";
  bool test_control = false, check = false;
  std::string state_file;
  int lock_wait = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "talvo-stand-ins: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--test-control")
      test_control = true;
    else if (a == "--check")
      check = true;
    else if (a == "--state")
      state_file = value();
    else if (a == "--lock-wait")
      lock_wait = std::atoi(value().c_str());
    else if (a == "--product-api")
      product = value();
    else if (a == "--identity")
      identity = value();
    else if (a == "--client-id")
      client_id = value();
    else if (a == "--updates")
      updates = value();
    else if (a == "--update-version")
      update_version = value();
    else if (a == "--update-tamper")
      update_tamper = value();
    else
      return fail("unknown option " + a, 2);
  }

  auto product_url = parse_loopback(product);
  auto identity_url = parse_loopback(identity);
  auto updates_url = parse_loopback(updates);
  // The update server is stood in for only when the deployment's updater endpoint is a loopback
  // one; a build whose updates come from elsewhere still gets the other two.
  if (updates_url && updates_url->path.empty()) updates_url.reset();
  if (check) return product_url && identity_url ? 0 : 3;
  if (!product_url)
    return fail("the product API base " + product +
                    " is not a loopback http://127.0.0.1:<port> URL; the stand-ins serve only "
                    "local builds",
                2);
  if (!identity_url)
    return fail("the identity base URL " + identity +
                    " is not a loopback http://127.0.0.1:<port> URL; the stand-ins serve only "
                    "local builds",
                2);
  if (!product_url->path.empty())
    return fail("the product API base must have no path: " + product, 2);

  std::vector<int> ports = {product_url->port, identity_url->port};
  if (updates_url) ports.push_back(updates_url->port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lock_wait);
  std::string error;
  if (!take_lock(ports, deadline, error)) return fail(error, 1);
  if (auto taken = wait_for_ports(ports, deadline))
    return fail("127.0.0.1:" + std::to_string(*taken) +
                    " is taken: another process listens there (another user's stand-ins, or "
                    "another program: see `ss -ltnp`); give --lock-wait SECONDS to wait for it",
                1);

  // From here on SIGINT and SIGTERM stop the servers cleanly; while waiting above they end the
  // process at once.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the server threads inherit the mask

  std::string api_prefix = identity_url->path;
  if (!api_prefix.ends_with("/api")) api_prefix += "/api";

  stand_in::TokenRegistry tokens;
  httplib::Server product_server, identity_server, update_server;
  stand_in::ProductApiStandIn product_api(product_server, tokens, test_control);
  stand_in::IdentityStandIn identity_api(
      identity_server, tokens,
      stand_in::IdentityOptions{api_prefix, client_id, "Talvo (local stand-in)",
                                identity_url->origin, test_control});
  std::optional<stand_in::UpdateStandIn> update_api;
  if (updates_url) {
    update_api.emplace(
        update_server,
        stand_in::UpdateOptions{updates_url->origin, updates_url->path, update_version,
                                next_version(config::kVersion, false), "none", test_control});
    if (std::string bad; !update_api->set(update_version, update_tamper, bad)) return fail(bad, 2);
  }
  // Issued tokens, their families and the usage totals survive a restart through the state
  // file: a stored sign-in stays valid.
  std::optional<stand_in::StateFile> state;
  auto save_state = [&] {
    auto failed = state->save([&] {
      return nlohmann::json{{"tokens", tokens.save()}, {"usage", product_api.save_usage()}};
    });
    if (!failed.empty())
      std::fprintf(stderr, "talvo-stand-ins: state not kept: %s\n", failed.c_str());
  };
  if (!state_file.empty()) {
    state.emplace(state_file);
    if (auto stored = state->load(); stored && stored->is_object()) {
      if (stored->contains("tokens")) tokens.load((*stored)["tokens"]);
      if (stored->contains("usage")) product_api.load_usage((*stored)["usage"]);
    }
    tokens.on_change(save_state);
    product_api.on_change(save_state);
  }
  configure(product_server, "product-api");
  configure(identity_server, "identity");
  configure(update_server, "updates");

  std::vector<std::tuple<httplib::Server*, const LoopbackUrl*, const char*>> servers = {
      {&product_server, &*product_url, "product API"},
      {&identity_server, &*identity_url, "identity"}};
  if (updates_url) servers.emplace_back(&update_server, &*updates_url, "update");
  for (auto [server, url, name] : servers) {
    int port = url->port;
    if (!stand_in::bind_loopback(*server, port))
      return fail("127.0.0.1:" + std::to_string(url->port) + " (" + name +
                      " stand-in) is taken: another process listens there (see `ss -ltnp`)",
                  1);
  }
  std::vector<std::thread> threads;
  for (auto [server, url, name] : servers) threads.push_back(stand_in::serve(*server));

  std::printf("product API stand-in: %s\n", product_url->origin.c_str());
  std::printf("identity stand-in: %s%s (API base %s%s)\n", identity_url->origin.c_str(),
              identity_url->path.c_str(), identity_url->origin.c_str(), api_prefix.c_str());
  if (update_api) {
    const auto offer = update_api->describe();
    std::printf("updates stand-in: %s%s (version %s, tamper %s)\n", updates_url->origin.c_str(),
                updates_url->path.c_str(), offer["version"].get<std::string>().c_str(),
                offer["tamper"].get<std::string>().c_str());
    std::printf("update key: %s\n", update_api->key().public_base64().c_str());
  } else {
    std::printf("updates stand-in: off (%s is not a loopback URL)\n", updates.c_str());
  }
  std::printf("test control: %s\n", test_control ? "on" : "off");
  std::printf("stand-ins ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  for (auto [server, url, name] : servers) server->stop();
  for (auto& t : threads) t.join();
  std::printf("stand-ins stopped\n");
  return 0;
}
