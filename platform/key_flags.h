// Device-independent modifier flags of keyboard events (the Mac values), shared by the synthetic
// keyboard events and the event tap.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint64_t kFlagAlphaShift = 0x10000;
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagControl = 0x40000;
inline constexpr uint64_t kFlagOption = 0x80000;
inline constexpr uint64_t kFlagCommand = 0x100000;
inline constexpr uint64_t kFlagSecondaryFn = 0x800000;

}  // namespace platform
