// Stop processing: silence trim, linear resampling, PCM, the result and its JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/base64.h"
#include "src/audio.h"
#include "tests/support/base64_reference.h"

namespace {

// Windows of W samples; each is loud (0.1) or quiet (0.001), plus `tail` loud extra samples.
std::vector<float> windows(size_t w, const std::string& pattern, size_t tail = 0) {
  std::vector<float> s;
  for (char c : pattern) s.insert(s.end(), w, c == 'x' ? 0.1f : 0.001f);
  s.insert(s.end(), tail, 0.1f);
  return s;
}

struct TrimRow {
  const char* name;
  std::vector<float> samples;
  uint32_t rate;
  size_t begin, end;
};

TEST(TrimSilence, CutsLeadingAndTrailingQuietWindows) {
  const size_t w = 960;  // 48 kHz / 50
  const TrimRow rows[] = {
      {"all quiet", windows(w, "....."), 48000, 0, 0},
      {"quiet middle kept", windows(w, "..x...x.."), 48000, 2 * w, 7 * w},
      {"voiced to the last whole window, tail dropped", windows(w, ".xx", 100), 48000, w, 3 * w},
      {"only the incomplete tail is loud", windows(w, "..", 500), 48000, 0, 0},
      {"N equal to W is untouched", windows(w, "."), 48000, 0, w},
      {"N below W is untouched", std::vector<float>(300, 0.0f), 48000, 0, 300},
      {"rate below 50 is untouched", std::vector<float>(100, 0.0f), 40, 0, 100},
      {"16 kHz windows of 320", windows(320, ".x."), 16000, 320, 640},
      {"threshold: 0.006 voiced, 0.004 quiet",
       [] {
         std::vector<float> s(960, 0.004f);
         s.insert(s.end(), 960, 0.006f);
         return s;
       }(),
       48000, 960, 1920},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = audio::trim_silence(row.samples, row.rate);
    EXPECT_EQ(r.begin, row.begin);
    EXPECT_EQ(r.end, row.end);
  }
}

TEST(TrimSilence, TwoSecondsWithSpeechInTheSecondHalfSecond) {
  std::vector<float> s(96000, 0.0f);
  for (size_t i = 24000; i < 48000; ++i) s[i] = 0.3f * std::sin(0.05f * float(i));
  auto r = audio::trim_silence(s, 48000);
  EXPECT_EQ(r.begin, 24000u);
  EXPECT_EQ(r.end, 48000u);
  EXPECT_EQ((r.end - r.begin) % 960, 0u);
}

TEST(ResampleLinear, FollowsTheStepAndHoldsTheLastSample) {
  std::vector<float> ramp(1000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
  auto out = audio::resample_linear(ramp, 48000);
  ASSERT_EQ(out.size(), 333u);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], float(3 * i));
  EXPECT_EQ(out.back(), ramp[996]);

  // Fractional step; the last positions have no right neighbour and take s[T-1].
  auto up = audio::resample_linear(std::vector<float>{0.0f, 1.0f, 4.0f}, 8000);
  EXPECT_EQ(up, (std::vector<float>{0.0f, 0.5f, 1.0f, 2.5f, 4.0f, 4.0f}));

  auto cd = audio::resample_linear(ramp, 44100);
  ASSERT_EQ(cd.size(), size_t(1000 / 2.75625));
  EXPECT_NEAR(cd[10], 27.5625f, 1e-4f);
}

TEST(EncodePcm16, ClampsScalesAndTruncates) {
  const std::vector<float> in{1.5f, 0.99999f, -1.0f, -1.5f, std::nanf(""), 0.5f, -0.5f, 0.0f};
  const std::vector<int16_t> expected{32767, 32766, -32767, -32767, 0, 16383, -16383, 0};
  // Repeated to 37 samples so that the vector path and its scalar tail both see every case.
  std::vector<float> many;
  for (size_t i = 0; i < 37; ++i) many.push_back(in[i % in.size()]);
  auto bytes = audio::encode_pcm16(many);
  ASSERT_EQ(bytes.size(), 2 * many.size());
  for (size_t i = 0; i < many.size(); ++i) {
    const auto v = int16_t(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8));  // little-endian
    EXPECT_EQ(v, expected[i % in.size()]) << i;
  }
}

// The one-pass encoder works in pieces of 1536 samples: lengths around the piece and the
// padding cases, against the two passes.
TEST(EncodePcm16Base64, MatchesPcmThenBase64) {
  for (size_t n : {0u, 1u, 2u, 3u, 1535u, 1536u, 1537u, 3 * 1536u + 7}) {
    std::vector<float> in(n);
    for (size_t i = 0; i < n; ++i) in[i] = float(std::sin(double(i) * 0.37)) * 1.2f;
    if (n > 2) in[n / 2] = std::nanf("");
    EXPECT_EQ(audio::encode_pcm16_base64(in),
              test_support::reference_base64(audio::encode_pcm16(in)))
        << n;
  }
}

// Short recordings, where the text is within a few bytes of the string's small buffer.
TEST(EncodePcm16Base64, EveryShortLengthIsExactlyTheEncodedText) {
  for (size_t n = 1; n <= 64; ++n) {
    std::vector<float> in(n);
    for (size_t i = 0; i < n; ++i) in[i] = float(std::sin(double(i) * 0.37)) * 0.8f;
    const auto text = audio::encode_pcm16_base64(in);
    EXPECT_EQ(text.size(), base64::encoded_size(2 * n)) << n;
    EXPECT_EQ(text, test_support::reference_base64(audio::encode_pcm16(in))) << n;
  }
}

TEST(DurationMs, RoundsDown) {
  const std::pair<uint64_t, uint64_t> rows[] = {
      {0, 0}, {15, 0}, {3199, 199}, {3200, 200}, {16000, 1000}};
  for (auto [frames, ms] : rows) EXPECT_EQ(audio::duration_ms_for(frames), ms) << frames;
}

std::vector<int16_t> decode_pcm(const std::string& b64) {
  auto bytes = base64::decode(b64);
  EXPECT_TRUE(bytes) << bytes.error();
  std::vector<int16_t> out(bytes->size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = int16_t(uint16_t((*bytes)[2 * i] | (*bytes)[2 * i + 1] << 8));
  }
  return out;
}

TEST(ProcessRecording, SixteenKilohertzIsKeptAsIs) {
  std::vector<float> s(16000);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440 * float(i) / 16000);
  auto r = audio::process_recording(s, 16000, 2);
  EXPECT_EQ(r.frames, 16000u);
  EXPECT_EQ(r.duration_ms, 1000u);
  EXPECT_EQ(r.sample_rate, 16000u);
  EXPECT_EQ(r.channels, 1u);
  EXPECT_EQ(r.source_rate, 16000u);
  EXPECT_EQ(r.source_channels, 2u);
  auto pcm = decode_pcm(r.pcm_base64);
  ASSERT_EQ(pcm.size(), s.size());
  for (size_t i = 0; i < s.size(); i += 97) EXPECT_EQ(pcm[i], int16_t(s[i] * 32767.0f)) << i;
}

TEST(ProcessRecording, ShortRecordingsTakeTheLinearPath) {
  // 1000 samples at 48 kHz: one voiced 960-sample window is kept (< 1024): 320 linear outputs.
  std::vector<float> s(1000, 0.25f);
  auto r = audio::process_recording(s, 48000, 1);
  EXPECT_EQ(r.frames, 320u);
  auto pcm = decode_pcm(r.pcm_base64);
  ASSERT_EQ(pcm.size(), 320u);
  EXPECT_EQ(pcm.front(), int16_t(0.25f * 32767.0f));
  EXPECT_EQ(pcm.back(), int16_t(0.25f * 32767.0f));
}

TEST(ProcessRecording, SilenceGivesAnEmptyResult) {
  for (auto [n, rate] : {std::pair<size_t, uint32_t>{0, 48000}, {48000, 48000}, {44100, 44100}}) {
    auto r = audio::process_recording(std::vector<float>(n, 0.001f), rate, 1);
    EXPECT_EQ(r.frames, 0u);
    EXPECT_EQ(r.duration_ms, 0u);
    EXPECT_EQ(r.pcm_base64, "");
    EXPECT_EQ(r.source_rate, rate);
  }
}

TEST(ProcessRecording, WritesIntoRoomGivenAndBoundsItsSizes) {
  // A tone at each source rate, with room written ahead and without: the same result, and
  // stop_sizes bounds what the stop makes (the room the recorder writes ahead).
  for (uint32_t rate : {16000u, 44100u, 48000u}) {
    std::vector<float> s(size_t(rate) * 3 + 17);
    for (size_t i = 0; i < s.size(); ++i)
      s[i] = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440 * float(i) / float(rate));
    const auto plain = audio::process_recording(s, rate, 1);
    const auto sizes = audio::stop_sizes(s.size(), rate);
    EXPECT_LE(plain.frames, sizes.resampled) << rate;
    EXPECT_LE(plain.pcm_base64.size(), sizes.text) << rate;

    audio::StopRoom room{std::vector<float>(sizes.resampled, 9.0f), std::string(sizes.text, '#')};
    const char* text_at = room.text.data();
    const float* samples_at = room.resampled.data();
    const auto roomy = audio::process_recording(s, rate, 1, room);
    EXPECT_EQ(roomy.pcm_base64, plain.pcm_base64) << rate;
    EXPECT_EQ(roomy.frames, plain.frames) << rate;
    EXPECT_EQ(roomy.pcm_base64.data(), text_at) << rate;
    // The resampled samples come back in their room, for the caller to let go.
    EXPECT_EQ(room.resampled.data(), samples_at) << rate;
    EXPECT_EQ(room.resampled.size(), roomy.frames) << rate;

    // Room too small is not used.
    const auto cramped = audio::process_recording(s, rate, 1, {std::vector<float>(8), "AA"});
    EXPECT_EQ(cramped.pcm_base64, plain.pcm_base64) << rate;
  }
}

TEST(RecordingResult, JsonKeysInFieldOrder) {
  audio::RecordingResult r{"AAA=", 16000, 1, 2, 0, 48000, 2};
  EXPECT_EQ(audio::to_json(r).dump(),
            R"({"pcm_base64":"AAA=","sample_rate":16000,"channels":1,"frames":2,"duration_ms":0,)"
            R"("source_rate":48000,"source_channels":2})");
}

}  // namespace
