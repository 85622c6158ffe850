// The handle toolkit: owners for the C handles the process holds (the platform layer, the shell
// and the core). Every handle is released exactly once, by its owner's destructor.
//   UniqueFd                      a file descriptor (close)
//   Handle<T, free_fn>            any pointer with its release function
//   GObjectPtr<T>, GBytesPtr, GVariantPtr, GErrorPtr, GCharPtr   GLib's (platform/glib_handle.h)
//   CurlEasy, CurlList, CurlShare, CurlText                      libcurl's (shell/curl_handle.h)
// The shell uses them under its own names (shell/handle.h).
#pragma once

#include <unistd.h>

#include <memory>
#include <utility>

namespace platform {

// A file descriptor; -1 is none. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The deleter of a C handle released by `Free`.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

template <class T, auto Free>
using Handle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace platform
