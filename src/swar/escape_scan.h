// Word-at-a-time test for bytes that a JSON string cannot carry literally.
#pragma once

#include <cstdint>
#include <cstring>

namespace vornide::swar {

inline constexpr std::uint64_t ONES = 0x0101010101010101ULL;
inline constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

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
  std::uint64_t quote = (x ^ 0xDDDDDDDDDDDDDDDDULL) + ONES;
  std::uint64_t control = 0x202020202020201FULL - x;
  std::uint64_t backslash = (x ^ 0xA3A3A3A3A3A3A3A3ULL) + ONES;
  return ~((quote & control & backslash) | x) & HIGHS;
}

// The same test on four bytes (the constants cut to 32 bits).
inline std::uint32_t escape_lanes32(std::uint32_t x) noexcept {
  std::uint32_t quote = (x ^ 0xDDDDDDDDU) + 0x01010101U;
  std::uint32_t control = 0x2020201FU - x;
  std::uint32_t backslash = (x ^ 0xA3A3A3A3U) + 0x01010101U;
  return ~((quote & control & backslash) | x) & 0x80808080U;
}

inline std::uint32_t load_u32(const char *p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline std::uint64_t load_u64(const char *p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

} // namespace vornide::swar
