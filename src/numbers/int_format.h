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
