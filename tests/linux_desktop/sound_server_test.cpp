// The sound server's sources (platform/linux/pulse_audio.h) against a real PulseAudio started by
// the test with a private runtime folder: a silent source (the default), a tone at 48 kHz (a
// sink's monitor remapped as a source of its own) and that sink's monitor, a source too. Without a
// server the host answers with the other host's devices. Skipped when pulseaudio is not installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/pulse_audio.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;

// Polls every 20 ms and checks once more after the deadline, so a condition that came true during
// the last sleep still counts. `done` runs on the calling thread and has to take any lock its data
// needs.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Stands for PortAudio's ALSA devices where no server runs.
class AlsaStandIn final : public pa::Host {
 public:
  class Device final : public pa::Device {
   public:
    platform::Result<std::string> name() const override { return std::string("hw-stand-in"); }
    bool supports_input() const override { return true; }
    platform::Result<pa::InputConfig> default_input_config() const override {
      return pa::InputConfig{44100, 2, pa::SampleFormat::F32};
    }
    // Fails every time, since the tests only ask this device for its name.
    platform::Result<std::unique_ptr<pa::InputStream>> build_input_stream(
        const pa::StreamConfig&, pa::SampleFormat, pa::DataCallback, pa::ErrorCallback) override {
      return platform::fail("not here");
    }
  };
  platform::Result<std::vector<pa::DevicePtr>> devices() override {
    return std::vector<pa::DevicePtr>{std::make_shared<Device>()};
  }
  // Makes a new object on each call, so callers can compare devices by name but not by pointer.
  pa::DevicePtr default_input_device() override { return std::make_shared<Device>(); }
};

class SoundServer : public testing::Test {
 protected:
  // Starts one server for the whole suite. An early return leaves `server_` at 0, which `SetUp`
  // turns into a skip for each test.
  static void SetUpTestSuite() {
    if (std::system("command -v pulseaudio >/dev/null && command -v pactl >/dev/null") != 0) return;
    // The process id keeps two runs at the same time from sharing a folder and a socket.
    dir_ = fs::temp_directory_path() / ("talvo-pulse-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    socket_ = (dir_ / "runtime" / "native").string();
    // With -n the server loads no default script, so only these modules make devices. They load in
    // order: the sink has to exist before the sine and the remapped source that name it. Without
    // --daemonize=no the spawned process would fork, and `server_` would no longer be the pid to
    // stop; the idle time of -1 keeps the server up while no client is connected.
    std::vector<std::string> args{
        "pulseaudio",
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--log-target=stderr",
        "--log-level=error",
        "-L",
        "module-native-protocol-unix auth-anonymous=1 socket=" + socket_,
        "-L",
        "module-null-source source_name=talvo_quiet rate=44100 description=Quiet",
        "-L",
        "module-null-sink sink_name=talvo_speakers rate=48000 channels=1",
        "-L",
        "module-sine sink=talvo_speakers frequency=440",
        "-L",
        "module-remap-source source_name=talvo_tone master=talvo_speakers.monitor "
        "source_properties=device.description=Tone"};
    // argv points into the strings of `args`, which must stay unchanged until the spawn; the same
    // holds for `envp` and `env`. Both arrays have to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // This is the server's whole environment, not an addition to the test's own, so the user's
    // home, runtime folder and session bus stay out of it.
    std::vector<std::string> env{"HOME=" + dir_.string(),
                                 "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
                                 "DBUS_SESSION_BUS_ADDRESS=disabled:", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp returns an error number and leaves the pid unspecified on failure, hence the
    // reset to 0.
    if (posix_spawnp(&server_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0)
      server_ = 0;
    // Set in the test's own process, where the host under test looks for its server; `pactl` below
    // names the socket itself.
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    // The spawn returns before the server listens, and the next command needs a server that
    // answers.
    wait_until([] { return pactl("info >/dev/null 2>&1"); });
    pactl("set-default-source talvo_quiet");
  }
  static void TearDownTestSuite() {
    // The guard matters: kill with pid 0 would signal the test's whole process group. The wait
    // reaps the server before its folder is removed.
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  void SetUp() override {
    // A skip in `SetUp` keeps the test body from running, so the bodies can count on a started
    // server.
    if (server_ <= 0) GTEST_SKIP() << "pulseaudio is not installed";
  }

  // True only when the command ran and exited with 0. The arguments go through a shell, which is
  // why a caller can add redirections.
  static bool pactl(const std::string& args) {
    return std::system(("pactl --server unix:" + socket_ + " " + args).c_str()) == 0;
  }
  // Returns nullptr for a failed listing as well as for a name that is not there.
  static pa::DevicePtr find(pa::Host& host, const std::string& name) {
    auto devices = host.devices();
    if (!devices) return nullptr;
    for (auto& d : *devices) {
      if (auto n = d->name(); n && *n == name) return d;
    }
    return nullptr;
  }

  std::shared_ptr<pa::Host> host_ = pa::make_sound_server_host(std::make_shared<AlsaStandIn>());
  // Static because the suite's set-up runs before any fixture object exists; `host_` is made anew
  // for each test.
  static inline fs::path dir_;
  static inline std::string socket_;
  static inline pid_t server_ = 0;
};

TEST_F(SoundServer, TheSourcesAreListedByTheirNamesAndDescriptionsWithoutTheMonitors) {
  auto devices = host_->devices();
  ASSERT_TRUE(devices.has_value()) << devices.error();
  struct Seen {
    std::string name, description;
    bool listed;
    uint32_t rate;
    uint16_t channels;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (auto& d : *devices) {
    auto config = d->default_input_config();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->format, pa::SampleFormat::F32);
    // `devices()` returns the monitor too; `listed()` is what sets it apart from the sources
    // offered to the user.
    seen.push_back(
        {*d->name(), d->description(), d->listed(), config->sample_rate, config->channels});
  }
  // Sorted by name so that the comparison does not depend on the order in which the server reports
  // its sources.
  std::sort(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(seen, (std::vector<Seen>{
                      {"talvo_quiet", "Quiet", true, 44100, 2},
                      {"talvo_speakers.monitor", "Monitor of Null Output", false, 48000, 1},
                      {"talvo_tone", "Tone", true, 48000, 1},
                  }));
  auto fallback = host_->default_input_device();
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(*fallback->name(), "talvo_quiet");
}

TEST_F(SoundServer, ARecordingTakesTheChosenSourceAtItsOwnRateAndEndsWhenTheSourceGoes) {
  auto tone = find(*host_, "talvo_tone");
  ASSERT_NE(tone, nullptr);
  // The callbacks capture these three by reference. They are declared before `stream` so that they
  // outlive it, also when a failed ASSERT leaves the test early.
  std::mutex mutex;
  std::vector<float> samples;
  std::optional<pa::StreamError> lost;
  auto stream = tone->build_input_stream(
      {1, 48000}, pa::SampleFormat::F32,
      [&](const pa::Block& b) {
        std::lock_guard lock(mutex);
        // The cast fits because the stream was asked for F32. `b.samples` counts single floats,
        // which with one channel is also the number of frames.
        const auto* f = static_cast<const float*>(b.data);
        samples.insert(samples.end(), f, f + b.samples);
      },
      [&](const pa::StreamError& e) {
        std::lock_guard lock(mutex);
        lost = e;
      });
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->play().has_value());
  // About half a second of the tone at 48,000 samples a second.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return samples.size() >= 24000;
  }));
  {
    std::lock_guard lock(mutex);
    float peak = 0;
    // The default source is silent and would give a peak of 0, so a peak above 0.05 shows that the
    // chosen source was recorded.
    for (float v : samples) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.05F);
    EXPECT_EQ(lost, std::nullopt);
  }
  // The source goes (a headset unplugged): the recording is told, not moved to another source.
  ASSERT_TRUE(pactl("unload-module module-remap-source"));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return lost.has_value();
  }));
  EXPECT_EQ(lost->kind, pa::StreamErrorKind::DeviceNotAvailable);
  // Closes the stream but keeps `tone`, the handle of a source that no longer exists, for the
  // attempt to open it again below.
  stream->reset();
  EXPECT_EQ(find(*host_, "talvo_tone"), nullptr);
  // Opening a source that is gone fails with its name.
  auto again = tone->build_input_stream(
      {1, 48000}, pa::SampleFormat::F32, [](auto&) {}, [](auto&) {});
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find("talvo_tone"), std::string::npos) << again.error();
}

TEST_F(SoundServer, WithoutAServerTheOtherHostAnswers) {
  // Copied into a string because the setenv that follows may invalidate the pointer getenv
  // returned.
  std::string saved = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + (dir_ / "nobody-listens").string()).c_str(), 1);
  // `host_` was made while PULSE_SERVER still named the running server, so the choice of the other
  // host has to happen at the call, not at construction.
  auto devices = host_->devices();
  auto fallback = host_->default_input_device();
  // Restored before the first ASSERT: a failure returns from the test at once and would leave
  // later tests with the dead address.
  setenv("PULSE_SERVER", saved.c_str(), 1);
  ASSERT_TRUE(devices.has_value()) << devices.error();
  ASSERT_EQ(devices->size(), 1U);
  EXPECT_EQ(*(*devices)[0]->name(), "hw-stand-in");
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(*fallback->name(), "hw-stand-in");
}

}  // namespace
