/*
 * Gives sample formats their names and byte sizes, words stream errors, and passes the sound
 * libraries' messages to one process-wide sink. Setting the sink and logging share a mutex, so a
 * replacement waits for a message being delivered.
 */
#include "platform/audio.h"

#include <mutex>

namespace platform::audio {

const char* short_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  // Reached only for a value outside the enumerators; without a default case the compiler can warn
  // about an unhandled new one.
  return "?";
}

size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    // 480 samples of I24 take 1920 bytes, not 1440.
    case SampleFormat::I24:
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
  }
  return 4;
}

std::string StreamError::text() const {
  return (kind == StreamErrorKind::DeviceNotAvailable ? "device not available: "
                                                      : "backend error: ") +
         message;
}

namespace {
std::mutex g_library_log_mutex;
std::function<void(const std::string&)> g_library_log;
}  // namespace

void set_library_log(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(g_library_log_mutex);
  g_library_log = std::move(sink);
}

void library_log(const std::string& text) {
  // Held while the sink runs, so a sink must not log or replace itself from inside: that would
  // lock the same non-recursive mutex again.
  std::lock_guard lock(g_library_log_mutex);
  if (g_library_log) g_library_log(text);
}

}  // namespace platform::audio
