#include "platform/opener.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/handle.h"

extern char** environ;

namespace platform {
namespace {

// Reaps the tools started without waiting, so that none lingers as a zombie: one thread, woken
// by each child's pid descriptor (or every second where the system has none), started with the
// first child and stopped and joined when the process's objects are destroyed.
class Reaper {
 public:
  Reaper() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_.reset(fds[0]);
      wake_write_.reset(fds[1]);
    }
  }
  ~Reaper() {
    if (thread_.joinable()) {
      thread_.request_stop();
      poke();
      thread_.join();
    }
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  void add(pid_t pid) {
    std::lock_guard lock(mutex_);
    children_.push_back({pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))});
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
      } catch (const std::system_error&) {
        return;  // reaped by the next sweep, or left to the system when this process ends
      }
    }
    poke();
  }

 private:
  struct Child {
    pid_t pid;
    UniqueFd fd;  // the pid descriptor, or none
  };

  void poke() {
    if (wake_write_) [[maybe_unused]]
      auto n = ::write(wake_write_.get(), "w", 1);
  }

  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{wake_read_.get(), POLLIN, 0}};
      bool sweep = false;
      {
        std::lock_guard lock(mutex_);
        std::erase_if(children_, [](Child& c) {
          int status = 0;
          pid_t r = ::waitpid(c.pid, &status, WNOHANG);
          return r != 0;
        });
        for (const auto& c : children_) {
          if (c.fd) fds.push_back({c.fd.get(), POLLIN, 0});
          sweep = sweep || !c.fd;
        }
      }
      if (::poll(fds.data(), fds.size(), sweep ? 1000 : -1) < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        char buffer[64];
        [[maybe_unused]] auto n = ::read(wake_read_.get(), buffer, sizeof buffer);
      }
    }
  }

  std::mutex mutex_;
  std::vector<Child> children_;
  UniqueFd wake_read_, wake_write_;
  std::jthread thread_;  // last: stopped before the rest goes
};

Reaper& reaper() {
  static Reaper instance;
  return instance;
}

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
    reaper().add(pid);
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
