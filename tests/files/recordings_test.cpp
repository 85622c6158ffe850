/*
 * Checks how PCM samples become WAV files and how old recordings are removed, mostly by sending
 * commands to the application and then reading the disk. A save takes base64 text, decodes it,
 * puts a 44-byte header before the samples and answers with the path, so the tests can read header
 * fields at fixed offsets. The cleanup tests start from a folder of well and badly formed names
 * and compare what the command reports as removed with what is still there.
 */
#include "src/recordings.h"

#include <set>
#include <thread>

#include "files_fixture.h"
#include "platform/base64.h"

namespace files_test {
namespace {

// Reads little-endian, lowest byte first. The cast to uint8_t comes before widening because a
// signed char such as 0xFF would otherwise fill the upper bits with ones. The caller must know
// that off + 3 is inside the string, hence the size assertions before the header checks.
uint32_t u32_at(const std::string& b, size_t off) {
  return uint32_t(uint8_t(b[off])) | uint32_t(uint8_t(b[off + 1])) << 8 |
         uint32_t(uint8_t(b[off + 2])) << 16 | uint32_t(uint8_t(b[off + 3])) << 24;
}
uint16_t u16_at(const std::string& b, size_t off) {
  return uint16_t(uint8_t(b[off]) | uint8_t(b[off + 1]) << 8);
}

using Recordings = FilesTest;

TEST_F(Recordings, SavesPcmBehindTheWavHeader) {
  std::vector<uint8_t> pcm(32000);
  // 7 is odd, so the bytes run through 256 different values before repeating; samples shifted or
  // dropped by a few bytes would not compare equal.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t(i * 7);
  auto r = invoke("save_recording_wav",
                  {{"pcmBase64", base64::encode(pcm)}, {"sampleRate", 16000}, {"channels", 1}});
  ASSERT_TRUE(r) << r.error();
  const fs::path path = r->get<std::string>();
  EXPECT_EQ(path.parent_path(), data_dir() / "recordings");
  const std::string stem = path.stem().string();
  EXPECT_EQ(path.extension(), ".wav");
  EXPECT_FALSE(stem.empty());
  EXPECT_NE(stem.front(), '0');
  EXPECT_EQ(stem.find_first_not_of("0123456789"), std::string::npos) << stem;

  const std::string b = read_file(path);
  ASSERT_EQ(b.size(), 32044u);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 32044 - 8 = 32036.
  EXPECT_EQ(u32_at(b, 4), 32036u);
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(b, 16), 16u);
  EXPECT_EQ(u16_at(b, 20), 1u);
  EXPECT_EQ(u16_at(b, 22), 1u);
  EXPECT_EQ(u32_at(b, 24), 16000u);
  // Bytes per second: 16000 samples * 1 channel * 2 bytes = 32000. It equals the data length here
  // only because the test saves one second of sound.
  EXPECT_EQ(u32_at(b, 28), 32000u);
  EXPECT_EQ(u16_at(b, 32), 2u);
  EXPECT_EQ(u16_at(b, 34), 16u);
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(u32_at(b, 40), 32000u);
  EXPECT_EQ(b.substr(44), std::string(pcm.begin(), pcm.end()));
}

TEST_F(Recordings, SavesInTheSameMillisecondEachKeepTheirOwnFile) {
  // Saves from several threads at once: every acknowledged path is distinct and holds exactly
  // what its caller saved.
  constexpr int kThreads = 5, kEach = 10;
  // One list per thread, sized before the threads start, so each thread appends to its own list
  // and no lock is needed.
  std::vector<std::vector<std::pair<std::string, uint8_t>>> saved(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Marks run from 0 to 49 (4 * 10 + 9), so each save has its own content and a file
        // overwritten by another save shows up.
        const uint8_t mark = uint8_t(t * kEach + i);
        auto path =
            recordings::save_wav(*app_, base64::encode(std::vector<uint8_t>(2, mark)), 16000, 1);
        // A failed save is not recorded here; it shows later as a path count below 50.
        if (path) saved[size_t(t)].emplace_back(*path, mark);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> paths;
  for (const auto& list : saved) {
    for (const auto& [path, mark] : list) {
      EXPECT_TRUE(paths.insert(path).second) << path << " handed out twice";
      EXPECT_EQ(read_file(path).substr(44), std::string(2, char(mark))) << path;
      const std::string stem = fs::path(path).stem().string();
      EXPECT_EQ(stem.find_first_not_of("0123456789"), std::string::npos) << stem;
    }
  }
  EXPECT_EQ(paths.size(), size_t(kThreads * kEach));
  // The folder itself must hold 50 entries too, so a leftover helper file would also fail the
  // test.
  EXPECT_EQ(size_t(std::distance(fs::directory_iterator(data_dir() / "recordings"),
                                 fs::directory_iterator())),
            size_t(kThreads * kEach));
}

// With no samples the file is just the header and the RIFF size is 36. Stereo doubles the block to
// 2 * 2 = 4 bytes, which gives 48000 * 4 = 192000 bytes per second.
TEST_F(Recordings, HeaderCarriesStereoRateAndEmptyData) {
  auto r =
      invoke("save_recording_wav", {{"pcmBase64", ""}, {"sampleRate", 48000}, {"channels", 2}});
  ASSERT_TRUE(r) << r.error();
  const std::string b = read_file(r->get<std::string>());
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(u32_at(b, 4), 36u);
  EXPECT_EQ(u16_at(b, 22), 2u);
  EXPECT_EQ(u32_at(b, 28), 192000u);
  EXPECT_EQ(u16_at(b, 32), 4u);
  EXPECT_EQ(u32_at(b, 40), 0u);
}

TEST_F(Recordings, RefusedSavesLeaveNoFile) {
  // The first three inputs are bad base64: a missing pad, data after the padding, and a character
  // of the URL alphabet. "AAAA" decodes well, but to 3 bytes, which is half a 16-bit sample too
  // many.
  struct Case {
    const char* input;
    const char* expected_prefix;
  } cases[] = {
      {"AAA", "base64 decode: "},
      {"AA==AAAA", "base64 decode: "},
      {"AAA-", "base64 decode: "},
      {"AAAA", "pcm length not aligned to 2 bytes"},
  };
  for (const auto& c : cases) {
    auto r = invoke("save_recording_wav",
                    {{"pcmBase64", c.input}, {"sampleRate", 16000}, {"channels", 1}});
    ASSERT_FALSE(r) << c.input;
    EXPECT_TRUE(r.error().starts_with(c.expected_prefix)) << c.input << ": " << r.error();
  }
  EXPECT_EQ(
      invoke("save_recording_wav", {{"pcmBase64", "AAAA"}, {"sampleRate", 1}, {"channels", 1}})
          .error(),
      "pcm length not aligned to 2 bytes");
  // The folder is missing as well, so input must be checked before any directory is created.
  EXPECT_FALSE(fs::exists(data_dir() / "recordings"));
}

TEST_F(Recordings, FolderThatCannotBeCreatedIsNamed) {
  // A plain file takes the folder's name, so creating the directory fails. "AAA=" decodes to 2
  // bytes and gets past the input checks.
  write_file(data_dir() / "recordings", "a file where the folder belongs");
  auto r =
      invoke("save_recording_wav", {{"pcmBase64", "AAA="}, {"sampleRate", 16000}, {"channels", 1}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create dir " + (data_dir() / "recordings").string() + ": "))
      << r.error();
}

TEST_F(Recordings, HeaderSizeLimitIsArithmetic) {
  // The largest length whose RIFF size still fits: 4,294,967,259 bytes.
  EXPECT_EQ(recordings::kMaxPcmBytes, 4'294'967'259ull);
  // Only the header is built, so the limit is tested without 4 GB of samples: 4,294,967,259 + 36 =
  // 4,294,967,295, the largest 32-bit value.
  auto h = recordings::wav_header(uint32_t(recordings::kMaxPcmBytes), 16000, 1);
  ASSERT_EQ(h.size(), 44u);
  std::string b(h.begin(), h.end());
  EXPECT_EQ(u32_at(b, 4), 0xFFFFFFFFu);
}

class Cleanup : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    dir_ = data_dir() / "recordings";
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Named after the current time in milliseconds, so it is younger than 24 hours, while
    // "1000.wav" means one second after the epoch.
    recent_ = std::to_string(now_ms) + ".wav";
    // The two long names are 2^128 - 1 and 2^128, on either side of what an unsigned 128-bit
    // number can hold.
    for (std::string name : {"1000.wav", "notes.txt", "abc.wav", "+5.wav", "X.WAV", "++5.wav",
                             " 7.wav", ".wav", "340282366920938463463374607431768211455.wav",
                             "340282366920938463463374607431768211456.wav"}) {
      write_file(dir_ / name, "x");
    }
    write_file(dir_ / recent_, "x");
    fs::create_directories(dir_ / "12.wav");  // a folder named like a recording
  }
  std::set<std::string> removed(const shell::json& list) const {
    std::set<std::string> names;
    for (const auto& p : list) names.insert(fs::path(p.get<std::string>()).filename().string());
    return names;
  }
  std::set<std::string> left() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  fs::path dir_;
  std::string recent_;
};

// The rows run in order on one folder and build on each other: "none" lists only what "24h" left
// behind. The age is taken from the name, so "+5.wav" counts as the number 5 and goes with "24h",
// while "++5.wav" and " 7.wav" are no numbers and go only with "none".
TEST_F(Cleanup, RetentionTable) {
  struct Case {
    const char* retention;
    std::set<std::string> removed;
  };
  const std::set<std::string> all = left();
  const std::vector<Case> cases = {
      {"forever", {}},
      {"24h", {"1000.wav", "+5.wav"}},
      {"none",
       {"abc.wav", "++5.wav", " 7.wav", "340282366920938463463374607431768211455.wav",
        "340282366920938463463374607431768211456.wav", recent_}},
  };
  std::set<std::string> expected_left = all;
  for (const auto& c : cases) {
    auto r = invoke("cleanup_recordings", {{"retention", c.retention}});
    ASSERT_TRUE(r) << c.retention << ": " << r.error();
    EXPECT_EQ(removed(*r), c.removed) << c.retention;
    for (const auto& p : *r) EXPECT_EQ(fs::path(p.get<std::string>()).parent_path(), dir_);
    for (const auto& n : c.removed) expected_left.erase(n);
    EXPECT_EQ(left(), expected_left) << c.retention;
  }
  // What stays whatever the retention: other extensions, upper case, a dot file, a folder.
  EXPECT_EQ(left(), (std::set<std::string>{"notes.txt", "X.WAV", ".wav", "12.wav"}));
}

// An unknown retention is refused while the folder exists, but once it is gone the same word gets
// an empty list, so the folder is looked at first.
TEST_F(Cleanup, UnknownRetentionNeedsAnExistingFolder) {
  EXPECT_EQ(invoke("cleanup_recordings", {{"retention", "weekly"}}).error(),
            "unknown retention: weekly");
  fs::remove_all(dir_);
  for (const char* retention : {"weekly", "none", "24h", "forever"}) {
    auto r = invoke("cleanup_recordings", {{"retention", retention}});
    ASSERT_TRUE(r) << retention;
    EXPECT_EQ(*r, shell::json::array()) << retention;
  }
}

}  // namespace
}  // namespace files_test
