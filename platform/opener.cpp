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

extern char** environ;

namespace platform {
namespace {

// Reaps the tools started without waiting, so that none lingers as a zombie: one thread, woken
// by each child's pid descriptor (or every second where the system has none), started with the
// first child and stopped and joined when the process's objects are destroyed.
class Reaper {
 public:
  Reaper() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Reaper() {
    if (thread_.joinable()) {
      thread_.request_stop();
      poke();
      thread_.join();
    }
    for (auto& c : children_)
      if (c.fd >= 0) ::close(c.fd);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  void add(pid_t pid) {
    std::lock_guard lock(mutex_);
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    children_.push_back({pid, fd});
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
    int fd;  // the pid descriptor, or -1
  };

  void poke() {
    if (wake_[1] >= 0) [[maybe_unused]]
      auto n = ::write(wake_[1], "w", 1);
  }

  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      bool sweep = false;
      {
        std::lock_guard lock(mutex_);
        std::erase_if(children_, [](Child& c) {
          int status = 0;
          pid_t r = ::waitpid(c.pid, &status, WNOHANG);
          if (r == 0) return false;
          if (c.fd >= 0) ::close(c.fd);
          return true;
        });
        for (const auto& c : children_) {
          if (c.fd >= 0) fds.push_back({c.fd, POLLIN, 0});
          sweep = sweep || c.fd < 0;
        }
      }
      if (::poll(fds.data(), fds.size(), sweep ? 1000 : -1) < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        char buffer[64];
        [[maybe_unused]] auto n = ::read(wake_[0], buffer, sizeof buffer);
      }
    }
  }

  std::mutex mutex_;
  std::vector<Child> children_;
  int wake_[2] = {-1, -1};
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
