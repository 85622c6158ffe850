// Transparent huge pages for the few large, short-lived buffers of a dictation's stop (the
// resampled samples, their Base64 text, the upload's body). Such a buffer is fresh memory each
// time (the process hands large blocks back to the system), and faulting it in 2 MiB at a time
// is several times cheaper than 4 KiB at a time. Where huge pages are given only on request
// (the "madvise" mode), the request must come before the first write.
#pragma once

#include <cstddef>

namespace huge_pages {

// The huge page size this facility aims at (x86-64's).
inline constexpr size_t kSize = size_t{2} << 20;

// Extra room to reserve beyond n bytes so that the buffer's last huge page lies wholly inside
// its allocation: kSize for buffers of at least kSize bytes, 0 for smaller ones (not worth it).
constexpr size_t slack(size_t n) { return n >= kSize ? kSize : 0; }

// Asks for huge pages for the whole kSize-aligned pages inside [p, p + n), memory not written
// yet that belongs to one allocation. Returns the bytes asked for: 0 when no whole huge page
// lies inside, or when the system refuses (the memory then stays as it was, in small pages).
size_t advise(void* p, size_t n);

// Reserves room for n elements in an empty vector or string, with the slack above, and asks for
// huge pages for it before anything is written.
template <class Container>
void reserve(Container& c, size_t n) {
  constexpr size_t kElement = sizeof(typename Container::value_type);
  c.reserve(n + slack(n * kElement) / kElement);
  advise(c.data(), c.capacity() * kElement);
}

}  // namespace huge_pages
