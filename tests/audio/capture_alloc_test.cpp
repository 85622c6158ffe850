// The capture callback runs on the device's real-time thread: after its one reservation per
// block it must not allocate. Counted by replacing the global allocation functions in this
// test binary alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "src/audio.h"
#include "tests/audio/fake_clock.h"

// The replaced operator new allocates with malloc, so free is the matching release; GCC does
// not see through the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};
}  // namespace

void* operator new(size_t n) {
  if (g_counting.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// Allocations made by `fn`.
template <class F>
size_t allocations(F&& fn) {
  g_allocations = 0;
  g_counting = true;
  fn();
  g_counting = false;
  return g_allocations;
}

template <class T>
void expect_quiet_callback(uint16_t channels) {
  SCOPED_TRACE(::testing::Message() << sizeof(T) << "-byte samples, " << channels << " channels");
  auto clock = std::make_shared<audio_test::FakeClock>();
  audio::CaptureBuffer buffer;
  audio::PeakEmitter emitter(nullptr, clock);
  std::vector<T> block(480 * channels, T(1));
  const std::span<const T> in(block);
  // The first block reserves; a buffer with room for the following ones allocates nothing,
  // the emitter's updates included (without a window to send to, as before attach_app).
  EXPECT_EQ(allocations([&] { audio::handle_input_data<T>(buffer, emitter, in, channels); }), 1u);
  buffer.samples.reserve(480 * 100);
  EXPECT_EQ(allocations([&] {
              for (int i = 0; i < 99; ++i) {
                clock->advance(std::chrono::milliseconds(10));
                audio::handle_input_data<T>(buffer, emitter, in, channels);
              }
            }),
            0u);
  // A full buffer grows once, geometrically: doubling 48,000 samples leaves room for 99 more
  // blocks.
  EXPECT_EQ(allocations([&] {
              for (int i = 0; i < 100; ++i)
                audio::handle_input_data<T>(buffer, emitter, in, channels);
            }),
            1u);
  EXPECT_EQ(buffer.samples.size(), 480u * 200);
}

TEST(CaptureCallback, AllocatesOnlyWhenTheBufferGrows) {
  expect_quiet_callback<int16_t>(1);
  expect_quiet_callback<int16_t>(2);
  expect_quiet_callback<int32_t>(2);
  expect_quiet_callback<uint16_t>(3);
  expect_quiet_callback<float>(1);
  expect_quiet_callback<float>(2);
}

}  // namespace
