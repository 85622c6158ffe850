// Press → recording for the first and the later starts of a recorder on the real audio host
// (PortAudio; under PulseAudio a null source will do), the way the application runs it: the
// recorder made at start-up, a pause for the rest of the start-up, then presses.
//   first_press child cold|prepared   one process: the start times, in ms, of each press on a
//                                     "times:" line of standard error (the log has standard output)
//   first_press [runs]                runs both kinds interleaved in fresh processes, prints
//                                     medians and the first press against the later ones
// "cold" never prepares the host (the first press pays its start-up); "prepared" prepares it
// at creation, as attaching the recorder does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "src/audio.h"

namespace {

constexpr int kPresses = 4;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int child(bool prepared) {
  auto recorder = audio::AudioRecorder::create();
  if (prepared) recorder->prepare();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the rest of the application's start-up
  std::string times = "times:";
  for (int i = 0; i < kPresses; ++i) {
    const auto t = Clock::now();
    if (auto s = recorder->start(); !s) {
      std::fprintf(stderr, "first_press: start failed: %s\n", s.error().c_str());
      return 1;
    }
    times += " " + std::to_string(ms(Clock::now() - t));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (auto r = recorder->stop(); !r) {
      std::fprintf(stderr, "first_press: stop failed: %s\n", r.error().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::fprintf(stderr, "%s\n", times.c_str());
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "child") return child(std::string(argv[2]) != "cold");
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  struct Kind {
    const char* name;
    std::vector<double> first, later;
  } kinds[] = {{"cold"}, {"prepared"}};
  for (int r = 0; r < runs; ++r) {
    for (auto& k : kinds) {
      const std::string cmd = std::string(argv[0]) + " child " + k.name + " 2>&1 >/dev/null";
      FILE* p = ::popen(cmd.c_str(), "r");
      if (!p) return 1;
      std::vector<double> times;
      char line[4096];
      while (std::fgets(line, sizeof line, p)) {
        if (std::string(line).starts_with("times:")) {
          for (char* at = line + 6; *at;) {
            char* end = nullptr;
            const double v = std::strtod(at, &end);
            if (end == at) break;
            times.push_back(v);
            at = end;
          }
        }
      }
      if (::pclose(p) != 0 || times.size() != kPresses) {
        std::fprintf(stderr, "first_press: a %s run failed\n", k.name);
        return 1;
      }
      k.first.push_back(times[0]);
      k.later.insert(k.later.end(), times.begin() + 1, times.end());
      std::printf("%-8s run %d: first %6.1f ms, later %6.1f %6.1f %6.1f ms\n", k.name, r + 1,
                  times[0], times[1], times[2], times[3]);
    }
  }
  for (auto& k : kinds)
    std::printf("%-8s median: first %6.1f ms, later %6.1f ms, first/later %.2f\n", k.name,
                median(k.first), median(k.later), median(k.first) / median(k.later));
  return 0;
}
