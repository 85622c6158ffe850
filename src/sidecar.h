// The local recognition backend: the child process "talvo-backend" and what it announced.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/clock.h"
#include "shell/json.h"
#include "shell/result.h"
#include "shell/schema.h"

namespace sidecar {

struct BackendInfo {
  std::string bearer_token;
  std::string version;
  uint16_t port = 0;
};

// JSON form: port, bearer_token, version, in that order.
shell::ordered_json to_json(const BackendInfo& info);
inline constexpr shell::FieldSchema kBackendInfoFields[] = {
    {"port", "number"}, {"bearer_token", "string"}, {"version", "string"}};
inline constexpr shell::Schema kBackendInfoSchema{
    "BackendInfo", "The local backend's port (0: none), bearer token and version.",
    kBackendInfoFields};

struct Child {
  pid_t pid = -1;
  int stdout_fd = -1;  // reading end of the child's standard output (owned by the reader thread)
};

// Managed state: the announced information and the running child, each behind its own lock,
// and the thread that reads the child's output. The state owns that thread: stop() and the
// state's end stop and join it.
struct BackendState {
  mutable std::mutex info_mutex;
  BackendInfo info;
  mutable std::mutex child_mutex;
  std::optional<Child> child;
  std::jthread reader;  // under child_mutex; declared last, so it ends before the rest

  BackendInfo snapshot() const {
    std::lock_guard lock(info_mutex);
    return info;
  }
};

inline constexpr std::string_view kListenPrefix = "talvo-backend listening ";
inline constexpr std::chrono::milliseconds kAnnounceTimeout{5000};
inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr int kStopChecks = 40;

// The port of an announcement line ("talvo-backend listening 127.0.0.1:52814"), if it is one.
std::optional<uint16_t> parse_listen_line(std::string_view line);

// 24 bytes from the system's secure random source as 48 lower-case hex digits.
[[nodiscard]] shell::Result<std::string> make_bearer_token();

// The suffix of the platform-specific executable names.
std::string target_triple();

// The four names tried for a companion program, in order.
std::vector<std::string> candidate_names(std::string_view name);

// Where the lookup searches: beside the running executable, the resource folder, the working
// folder (relative paths).
struct SearchPlaces {
  std::optional<std::filesystem::path> exe_dir;
  std::optional<std::filesystem::path> resource_dir;
};
SearchPlaces search_places(const std::string& product_name);

[[nodiscard]] shell::Result<std::filesystem::path> binary_path(const SearchPlaces& places,
                                                               std::string_view name);

}  // namespace sidecar

namespace shell {
class App;
}

namespace sidecar {

[[nodiscard]] shell::Result<std::filesystem::path> binary_path(const shell::App& app,
                                                               std::string_view name);

// Body of the thread that reads the child's standard output: logs every line as
// "backend: {line}" and stores the first announced port with the token. Ends at the end of the
// output, or when `stop` is requested after reading what is already there. Closes the fd.
void read_stdout(std::string token, BackendState& state, int fd, std::stop_token stop);

// Starts the backend and waits up to 5 s for its announcement, by `clock` (the core's clock by
// default). Main thread.
[[nodiscard]] shell::Status spawn(shell::App& app, BackendState& state);
[[nodiscard]] shell::Status spawn(shell::App& app, BackendState& state, shell::Clock& clock);
// Ends the child, if any: SIGTERM, up to 40 exit checks 50 ms apart, then SIGKILL. Main thread.
void stop(BackendState& state);
void stop(BackendState& state, shell::Clock& clock);
}  // namespace sidecar
