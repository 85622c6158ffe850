// The recorder through the command dispatcher, on the simulated audio host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <numbers>

#include "platform/base64.h"
#include "platform/platform.h"
#include "platform/sim/audio.h"
#include "shell/app.h"
#include "shell/headless.h"
#include "src/audio.h"
#include "src/command_table.h"
#include "src/log_targets.h"
#include "src/resample.h"
#include "tests/audio/fake_clock.h"
#include "tests/support/log_capture.h"

using namespace std::chrono_literals;
namespace sim = platform::sim;
using platform::audio::SampleFormat;

namespace {

using testing_support::LineSink;

LineSink& audio_log() {
  static auto sink = [] {
    auto s = std::make_shared<LineSink>();
    core_log::module("audio")->sinks().push_back(s);
    return s;
  }();
  return *sink;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::select(platform::Kind::Sim));
    host().reset();
    audio_log().clear();
    clock = std::make_shared<audio_test::FakeClock>();
    recorder = audio::AudioRecorder::create(clock);
    auto built = shell::Builder()
                     .window_host(std::make_unique<shell::HeadlessWindowHost>())
                     .manage<audio::AudioRecorder>(recorder)
                     .invoke_handler(dispatch_command)
                     .build({});
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
    for (const char* label : {"main", "overlay"}) {
      shell::WindowConfig config;
      config.label = label;
      ASSERT_TRUE(app->create_window(config));
    }
    app->listen(audio::kLevelEvent, [this](const shell::json& level) {
      std::lock_guard lock(mutex);
      events.emplace_back(clock->now(), level.get<double>());
    });
  }
  void TearDown() override {
    app.reset();
    recorder.reset();
  }

  static sim::SimAudioHost& host() { return sim::audio_host(); }

  // One command through the dispatcher, waiting for its answer (asynchronous ones included).
  shell::Result<shell::json> call(const std::string& command,
                                  shell::json args = shell::json::object()) {
    auto promise = std::make_shared<std::promise<shell::Result<shell::json>>>();
    auto future = promise->get_future();
    shell::Invoke invoke{"main", command, std::move(args),
                         shell::Responder([promise](shell::Result<shell::json> r) {
                           promise->set_value(std::move(r));
                         })};
    app->handle_invoke(std::move(invoke));
    return future.get();
  }

  // Delivers blocks of `frames` frames, moving the clock by the block's duration before each.
  void play(size_t id, size_t blocks, size_t frames, uint32_t rate) {
    for (size_t i = 0; i < blocks; ++i) {
      clock->advance(std::chrono::nanoseconds(int64_t(1e9 * double(frames) / rate)));
      ASSERT_EQ(host().deliver(id, 1), 1u) << "block " << i;
    }
  }

  bool logged(spdlog::level::level_enum level, const std::string& text) {
    for (const auto& l : audio_log().lines()) {
      if (l.level == level && l.text == text) return true;
    }
    return false;
  }

  std::shared_ptr<audio_test::FakeClock> clock;
  std::shared_ptr<audio::AudioRecorder> recorder;
  std::unique_ptr<shell::App> app;
  std::mutex mutex;
  std::vector<std::pair<shell::Clock::time_point, double>> events;
};

// The failure text of an answer; empty when it succeeded.
std::string err(const shell::Result<shell::json>& r) { return r ? std::string() : r.error(); }

std::vector<int16_t> pcm_of(const shell::json& result) {
  auto bytes = base64::decode(result["pcm_base64"].get<std::string>());
  EXPECT_TRUE(bytes);
  std::vector<int16_t> out(bytes->size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = int16_t(uint16_t((*bytes)[2 * i] | (*bytes)[2 * i + 1] << 8));
  }
  return out;
}

struct FormatCase {
  SampleFormat format;
  uint16_t channels;
};

class RecorderFormatTest : public RecorderTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(RecorderFormatTest, RecordsLevelsAndReturnsTheResult) {
  const auto [format, channels] = GetParam();
  recorder->attach_app(*app);
  auto id =
      host().add_device({.name = "Mic", .config = {48000, channels, format}, .block_frames = 480});
  host().set_signal(id, sim::sine(440, 0.5, 48000));

  ASSERT_EQ(call("start_recording"), shell::json(nullptr));
  const auto started = clock->now();
  play(id, 100, 480, 48000);  // one second in 10 ms blocks
  auto result = call("stop_recording");
  ASSERT_TRUE(result) << result.error();

  // The whole second is voiced: 48000 kept samples, 16000 at the new rate.
  const auto& r = *result;
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pcm_base64", "sample_rate", "channels", "frames",
                                            "duration_ms", "source_rate", "source_channels"}));
  EXPECT_EQ(r["sample_rate"], 16000);
  EXPECT_EQ(r["channels"], 1);
  EXPECT_EQ(r["frames"], 16000);
  EXPECT_EQ(r["duration_ms"], 1000);
  EXPECT_EQ(r["source_rate"], 48000);
  EXPECT_EQ(r["source_channels"], channels);
  auto pcm = pcm_of(r);
  ASSERT_EQ(pcm.size(), 16000u);
  int peak = 0;
  for (size_t i = 1000; i < 15000; ++i) peak = std::max(peak, std::abs(int(pcm[i])));
  EXPECT_NEAR(peak, 0.5 * 32767, 0.01 * 32767);

  // Level events: the first no earlier than 33 ms after set-up, then at least 33 ms apart,
  // each near the tone's amplitude; the same payloads reached every window.
  std::lock_guard lock(mutex);
  ASSERT_GE(events.size(), 20u);
  EXPECT_LE(events.size(), 30u);
  auto last = started;
  for (const auto& [at, level] : events) {
    EXPECT_GE(at - last, 33ms);
    EXPECT_NEAR(level, 0.5, 0.01);
    last = at;
  }
  for (const char* label : {"main", "overlay"}) {
    auto w = std::dynamic_pointer_cast<shell::HeadlessWindow>(*app->window(label));
    EXPECT_EQ(w->record().events.size(), events.size()) << label;
  }
  EXPECT_TRUE(logged(spdlog::level::info,
                     fmt::format("audio: recording started; device=\"Mic\" source_rate=48000 "
                                 "source_channels={} format={}",
                                 channels, platform::audio::short_name(format))));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RecorderFormatTest,
    ::testing::Values(FormatCase{SampleFormat::I16, 1}, FormatCase{SampleFormat::I16, 2},
                      FormatCase{SampleFormat::I32, 1}, FormatCase{SampleFormat::U16, 2},
                      FormatCase{SampleFormat::F32, 1}, FormatCase{SampleFormat::F32, 2}),
    [](const auto& info) {
      return std::string(platform::audio::short_name(info.param.format)) + "x" +
             std::to_string(info.param.channels);
    });

TEST_F(RecorderTest, StateTable) {
  auto id = host().add_device({.name = "Mic"});
  host().set_signal(id, sim::sine(300, 0.4, 48000));
  EXPECT_EQ(err(call("stop_recording")), "not recording");
  ASSERT_TRUE(call("start_recording"));
  play(id, 10, 480, 48000);
  EXPECT_EQ(err(call("start_recording")), "already recording");
  play(id, 10, 480, 48000);  // the first recording went on
  auto r = call("stop_recording");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["frames"], 3200);
  EXPECT_EQ(err(call("stop_recording")), "not recording");
  // Idle again: a new recording starts from nothing.
  ASSERT_TRUE(call("start_recording"));
  play(id, 5, 480, 48000);
  r = call("stop_recording");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["frames"], 640);  // 2400 samples: two whole 960-sample windows kept
  // attach_app was never called: no level events.
  EXPECT_TRUE(events.empty());
}

// Attaching at start-up prepares the host on the worker but opens no stream (the microphone is
// in use only while recording); the first start after it records as usual.
TEST_F(RecorderTest, AttachingPreparesWithoutOpeningAStream) {
  auto id = host().add_device({.name = "Mic"});
  host().set_signal(id, sim::sine(300, 0.4, 48000));
  recorder->attach_app(*app);
  recorder->prepare();
  // Answered after the preparations, which the worker takes in order.
  EXPECT_EQ(err(call("stop_recording")), "not recording");
  EXPECT_EQ(host().streams_built(id), 0u);
  EXPECT_FALSE(host().playing(id));
  ASSERT_TRUE(call("start_recording"));
  EXPECT_EQ(host().streams_built(id), 1u);
  play(id, 10, 480, 48000);
  auto r = call("stop_recording");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["frames"], 1600);
  EXPECT_FALSE(host().playing(id));
}

TEST_F(RecorderTest, StartFailuresLeaveTheRecorderIdle) {
  struct Row {
    const char* name;
    sim::DeviceSpec spec;
    std::string error;
  };
  auto with_format = [](SampleFormat f) {
    return sim::DeviceSpec{.name = "Mic", .config = {48000, 1, f}};
  };
  const Row rows[] = {
      {"no device", {.name = "Out", .input = false}, "no input device"},
      {"config", {.name = "Mic", .config_error = "busy"}, "default_input_config: busy"},
      {"build", {.name = "Mic", .build_error = "no access"}, "build_input_stream: no access"},
      {"play", {.name = "Mic", .play_error = "stalled"}, "stream.play: stalled"},
      {"I8", with_format(SampleFormat::I8), "unsupported sample format: I8"},
      {"I24", with_format(SampleFormat::I24), "unsupported sample format: I24"},
      {"I64", with_format(SampleFormat::I64), "unsupported sample format: I64"},
      {"U8", with_format(SampleFormat::U8), "unsupported sample format: U8"},
      {"U32", with_format(SampleFormat::U32), "unsupported sample format: U32"},
      {"U64", with_format(SampleFormat::U64), "unsupported sample format: U64"},
      {"F64", with_format(SampleFormat::F64), "unsupported sample format: F64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host().reset();
    host().add_device(row.spec);
    EXPECT_EQ(err(call("start_recording")), row.error);
    EXPECT_EQ(err(call("stop_recording")), "not recording");
  }
  // A later start tries again from the beginning and succeeds once the device is usable.
  host().reset();
  host().add_device({.name = "Mic"});
  EXPECT_TRUE(call("start_recording"));
}

TEST_F(RecorderTest, DeviceChoiceAndFallBack) {
  const auto def = host().add_device({.name = "Built-in"});
  const auto out = host().add_device({.name = "Speakers", .input = false});
  const auto unreadable = host().add_device({.name = "Hidden", .name_readable = false});
  const auto usb1 = host().add_device({.name = "USB Mic"});
  const auto usb2 = host().add_device({.name = "USB Mic"});
  struct Row {
    const char* name;
    std::optional<std::string> preferred;
    size_t expected;
    bool warns;
  };
  const Row rows[] = {
      {"system default", std::nullopt, def, false},
      {"exact name, first of two", "USB Mic", usb1, false},
      {"letter case differs", "usb mic", def, true},
      {"device without input", "Speakers", def, true},
      {"unreadable name", "Hidden", def, true},
      {"no such device", "Nope \"x\"", def, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    audio_log().clear();
    shell::json args = shell::json::object();
    if (row.preferred) args["name"] = *row.preferred;
    ASSERT_TRUE(call("set_input_device", args));
    ASSERT_TRUE(call("start_recording"));
    for (size_t id : {def, out, unreadable, usb1, usb2})
      EXPECT_EQ(host().playing(id), id == row.expected) << id;
    EXPECT_EQ(recorder->device(), row.preferred);  // stored unchanged
    ASSERT_TRUE(call("stop_recording"));
    const auto warning = fmt::format("audio: input device {} not found, falling back to default",
                                     audio::escape_quoted(row.preferred.value_or("")));
    EXPECT_EQ(logged(spdlog::level::warn, warning), row.warns);
  }
  EXPECT_EQ(audio::escape_quoted("Nope \"x\"\n"), R"("Nope \"x\"\n")");
}

TEST_F(RecorderTest, ChangingTheDeviceDuringARecordingAffectsOnlyTheNext) {
  const auto a = host().add_device({.name = "A"});
  const auto b = host().add_device({.name = "B"});
  ASSERT_TRUE(call("start_recording"));
  ASSERT_TRUE(call("set_input_device", {{"name", "B"}}));
  EXPECT_TRUE(host().playing(a));
  EXPECT_FALSE(host().playing(b));
  ASSERT_TRUE(call("stop_recording"));
  ASSERT_TRUE(call("start_recording"));
  EXPECT_TRUE(host().playing(b));
  EXPECT_EQ(host().streams_built(a), 1u);
  ASSERT_TRUE(call("stop_recording"));
  ASSERT_TRUE(call("set_input_device", {{"name", nullptr}}));
  EXPECT_EQ(recorder->device(), std::nullopt);
}

TEST_F(RecorderTest, AVanishedDeviceKeepsWhatWasCaptured) {
  const auto id = host().add_device({.name = "Headset", .config = {48000, 2, SampleFormat::I16}});
  host().set_signal(id, sim::sine(500, 0.3, 48000));
  ASSERT_TRUE(call("start_recording"));
  play(id, 50, 480, 48000);
  host().vanish(id);
  EXPECT_FALSE(host().playing(id));
  EXPECT_EQ(host().deliver(id, 1), 0u);
  EXPECT_TRUE(logged(spdlog::level::err,
                     "audio: input stream error: device not available: the requested device is no "
                     "longer available"));
  EXPECT_EQ(err(call("start_recording")), "already recording");  // still recording
  auto r = call("stop_recording");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["frames"], 8000);
  EXPECT_EQ((*r)["source_channels"], 2);
  EXPECT_EQ(err(call("start_recording")), "no input device");
}

TEST_F(RecorderTest, ListInputDevices) {
  host().add_device({.name = "Built-in"});
  host().add_device({.name = "Speakers", .input = false});
  host().add_device({.name = "Hidden", .name_readable = false});
  host().add_device({.name = "USB"});
  host().add_device({.name = "Built-in"});
  EXPECT_EQ(call("list_input_devices"), (shell::json{"Built-in", "USB", "Built-in"}));
  // The same devices with their descriptions (a device without one is described by its name).
  EXPECT_EQ(call("describe_input_devices"),
            (shell::json{{{"name", "Built-in"}, {"description", "Built-in"}},
                         {{"name", "USB"}, {"description", "USB"}},
                         {{"name", "Built-in"}, {"description", "Built-in"}}}));
  host().set_enumeration_error("host unavailable");
  EXPECT_EQ(err(call("list_input_devices")), "input_devices: host unavailable");
  EXPECT_EQ(err(call("describe_input_devices")), "input_devices: host unavailable");
  // A failed enumeration while a name is preferred falls back to the default with the warning.
  ASSERT_TRUE(call("set_input_device", {{"name", "USB"}}));
  EXPECT_TRUE(call("start_recording"));
  EXPECT_TRUE(logged(spdlog::level::warn,
                     "audio: input device \"USB\" not found, falling back to default"));
}

TEST_F(RecorderTest, PlaysAWavFile) {
  // 0.5 s of a 16-bit stereo tone at 16 kHz.
  const auto path = std::filesystem::temp_directory_path() / "talvo_audio_test.wav";
  {
    const uint32_t rate = 16000, frames = 8000;
    const uint16_t ch = 2;
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    u32(36 + frames * ch * 2);
    f.write("WAVEfmt ", 8);
    u32(16), u16(1), u16(ch), u32(rate), u32(rate * ch * 2), u16(ch * 2), u16(16);
    f.write("data", 4);
    u32(frames * ch * 2);
    for (uint32_t i = 0; i < frames; ++i) {
      auto s = int16_t(16000 * std::sin(2 * 3.14159265 * 250 * i / rate));
      u16(uint16_t(s));
      u16(uint16_t(s));
    }
  }
  const auto id = host().add_device(
      {.name = "File", .config = {48000, 1, SampleFormat::I16}, .block_frames = 160});
  ASSERT_TRUE(host().play_wav(id, path.string()));
  ASSERT_TRUE(call("start_recording"));
  EXPECT_EQ(host().deliver(id, 1000), 50u);  // the file ends after 50 blocks
  auto r = call("stop_recording");
  std::filesystem::remove(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["source_rate"], 16000);
  EXPECT_EQ((*r)["source_channels"], 2);
  EXPECT_EQ((*r)["frames"], 8000);
  auto pcm = pcm_of(*r);
  // 16-bit file value -> device I16 -> mono float -> PCM: the same value within rounding.
  EXPECT_NEAR(pcm[40], 16000 * std::sin(2 * 3.14159265 * 250 * 40 / 16000.0) * 32767 / 32768, 2);
}

TEST_F(RecorderTest, WritesRoomAheadWhileRecording) {
  // 32 s captured at once fill the capture buffer's room (the callback doubles it from a block of
  // 1 s). The worker then writes a larger room and swaps it in, and writes the stop's and the
  // upload's rooms (the last): once the upload's holds what 36 s would need, 8 s more are
  // captured. Every sample of the 40 s must come out in place, and the upload's room is kept for
  // the call that sends it.
  recorder->attach_app(*app);
  // Debug lines too, until the end of the test.
  auto logger = core_log::module("audio");
  const std::unique_ptr<spdlog::logger, std::function<void(spdlog::logger*)>> restore(
      logger.get(), [level = logger->level()](spdlog::logger* l) { l->set_level(level); });
  logger->set_level(spdlog::level::debug);
  const auto id = host().add_device(
      {.name = "Mic", .config = {48000, 1, SampleFormat::F32}, .block_frames = 48000});
  host().set_signal(id, sim::sine(440, 0.5, 48000));
  ASSERT_TRUE(call("start_recording"));
  play(id, 32, 48000, 48000);
  const auto need = audio::stop_sizes(36 * 48000, 48000);
  const auto& room = app->bytes_room();
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (room->capacity() < need.upload && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(room->capacity(), need.upload);
  play(id, 8, 48000, 48000);
  auto r = call("stop_recording");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["frames"], 640000);
  const auto pcm = pcm_of(*r);
  ASSERT_EQ(pcm.size(), 640000u);
  size_t off = 0;
  for (size_t i = 100; i < pcm.size() - 100; i += 13) {
    const double want = 0.5 * 32767 * std::sin(2 * std::numbers::pi * 440 * double(i) / 16000);
    off += std::abs(pcm[i] - want) > 0.01 * 32767;
  }
  EXPECT_EQ(off, 0u);
  EXPECT_GE(room->capacity(), need.upload);
  // On the way, at its first step, the worker measured the resampler's path for 48 kHz.
  EXPECT_TRUE(std::ranges::any_of(audio_log().lines(), [](const auto& l) {
    return l.text.starts_with("audio: resampling from 48000 Hz takes the ");
  })) << resample::kernel_name();
}

TEST_F(RecorderTest, RealTimePaceDeliversOnItsOwnThread) {
  const auto id = host().add_device(
      {.name = "Live", .config = {16000, 1, SampleFormat::F32}, .block_frames = 160});
  host().set_signal(id, sim::sine(200, 0.5, 16000));
  host().set_pace(id, sim::Pace::Realtime);
  ASSERT_TRUE(call("start_recording"));
  // Wait until the device's own thread has delivered five 10 ms blocks.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (host().blocks_delivered(id) < 5 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(host().blocks_delivered(id), 5u) << "the device delivered no blocks";
  auto r = call("stop_recording");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(host().playing(id));
  const auto frames = (*r)["frames"].get<uint64_t>();
  EXPECT_GE(frames, 640u);  // at least two whole 20 ms windows
  EXPECT_EQ(frames % 320, 0u);
}

}  // namespace
