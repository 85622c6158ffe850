/*
 * Stores dictation audio as WAV files named by their wall-clock millisecond and deletes them again
 * by age. The file name is the only record of a recording's age: save_wav writes it and cleanup
 * parses it back, so the two must agree on the "<digits>.wav" form. Saving checks the audio,
 * creates the folder, claims a free name and writes header and samples. Cleanup looks at the
 * folder's direct entries and leaves other extensions alone.
 */
#include "src/recordings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/base64.h"
#include "platform/utf8.h"
#include "shell/app.h"

namespace recordings {

namespace {

__extension__ using u128 = unsigned __int128;

constexpr uint64_t kDayMs = 86'400'000;
// How many millisecond names a save tries before it gives up (all taken).
constexpr uint64_t kMaxNameProbes = 10'000;

std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Wall-clock milliseconds since the Unix epoch.
shell::Result<uint64_t> now_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
    return shell::fail("system time: " + error_text(errno));
  if (ts.tv_sec < 0) return shell::fail("system time: the clock reads before the Unix epoch");
  // Whole milliseconds, truncated: 5 s and 999,999 ns give 5000.
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1'000'000;
}

// Digits only, one optional leading "+", no overflow of 128 bits.
std::optional<u128> parse_u128(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  u128 value = 0;
  const u128 max = ~u128(0);
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = unsigned(c - '0');
    // Tested before multiplying, so the value cannot wrap. The same test with a maximum of 255: at
    // 25, digit 5 gives (255 - 5) / 10 = 25 and passes, digit 6 gives 24 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// WAV fields are little-endian. Shifting the bytes out one by one gives that order on any host: 16
// becomes 10 00.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(v >> shift));
}
// The array of five includes the literal's closing NUL, which is not written.
void put_tag(std::vector<uint8_t>& out, const char (&tag)[5]) {
  out.insert(out.end(), tag, tag + 4);
}

// write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on from
// where the last call stopped.
shell::Status write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return shell::fail(error_text(errno));
    }
    data += n;
    size -= size_t(n);
  }
  return {};
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

// Gives the path only; save_wav creates the folder.
shell::Result<std::filesystem::path> recordings_dir(const shell::App& app) {
  auto data = app.paths().app_data_dir();
  if (!data) return shell::fail("app_data_dir: " + data.error());
  return *data / "recordings";
}

std::vector<uint8_t> wav_header(uint32_t data_length, uint32_t sample_rate, uint16_t channels) {
  std::vector<uint8_t> h;
  h.reserve(44);
  put_tag(h, "RIFF");
  // The RIFF size leaves out its own tag and size field: 44 - 8 = 36 header bytes plus the data.
  put_u32(h, data_length + 36);
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  put_u32(h, 16);
  put_u16(h, 1);
  put_u16(h, channels);
  put_u32(h, sample_rate);
  // The caller keeps these within their widths; they wrap like the fields they fill.
  put_u32(h, uint32_t(uint64_t(sample_rate) * channels * 2));
  // Bytes per frame, two per sample and channel. For 16,000 Hz mono this is 2, and the byte rate
  // before it is 32,000.
  put_u16(h, uint16_t(channels * 2));
  put_u16(h, 16);
  put_tag(h, "data");
  put_u32(h, data_length);
  return h;
}

shell::Result<std::string> save_wav(const shell::App& app, std::string_view pcm_base64,
                                    uint32_t sample_rate, uint16_t channels) {
  auto pcm = base64::decode(pcm_base64);
  if (!pcm) return shell::fail("base64 decode: " + pcm.error());
  if (pcm->size() % 2 != 0) return shell::fail("pcm length not aligned to 2 bytes");

  auto dir = recordings_dir(app);
  if (!dir) return shell::fail(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return shell::fail("create dir " + path_text(*dir) + ": " + ec.message());

  auto ms = now_ms();
  if (!ms) return shell::fail(ms.error());
  // Must stay ahead of the narrowing to 32 bits below; a larger size would wrap and the header
  // would lie about the data.
  if (uint64_t(pcm->size()) > kMaxPcmBytes) return shell::fail("pcm > 4GB");

  // Every save gets its own file: a name already taken (another save in the same millisecond)
  // moves on to the next millisecond's name.
  std::filesystem::path path;
  int fd = -1;
  for (uint64_t at = *ms; at < *ms + kMaxNameProbes; ++at) {
    path = *dir / (std::to_string(at) + ".wav");
    // O_EXCL makes the test for an existing file and its creation one step, so two saves cannot
    // take the same name. Errors other than "exists" end the search, since another name would not
    // help.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) break;
  }
  const std::string shown = path_text(path);
  if (fd < 0) return shell::fail("write " + shown + ": " + error_text(errno));
  auto header = wav_header(uint32_t(pcm->size()), sample_rate, channels);
  auto written = write_all(fd, header.data(), header.size());
  if (written) written = write_all(fd, pcm->data(), pcm->size());
  // Closing may report a write error that was delayed. It replaces the result only when the writes
  // succeeded, so the first error is the one shown.
  if (::close(fd) != 0 && written) written = shell::fail(error_text(errno));
  if (!written) return shell::fail("write " + shown + ": " + written.error());
  return shown;
}

shell::Result<std::vector<std::string>> cleanup(const shell::App& app, std::string_view retention) {
  auto dir = recordings_dir(app);
  if (!dir) return shell::fail(dir.error());
  std::error_code ec;
  (void)std::filesystem::status(*dir, ec);
  // A missing folder means nothing was saved yet, which is no error. This comes before the
  // retention is examined.
  if (ec) return std::vector<std::string>{};

  bool remove_all = false;
  u128 cutoff = 0;
  if (retention == "forever") return std::vector<std::string>{};
  if (retention == "none") {
    remove_all = true;
  } else if (retention == "24h") {
    auto ms = now_ms();
    if (!ms) return shell::fail(ms.error());
    // Guards the unsigned subtraction: a clock within the first day of the epoch gives cutoff 0,
    // and no number is below 0.
    cutoff = *ms > kDayMs ? *ms - kDayMs : 0;
  } else {
    return shell::fail("unknown retention: " + std::string(retention));
  }

  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) return shell::fail("read_dir: " + ec.message());
  // Lists what was really deleted. A file that cannot be deleted is passed over without an error,
  // and one whose path is not valid UTF-8 is deleted but not listed.
  std::vector<std::string> removed;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return shell::fail("dir entry: " + ec.message());
    const auto path = it->path();
    const std::string name = path.filename().native();
    // The last extension, as a path library splits it: a leading dot starts no extension.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "wav") continue;
    auto number = parse_u128(std::string_view(name).substr(0, dot));
    // With "24h", a numbered file goes when its number is below the cutoff. A name such as
    // "note.wav" has no age and goes only with "none".
    bool remove = number ? (remove_all || *number < cutoff) : remove_all;
    if (!remove) continue;
    // unlink refuses folders, so a folder named like a recording stays.
    if (::unlink(path.c_str()) == 0 && utf8::is_valid(path.native()))
      removed.push_back(path.native());
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops; the error
  // shows up here.
  if (ec) return shell::fail("dir entry: " + ec.message());
  return removed;
}

}  // namespace recordings
