// Transparent huge pages for the few large, short-lived buffers of a dictation's stop (the
// resampled samples, their Base64 text, the upload's body). Such a buffer is fresh memory each
// time (the process hands large blocks back to the system), and faulting it in 2 MiB at a time
// is several times cheaper than 4 KiB at a time. Where huge pages are given only on request
// (the "madvise" mode), the request must come before the first write. Cheaper still is not to
// fault them in when they are needed at all: a Spare writes such a buffer ahead, in the
// background, and the step that needs it takes it written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>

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

// The container emptied, with room for n elements: its own room when it has that much (memory
// already written, so nothing faults), else fresh room reserved as above.
template <class Container>
Container room_for(Container c, size_t n) {
  c.clear();
  if (c.capacity() >= n) return c;
  Container fresh;
  reserve(fresh, n);
  return fresh;
}

// Room written ahead of its use: a large buffer that a step still to come will need (a
// dictation's stop), grown and written a slice at a time beforehand, so that the step itself
// writes into memory the system has already handed over. On a virtual machine the first write
// into fresh memory is what costs: the host backs the page and the system zeroes it. Any thread.
template <class Container>
class Spare {
 public:
  using Element = typename Container::value_type;

  // Makes sure the room holds at least `need` elements, replacing it by fresh room for `target`
  // (at least `need`) when it holds fewer, then writes up to `slice` bytes more of it. Returns
  // the bytes written: 0 once the whole room is written.
  size_t stock(size_t need, size_t target, size_t slice) {
    std::lock_guard lock(mutex_);
    if (room_.capacity() < need) {
      Container fresh;
      reserve(fresh, std::max(need, target));
      room_.swap(fresh);
    }
    const size_t more = std::min(room_.capacity() - room_.size(), slice / sizeof(Element));
    room_.resize(room_.size() + more);
    return more * sizeof(Element);
  }

  // The room, emptied, when it holds at least n elements (this then holds none); else an empty
  // container, the room kept for a larger step.
  Container take(size_t n) {
    std::lock_guard lock(mutex_);
    if (room_.capacity() < n) return Container();
    Container c;
    c.swap(room_);
    c.clear();
    return c;
  }

  // Gives the room back to the system.
  void drop() {
    Container gone;
    std::lock_guard lock(mutex_);
    gone.swap(room_);
  }

  size_t capacity() const {
    std::lock_guard lock(mutex_);
    return room_.capacity();
  }

 private:
  mutable std::mutex mutex_;
  Container room_;  // its size: how much of it is written
};

}  // namespace huge_pages
