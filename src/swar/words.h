// Word-at-a-time loads and lane constants, shared by every SWAR routine.
//
// Byte order. Every routine that works on a word treats the byte at the
// lowest address as the least significant lane: carries and borrows run from
// that byte towards later ones, "the first flagged byte" is the lowest set
// lane (std::countr_zero / 8), and a word stored back with memcpy lands in
// input order. That is exactly what a plain load gives on a little-endian
// machine. On a big-endian one every load and every store of a loaded word
// would need a byte swap, and no build has ever proved those; so such a target
// is refused here (and at configure time) instead of producing wrong text.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "vornide's word-at-a-time code assumes a little-endian target");

namespace vornide::swar {

// 0x01 in every byte lane; multiplying a byte by it repeats the byte in
// every lane.
inline constexpr std::uint64_t LANE_ONES = 0x0101010101010101ULL;
// The high bit of every byte lane: where the lane tests below leave results.
inline constexpr std::uint64_t LANE_HIGHS = 0x8080808080808080ULL;

// The byte b in all eight lanes.
inline constexpr std::uint64_t broadcast(std::uint8_t b) noexcept { return LANE_ONES * b; }

// The bytes at p as a word, first byte in the low lane. Fixed widths only, so
// each is a single unaligned load.
inline std::uint64_t load_u64(const void *p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline std::uint32_t load_u32(const void *p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline std::uint16_t load_u16(const void *p) noexcept {
  std::uint16_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The last `rem` (0..7) bytes of the n-byte run at `s` as the low-order lanes
// of a word (the upper lanes zero), without reading outside the run. A
// variable-length memcpy into a stack word followed by a whole-word load
// stalls store forwarding; overlapping fixed-width loads combined in
// registers do not.
inline std::uint64_t tail_word(const char *s, std::size_t n, std::size_t rem) noexcept {
  if (rem == 0) {
    return 0;
  }
  if (n >= 8) {
    return load_u64(s + n - 8) >> (64 - 8 * rem);
  }
  // n == rem < 8: two overlapping loads of the largest width that fits; the
  // bytes they share are equal, so OR-ing them is harmless.
  if (rem >= 4) {
    return std::uint64_t{load_u32(s)} | (std::uint64_t{load_u32(s + rem - 4)} << (8 * (rem - 4)));
  }
  if (rem >= 2) {
    return std::uint64_t{load_u16(s)} | (std::uint64_t{load_u16(s + rem - 2)} << (8 * (rem - 2)));
  }
  return static_cast<unsigned char>(s[0]);
}

} // namespace vornide::swar
