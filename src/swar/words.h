// Little-endian word loads that never read outside their run of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vornide::swar {

inline std::uint64_t load_le(const char *p, std::size_t width) noexcept {
  std::uint64_t w = 0;
  std::memcpy(&w, p, width); // width is a constant at every call site
  return w;
}

// The last `rem` (0..7) bytes of the n-byte run at `s` as the low-order bytes
// of a word, without reading outside the run. A variable-length memcpy into a
// stack word followed by a whole-word load stalls store forwarding; overlapping
// fixed-width loads combined in registers do not.
inline std::uint64_t tail_word(const char *s, std::size_t n, std::size_t rem) noexcept {
  if (rem == 0) {
    return 0;
  }
  if (n >= 8) {
    return load_le(s + n - 8, 8) >> (64 - 8 * rem);
  }
  // n == rem < 8: two overlapping loads of the largest width that fits; the
  // bytes they share are equal, so OR-ing them is harmless.
  if (rem >= 4) {
    return load_le(s, 4) | (load_le(s + rem - 4, 4) << (8 * (rem - 4)));
  }
  if (rem >= 2) {
    return load_le(s, 2) | (load_le(s + rem - 2, 2) << (8 * (rem - 2)));
  }
  return static_cast<unsigned char>(s[0]);
}

} // namespace vornide::swar
