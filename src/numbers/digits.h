// Decimal digit tables: the one home of the "00".."99" pair table and the
// powers of ten, shared by the integer, float and date writers and by the
// number reader.
#pragma once

#include <cstdint>
#include <cstring>

namespace vornide::numbers {

struct DigitPairTable {
  char chars[200];
};

constexpr DigitPairTable make_digit_pairs() noexcept {
  DigitPairTable t{};
  for (int i = 0; i < 100; ++i) {
    t.chars[2 * i] = static_cast<char>('0' + i / 10);
    t.chars[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}

// chars[2n], chars[2n + 1] are the two ASCII digits of n, 0 <= n < 100: one
// two-byte copy per pair instead of a division and a remainder per digit.
inline constexpr DigitPairTable DIGIT_PAIRS = make_digit_pairs();

// Stores the two digits of n < 100 ("07" for 7) at dst[0] and dst[1].
inline void copy_digit_pair(char *dst, std::uint32_t n) noexcept {
  std::memcpy(dst, &DIGIT_PAIRS.chars[2 * n], 2);
}

// 10^0 .. 10^19, the powers of ten below 2^64.
inline constexpr std::uint64_t POW10_U64[20] = {
    1ULL,
    10ULL,
    100ULL,
    1000ULL,
    10000ULL,
    100000ULL,
    1000000ULL,
    10000000ULL,
    100000000ULL,
    1000000000ULL,
    10000000000ULL,
    100000000000ULL,
    1000000000000ULL,
    10000000000000ULL,
    100000000000000ULL,
    1000000000000000ULL,
    10000000000000000ULL,
    100000000000000000ULL,
    1000000000000000000ULL,
    10000000000000000000ULL,
};

// 10^0 .. 10^22, the powers of ten that a double holds exactly.
inline constexpr double POW10_EXACT_DOUBLE[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

} // namespace vornide::numbers
