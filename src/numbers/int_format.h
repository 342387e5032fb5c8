// Unsigned and signed integers to decimal text.
//
// Two families:
// - format_u64/u32/u16 fill a fixed scratch area from its right end and return
//   the index of the first digit, so a caller can put a sign in front without
//   knowing the length first.
// - write_u64/write_i64 know the length first (one table compare) and store the
//   digits straight into the output at their final place, for the encoder's hot
//   path. They write exactly the text, nothing past the returned end.
//
// Both build digits from the right, two at a time from the "00".."99" pair table
// (digits.h).
// Values of eight or more digits are cut into eight-digit chunks with one 64-bit
// division by 10^8 per chunk, after which all work is 32-bit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "numbers/digits.h"
#include "swar/isa.h"

#if defined(VORNIDE_HAVE_SSE2)
#include <emmintrin.h>
#endif

namespace vornide::numbers {

namespace detail {

// Number of decimal digits of v (1 for 0).
//
// t = bit_width * 1233 / 4096 is floor(bit_width * log10(2)) for every width
// 1..64 (1233 / 4096 = 0.30102539..., log10(2) = 0.30102999...). Values of one
// bit width have t or t + 1 digits, t + 1 exactly when v >= 10^t, which one
// compare settles. v | 1 has the digit count of v (no power of ten above 1 is
// odd) and makes 0 count as one digit.
[[nodiscard]] inline int decimal_length(std::uint64_t v) noexcept {
  v |= 1;
  const int t = (std::bit_width(v) * 1233) >> 12;
  return t + 1 - static_cast<int>(v < POW10_U64[t]);
}

// Writes the digits of v so that the last one lands at end[-1]; returns the
// first digit's address. No leading zeros ("0" for 0); at most 10 digits.
inline char *write_u32_backward(std::uint32_t v, char *end) noexcept {
  while (v >= 100) {
    const std::uint32_t q = v / 100;
    end -= 2;
    copy_digit_pair(end, v - q * 100);
    v = q;
  }
  if (v >= 10) {
    end -= 2;
    copy_digit_pair(end, v);
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

// Exactly eight digits of v < 10^8, leading zeros kept, ending at end[-1].
inline void write_8_digits_backward(std::uint32_t v, char *end) noexcept {
  const std::uint32_t hi = v / 10000; // first four digits
  const std::uint32_t lo = v - hi * 10000;
  const std::uint32_t hh = hi / 100;
  const std::uint32_t lh = lo / 100;
  copy_digit_pair(end - 8, hh);
  copy_digit_pair(end - 6, hi - hh * 100);
  copy_digit_pair(end - 4, lh);
  copy_digit_pair(end - 2, lo - lh * 100);
}

// Eight ASCII digits of v < 10^8 (leading zeros kept) in one word, the first
// digit in the lowest byte, so that storing the word little-endian writes the
// text in order. No table: the word is split in lanes, a lane division per step
// done as a multiply and shift that is exact for the lane's whole range.
//
//   v = 12345678
//   step  lanes (low lane first)                       operation
//   1     [1234        | 5678       ] 32-bit lanes     v / 10^4, v % 10^4
//   2     [12 | 34     | 56 | 78    ] 16-bit lanes     lane / 100 = (lane * 10486) >> 20
//   3     [1|2|3|4     | 5|6|7|8    ] 8-bit lanes      lane / 10  = (lane * 103) >> 10
//   4     + '0' in every byte
//
// Step 2 is exact for lanes up to 9999: 10486 / 2^20 exceeds 1/100 by 2.3e-7,
// so the scaled lane overshoots lane / 100 by less than 0.0023, while lane / 100
// is at least 0.01 below the next integer. Step 3 likewise for lanes up to 99
// (103 / 2^10 exceeds 1/10 by 5.9e-4; 99 * 5.9e-4 < 0.1). Products stay inside
// their lanes (9999 * 10486 < 2^27, 99 * 103 < 2^14), and the masks keep only
// each lane's own quotient bits. tests/native/numbers_check.cpp checks all 10^8
// inputs.
[[nodiscard]] inline std::uint64_t eight_digits_swar(std::uint32_t v) noexcept {
  const std::uint64_t hi4 = v / 10000;
  const std::uint64_t x = hi4 | (std::uint64_t{v - static_cast<std::uint32_t>(hi4) * 10000} << 32);
  const std::uint64_t q100 = ((x * 10486) >> 20) & 0x0000007F0000007FULL; // lane / 100
  const std::uint64_t y = q100 | ((x - q100 * 100) << 16);
  const std::uint64_t q10 = ((y * 103) >> 10) & 0x000F000F000F000FULL; // lane / 10
  const std::uint64_t z = q10 | ((y - q10 * 10) << 8);
  return z + 0x3030303030303030ULL; // + '0' per byte; no carries, each byte <= 9
}

// The words of eight_digits_swar(a) and eight_digits_swar(b) at once: 16
// digits (first, the eight of a, leading zeros kept). With SSE2 the same
// lane steps run on one vector register for both numbers, which takes them
// off the integer multiplier that the rest of a float's conversion keeps
// busy:
//   64-bit lanes   a, b           -> v / 10^4 = (v * 109951163) >> 40, v % 10^4
//   32-bit lanes   four groups g  -> g / 100 = (g * 5243) >> 19, g % 100
//   16-bit lanes   eight pairs p  -> p / 10 = (p * 6554) >> 16, p % 10
// Each quotient is exact over its lane's range (below 10^8, 10^4 and 100):
// the scaled multiplier overshoots 1/d by a relative 2e-9, 2.3e-5 and 6e-5,
// which moves v/d up by less than 1/d, the smallest gap between a fraction
// of v/d and the next integer. tests/native/numbers_check.cpp compares both
// forms over every eight-digit value in either lane.
struct DigitWords {
  std::uint64_t first;  // eight_digits_swar(a)
  std::uint64_t second; // eight_digits_swar(b)
};

[[nodiscard]] inline DigitWords sixteen_digits(std::uint32_t a, std::uint32_t b) noexcept {
#if defined(VORNIDE_HAVE_SSE2)
  const __m128i v = _mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a));
  const __m128i q4 = _mm_srli_epi64(_mm_mul_epu32(v, _mm_set1_epi64x(109951163)), 40);
  const __m128i r4 = _mm_sub_epi64(v, _mm_mul_epu32(q4, _mm_set1_epi64x(10000)));
  const __m128i groups = _mm_or_si128(q4, _mm_slli_epi64(r4, 32));
  const __m128i q2 = _mm_srli_epi16(_mm_mulhi_epu16(groups, _mm_set1_epi32(5243)), 3);
  const __m128i r2 = _mm_sub_epi16(groups, _mm_mullo_epi16(q2, _mm_set1_epi32(100)));
  const __m128i pairs = _mm_or_si128(q2, _mm_slli_epi32(r2, 16));
  const __m128i q1 = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));
  const __m128i r1 = _mm_sub_epi16(pairs, _mm_mullo_epi16(q1, _mm_set1_epi16(10)));
  const __m128i digits = _mm_add_epi8(_mm_or_si128(q1, _mm_slli_epi16(r1, 8)), _mm_set1_epi8('0'));
  return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(digits)),
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(digits, digits)))};
#else
  return {eight_digits_swar(a), eight_digits_swar(b)};
#endif
}

// Stores a word from eight_digits_swar so that its low byte lands at dst[0].
inline void store_digit_word(char *dst, std::uint64_t w) noexcept {
  if constexpr (std::endian::native == std::endian::big) {
    w = ((w & 0x00000000000000FFULL) << 56) | ((w & 0x000000000000FF00ULL) << 40) |
        ((w & 0x0000000000FF0000ULL) << 24) | ((w & 0x00000000FF000000ULL) << 8) |
        ((w & 0x000000FF00000000ULL) >> 8) | ((w & 0x0000FF0000000000ULL) >> 24) |
        ((w & 0x00FF000000000000ULL) >> 40) | ((w & 0xFF00000000000000ULL) >> 56);
  }
  std::memcpy(dst, &w, 8);
}

// Writes all digits of v, the last one at end[-1]; returns the first digit's
// address. At most 20 digits are written.
inline char *write_u64_backward(std::uint64_t v, char *end) noexcept {
  // Up to two eight-digit chunks come off the low end; 2^64 - 1 has 20 digits,
  // so what is left (<= 1844) always fits the 32-bit loop.
  while (v >= 100000000) {
    const std::uint64_t q = v / 100000000;
    write_8_digits_backward(static_cast<std::uint32_t>(v - q * 100000000), end);
    end -= 8;
    v = q;
  }
  return write_u32_backward(static_cast<std::uint32_t>(v), end);
}

} // namespace detail

// Digits of v, right-aligned in buf; returns the index of the first digit.
// buf[index .. 19] is the text; the bytes before it are left as they were.
[[nodiscard]] inline std::size_t format_u64(std::uint64_t v, char (&buf)[20]) noexcept {
  return static_cast<std::size_t>(detail::write_u64_backward(v, buf + 20) - buf);
}

[[nodiscard]] inline std::size_t format_u32(std::uint32_t v, char (&buf)[10]) noexcept {
  return static_cast<std::size_t>(detail::write_u32_backward(v, buf + 10) - buf);
}

[[nodiscard]] inline std::size_t format_u16(std::uint16_t v, char (&buf)[5]) noexcept {
  return static_cast<std::size_t>(detail::write_u32_backward(v, buf + 5) - buf);
}

// Writes the decimal digits of v at out (room for 20 bytes needed) and returns
// one past the last digit. Writes exactly decimal_length(v) bytes.
[[nodiscard]] inline char *write_u64(std::uint64_t v, char *out) noexcept {
  if (v < 10) {
    *out = static_cast<char>('0' + v);
    return out + 1;
  }
  char *end = out + detail::decimal_length(v);
  detail::write_u64_backward(v, end);
  return end;
}

// Writes v as "-" and the digits of |v| (room for 20 bytes needed: -2^63 has 19
// digits) and returns one past the last byte written. Writes nothing beyond.
[[nodiscard]] inline char *write_i64(std::int64_t v, char *out) noexcept {
  // 0 - u wraps modulo 2^64, so the magnitude of -2^63 comes out as 2^63.
  std::uint64_t magnitude = static_cast<std::uint64_t>(v);
  if (v < 0) {
    *out++ = '-';
    magnitude = 0 - magnitude;
  }
  return write_u64(magnitude, out);
}

} // namespace vornide::numbers
