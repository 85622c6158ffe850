// The GTK test application (tools/gtk_test_app) as a child process driven line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/hex.h"

namespace linux_desktop_test {

// The test application's wire form of texts (platform/hex.h).
inline std::string hex(const std::string& bytes) { return ::hex::encode(bytes); }
// Malformed hex decodes to an empty string, so callers can't tell it from an empty text.
inline std::string unhex(const std::string& text) { return ::hex::decode(text).value_or(""); }

// Polls until the condition holds; false after the timeout.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline: it catches a condition that came true during the final
  // sleep, and means even a zero timeout tests once.
  return condition();
}

// Each request is one line on the child's stdin and is answered by one line on its stdout. Answers
// carry no tag, so they are matched to requests purely by order.
class GtkTestApp {
 public:
  explicit GtkTestApp(const std::string& name) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child gives up the parent's ends; holding its own copy of the write end would keep it
      // from ever seeing end of file on its stdin.
      close(in[1]);
      close(out[0]);
      execl(TALVO_GTK_TEST_APP, TALVO_GTK_TEST_APP, "--name", name.c_str(), "--title", name.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // With the parent's copy of the write end closed, a child that exits, or fails to exec, shows
    // up as end of file in read_line instead of a wait for the full timeout.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    std::string ready = read_line(std::chrono::seconds(20));
    if (ready.rfind("ready ", 0) != 0) throw std::runtime_error("test app: " + ready);
    // The number after the six characters of "ready " is the window id: "ready 4194307" gives
    // 4194307.
    window = std::stoul(ready.substr(6));
  }
  ~GtkTestApp() {
    (void)write_line("quit");
    close(to_);
    // Up to 100 waits of 20 ms, about two seconds, to exit on its own; after that it is killed and
    // reaped, so no zombie stays behind.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        close(from_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(from_);
  }
  GtkTestApp(const GtkTestApp&) = delete;
  GtkTestApp& operator=(const GtkTestApp&) = delete;

  std::string request(const std::string& line) {
    if (!write_line(line)) return "error write";
    return read_line(std::chrono::seconds(10));
  }
  std::string text(const std::string& widget) {
    std::string answer = request("get " + widget);
    // "text 6869" gives "hi"; another answer comes back in angle brackets, such as "<error
    // timeout>", so a failed comparison shows the reason.
    return answer.rfind("text ", 0) == 0 ? unhex(answer.substr(5)) : "<" + answer + ">";
  }
  void set(const std::string& widget, const std::string& text) {
    // The answer is dropped but still read, or the next request would take it for its own.
    request("set " + widget + " " + hex(text));
  }
  // Moves the focus to a widget and waits until the window manager made the window active.
  // The request is repeated: a window the window manager is still taking in misses it.
  bool focus(const std::string& widget) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (request("focus " + widget) != "ok") return false;
      if (wait_until([&] { return request("active") == "yes" && request("focused") == widget; },
                     std::chrono::milliseconds(500)))
        return true;
    }
    return false;
  }
  std::string clipboard_text() {
    std::string answer = request("clipboard-text");
    return answer.rfind("text ", 0) == 0 ? unhex(answer.substr(5)) : "<" + answer + ">";
  }
  pid_t pid() const { return pid_; }
  unsigned long window = 0;

 private:
  bool write_line(const std::string& line) {
    std::string data = line + "\n";
    return ::write(to_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
  // Bytes past the first line feed stay in buffer_ for the next call. The deadline covers the
  // whole line, however many chunks it arrives in.
  std::string read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "error timeout";
      pollfd fd{from_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the remaining time decides.
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return "error closed";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

}  // namespace linux_desktop_test
