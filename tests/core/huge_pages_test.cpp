#include "platform/huge_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kHuge = huge_pages::kSize;

// A private anonymous mapping of 4 huge pages starting on a huge-page boundary.
struct Mapping {
  Mapping() {
    raw = mmap(nullptr, 6 * kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return;
    const size_t past = reinterpret_cast<uintptr_t>(raw) % kHuge;
    base = static_cast<char*>(raw) + (kHuge - past) % kHuge;
  }
  ~Mapping() {
    if (raw != MAP_FAILED) munmap(raw, 6 * kHuge);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  void* raw = MAP_FAILED;
  char* base = nullptr;
};

// Whether the mapping that holds addr carries the huge-page request ("hg" in its VmFlags).
bool marked_huge(const void* addr) {
  std::ifstream smaps("/proc/self/smaps");
  const auto a = reinterpret_cast<uintptr_t>(addr);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {  // a mapping's first line
      inside = a >= lo && a < hi;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line.find(" hg") != std::string::npos;
    }
  }
  return false;
}

TEST(HugePages, SlackOnlyForBuffersOfAHugePageOrMore) {
  EXPECT_EQ(huge_pages::slack(0), 0u);
  EXPECT_EQ(huge_pages::slack(kHuge - 1), 0u);
  EXPECT_EQ(huge_pages::slack(kHuge), kHuge);
  EXPECT_EQ(huge_pages::slack(40 * kHuge + 5), kHuge);
}

TEST(HugePages, AdvisesTheWholeAlignedPagesInside) {
  Mapping m;
  ASSERT_NE(m.base, nullptr);
  struct Row {
    size_t offset, size, advised;
  };
  const Row rows[] = {
      {0, 4 * kHuge, 4 * kHuge},        // aligned both ends
      {16, 4 * kHuge - 16, 3 * kHuge},  // the partial head page left out
      {16, 3 * kHuge, 2 * kHuge},       // and the partial tail page
      {4096, 2 * kHuge - 4096, kHuge},  // one whole page inside
      {16, 2 * kHuge - 32, 0},          // none whole inside
      {0, kHuge - 1, 0},                // smaller than a huge page
  };
  for (const Row& r : rows) {
    EXPECT_EQ(huge_pages::advise(m.base + r.offset, r.size), r.advised)
        << "offset " << r.offset << " size " << r.size;
  }
  EXPECT_TRUE(marked_huge(m.base + kHuge));
}

TEST(HugePages, LeavesMemoryAloneOnRefusal) {
  // A range no longer mapped: the system refuses, and nothing is reported as advised.
  void* raw = mmap(nullptr, 4 * kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  ASSERT_EQ(munmap(raw, 4 * kHuge), 0);
  EXPECT_EQ(huge_pages::advise(raw, 4 * kHuge), 0u);
}

TEST(HugePages, AdvisedMemoryStaysWritableAndZeroed) {
  Mapping m;
  ASSERT_NE(m.base, nullptr);
  ASSERT_EQ(huge_pages::advise(m.base, 2 * kHuge), 2 * kHuge);
  for (size_t i = 0; i < 2 * kHuge; i += 4096) ASSERT_EQ(m.base[i], 0) << i;
  m.base[kHuge + 7] = 'x';
  EXPECT_EQ(m.base[kHuge + 7], 'x');
}

TEST(HugePages, ReserveCoversTheLastWrittenByteWithAHugePage) {
  // Sizes in elements whose bytes end mid-page: the slack lets the page holding the last byte
  // lie wholly inside the allocation, so it is advised as well.
  std::vector<float> samples;
  const size_t n = (3 * kHuge + 12) / sizeof(float);
  huge_pages::reserve(samples, n);
  EXPECT_GE(samples.capacity() * sizeof(float), n * sizeof(float) + kHuge);
  EXPECT_TRUE(marked_huge(samples.data() + n - 1));

  std::string text;
  huge_pages::reserve(text, 2 * kHuge + 5);
  EXPECT_GE(text.capacity(), 3 * kHuge + 5);
  EXPECT_TRUE(marked_huge(text.data() + 2 * kHuge + 4));

  std::string small;
  huge_pages::reserve(small, 100);
  EXPECT_GE(small.capacity(), 100u);
  EXPECT_LT(small.capacity(), kHuge);
}

TEST(HugePages, RoomForReusesLargeEnoughRoom) {
  std::vector<float> room(1000, 1.0f);
  const float* at = room.data();
  auto reused = huge_pages::room_for(std::move(room), 1000);
  EXPECT_EQ(reused.data(), at);
  EXPECT_TRUE(reused.empty());
  std::vector<float> small(10);
  auto fresh = huge_pages::room_for(std::move(small), 1000);
  EXPECT_TRUE(fresh.empty());
  EXPECT_GE(fresh.capacity(), 1000u);
}

TEST(HugePages, SpareIsWrittenASliceAtATimeAndTakenWhole) {
  huge_pages::Spare<std::string> spare;
  EXPECT_TRUE(spare.take(1).empty());
  // Room for the target, written in slices until none is left.
  size_t written = 0;
  for (size_t step; (step = spare.stock(3 * kHuge, 4 * kHuge, kHuge)) != 0;) {
    EXPECT_LE(step, kHuge);
    written += step;
  }
  const size_t room = spare.capacity();
  EXPECT_GE(room, 4 * kHuge);
  EXPECT_EQ(written, room);
  // Holding what is needed, it is left as it is.
  EXPECT_EQ(spare.stock(4 * kHuge, 8 * kHuge, kHuge), 0u);
  EXPECT_EQ(spare.capacity(), room);
  // Too small for a step: kept for it; large enough: taken, emptied, its memory whole.
  EXPECT_TRUE(spare.take(room + 1).empty());
  EXPECT_EQ(spare.capacity(), room);
  std::string taken = spare.take(kHuge);
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(taken.capacity(), room);
  EXPECT_LT(spare.capacity(), kHuge);
  // A need beyond the room replaces it; drop gives it back.
  spare.stock(kHuge, kHuge, 4096);
  EXPECT_GE(spare.capacity(), kHuge);
  EXPECT_EQ(spare.stock(2 * kHuge, kHuge, 4096), 4096u);  // target below need: need wins
  EXPECT_GE(spare.capacity(), 2 * kHuge);
  spare.drop();
  EXPECT_LT(spare.capacity(), kHuge);
}

}  // namespace
