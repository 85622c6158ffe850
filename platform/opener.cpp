#include "platform/opener.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {
namespace {

class ToolOpener final : public Opener {
 public:
  explicit ToolOpener(std::string tool) : tool_(std::move(tool)) {}
  Result<int> open_and_wait(const std::string& target) override {
    return run_program(tool_, target, true);
  }
  Status open_detached(const std::string& target) override {
    if (auto r = run_program(tool_, target, false); !r) return fail(r.error());
    return {};
  }

 private:
  std::string tool_;
};

}  // namespace

std::shared_ptr<Opener> make_tool_opener(std::string tool) {
  return std::make_shared<ToolOpener>(std::move(tool));
}

Result<int> run_program(const std::string& program, const std::string& argument, bool wait) {
  std::string arg0 = program, arg1 = argument;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return fail(std::strerror(rc));
  if (!wait) {
    // Reap the child in the background so that it does not linger as a zombie.
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return 0;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace platform
