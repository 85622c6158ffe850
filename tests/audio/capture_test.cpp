// Sample conversion, down-mix and the level emitter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shell/app.h"
#include "shell/headless.h"
#include "src/audio.h"
#include "tests/audio/fake_clock.h"
#include "tests/support/test_app.h"

using namespace std::chrono_literals;

namespace {

template <class T>
std::vector<float> convert(std::vector<T> block, uint16_t channels, float* peak = nullptr) {
  audio::CaptureBuffer buffer;
  float p = audio::append_mono(buffer, std::span<const T>(block), channels);
  if (peak) *peak = p;
  return buffer.samples;
}

struct ConversionRow {
  const char* name;
  std::vector<float> got;
  std::vector<float> expected;
};

TEST(AppendMono, ConvertsEachFormatWithoutClamping) {
  const ConversionRow rows[] = {
      {"i16",
       convert<int16_t>({32767, -32767, 0, 16384, -32768}, 1),
       {1.0f, -1.0f, 0.0f, 16384.0f / 32767.0f, -32768.0f / 32767.0f}},
      {"i32",
       convert<int32_t>({std::numeric_limits<int32_t>::min(), 1 << 30, 0}, 1),
       {-1.0f, 0.5f, 0.0f}},
      {"u16",
       convert<uint16_t>({32768, 0, 65535, 49152}, 1),
       {0.0f, -1.0f, 32767.0f / 32768.0f, 0.5f}},
      {"f32", convert<float>({1.5f, -2.0f, 0.25f}, 1), {1.5f, -2.0f, 0.25f}},
      {"channel count 0 is mono", convert<int16_t>({32767, 0}, 0), {1.0f, 0.0f}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.got.size(), row.expected.size());
    for (size_t i = 0; i < row.got.size(); ++i) EXPECT_FLOAT_EQ(row.got[i], row.expected[i]) << i;
  }
  // -32768 lands slightly below -1 and stays there.
  EXPECT_LT(convert<int16_t>({-32768}, 1)[0], -1.0f);
}

TEST(AppendMono, DownMixesWholeFramesAndReportsTheMonoPeak) {
  float peak = -1;
  auto stereo = convert<int16_t>({32767, -32767, 16384, 16384}, 2, &peak);
  ASSERT_EQ(stereo.size(), 2u);
  EXPECT_FLOAT_EQ(stereo[0], 0.0f);
  EXPECT_FLOAT_EQ(stereo[1], 16384.0f / 32767.0f);
  EXPECT_FLOAT_EQ(peak, 16384.0f / 32767.0f);

  // Three channels, ten samples: three frames; the tenth sample is ignored.
  auto three = convert<float>({0.3f, 0.3f, 0.3f, -0.6f, 0, 0, 0.9f, 0.9f, 0.9f, 100.0f}, 3, &peak);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_FLOAT_EQ(three[0], 0.3f);
  EXPECT_FLOAT_EQ(three[1], -0.2f);
  EXPECT_FLOAT_EQ(three[2], 0.9f);
  EXPECT_FLOAT_EQ(peak, 0.9f);

  // A block shorter than one frame appends nothing.
  EXPECT_TRUE(convert<int16_t>({1000}, 2, &peak).empty());
  EXPECT_EQ(peak, 0.0f);

  // Mono peak of negative values is their magnitude; NaN does not become the peak.
  convert<float>({-0.7f, std::nanf(""), 0.1f}, 1, &peak);
  EXPECT_FLOAT_EQ(peak, 0.7f);
}

TEST(AppendMono, AppendsAfterEarlierBlocks) {
  audio::CaptureBuffer buffer;
  std::vector<int16_t> a{32767, 32767}, b{0, 0, -32767, -32767};
  audio::append_mono(buffer, std::span<const int16_t>(a), 2);
  audio::append_mono(buffer, std::span<const int16_t>(b), 2);
  EXPECT_EQ(buffer.samples, (std::vector<float>{1.0f, 0.0f, -1.0f}));
}

class PeakEmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = testing_support::headless_app({}, {"main", "overlay"});
    clock = std::make_shared<audio_test::FakeClock>();
  }

  std::vector<double> levels(const char* label) {
    std::vector<double> out;
    auto w = std::dynamic_pointer_cast<shell::HeadlessWindow>(*app->window(label));
    for (const auto& [event, payload] : w->record().events) {
      if (event == audio::kLevelEvent) out.push_back(payload.get<double>());
    }
    return out;
  }

  std::unique_ptr<shell::App> app;
  std::shared_ptr<audio_test::FakeClock> clock;
};

TEST_F(PeakEmitterTest, SendsTheLargestPeakAtMostEvery33ms) {
  audio::PeakEmitter emitter(app.get(), clock);
  clock->advance(32ms);
  emitter.update(0.9f);  // 32 ms after set-up: too early
  clock->advance(1ms);
  emitter.update(0.0f);  // 33 ms: the first event carries 0.9
  // Blocks 10 ms apart with peaks 0.2, 0.5, 0.1, 0.3: only the fourth sends, with 0.5.
  for (float p : {0.2f, 0.5f, 0.1f, 0.3f}) {
    clock->advance(10ms);
    emitter.update(p);
  }
  // The pending peak started again from 0: the next event reports only later blocks.
  for (float p : {0.1f, 0.05f, 0.02f}) {
    clock->advance(11ms);
    emitter.update(p);
  }
  const std::vector<double> expected{0.9, 0.5, 0.1};
  EXPECT_EQ(levels("main"), expected);
  EXPECT_EQ(levels("overlay"), expected);
}

TEST_F(PeakEmitterTest, ClampsToOneIgnoresNaNAndToleratesAClockGoingBack) {
  audio::PeakEmitter emitter(app.get(), clock);
  clock->advance(40ms);
  emitter.update(3.5f);  // above 1: reported as 1
  clock->advance(-100ms);
  emitter.update(0.4f);  // clock behind the last event: elapsed counts as 0
  clock->advance(200ms);
  emitter.update(std::nanf(""));  // NaN does not replace the pending 0.4
  clock->advance(40ms);
  emitter.update(0.0f);  // silence still sends 0
  EXPECT_EQ(levels("main"), (std::vector<double>{1.0, 0.4, 0.0}));
}

TEST_F(PeakEmitterTest, WithoutAnApplicationHandleNothingIsSent) {
  audio::PeakEmitter emitter(nullptr, clock);
  clock->advance(1s);
  emitter.update(0.5f);
  EXPECT_TRUE(levels("main").empty());
}

}  // namespace
