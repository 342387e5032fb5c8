// Word-at-a-time test for bytes that a JSON string cannot carry literally.
#pragma once

#include <cstdint>

#include "swar/words.h"

namespace vornide::swar {

// High bit set in every lane whose byte is < 0x20, '"' (0x22) or '\\' (0x5C).
// Zero means the word can be copied as it is. A lane just above a real hit may
// be flagged as well (the hit stops a carry or borrow that the lane relied on);
// a lane that needs escaping is never missed. Each term leaves a lane's high
// bit CLEAR when the byte matches:
//
//   term                          byte b   lane value      high bit
//   (x ^ 0xDD..DD) + 0x01..01     0x22     0xFF + 1 = 0x00  clear   (0xDD = ~0x22)
//                                 other    bit 7 of ~b      set for b < 0x80
//   0x2020..201F - x              < 0x20   0x1F - b >= 0    clear   (lanes above 0 see
//                                 >= 0x20  wraps            set      0x20 - 1 borrowed)
//   (x ^ 0xA3..A3) + 0x01..01     0x5C     0x00             clear   (0xA3 = ~0x5C)
//   | x                           >= 0x80  -                set     (never escaped)
//
// so NOT(q & c & b | x) has the high bit set exactly in the lanes to escape.
inline std::uint64_t escape_lanes(std::uint64_t x) noexcept {
  std::uint64_t quote = (x ^ broadcast(0xDD)) + LANE_ONES;
  std::uint64_t control = (broadcast(0x20) - 1) - x;
  std::uint64_t backslash = (x ^ broadcast(0xA3)) + LANE_ONES;
  return ~((quote & control & backslash) | x) & LANE_HIGHS;
}

// The same test on four bytes (the constants cut to 32 bits).
inline std::uint32_t escape_lanes32(std::uint32_t x) noexcept {
  constexpr auto lanes32 = [](std::uint64_t w) { return static_cast<std::uint32_t>(w); };
  std::uint32_t quote = (x ^ lanes32(broadcast(0xDD))) + lanes32(LANE_ONES);
  std::uint32_t control = lanes32(broadcast(0x20) - 1) - x;
  std::uint32_t backslash = (x ^ lanes32(broadcast(0xA3))) + lanes32(LANE_ONES);
  return ~((quote & control & backslash) | x) & lanes32(LANE_HIGHS);
}

} // namespace vornide::swar
