// Scanning, validation and exact conversion of one JSON number token.
//
// parse_number tries two scanners in turn. parse_number_short takes the
// shapes that make up nearly every number in real documents (a short
// integer part, an optional fraction, at most 19 digits) with a fixed
// handful of word loads and no loop, and resume_short_number carries on from
// where it stopped for an exponent of up to three digits or an integer of up
// to 20 digits; parse_number_general takes everything else, faults included,
// in one pass over the text that checks the grammar byte by byte and
// accumulates up to 19 significant digits into a 64-bit word while doing so.
// Both then pick the cheapest exact conversion:
//
//   integer text, fits      -> UInt64 / Int64, the accumulated word itself
//   w <= 2^53, |q| <= 22    -> Clinger's fast path: one correctly rounded
//                              IEEE multiply or divide of two exact doubles
//   w < 2^64, any q         -> Eisel-Lemire: w times a 128-bit 5^q from
//                              pow5_table.h, rounded from the product's top
//                              bits unless they sit on a rounding boundary
//   anything else           -> number_parse.cpp: more than 19 significant
//                              digits, or a product too close to a boundary
//
// (w: the significant digits as an integer, q: the power of ten, so the value
// is w * 10^q.) Sources: W. D. Clinger, "How to Read Floating Point Numbers
// Accurately" (PLDI 1990); D. Lemire, "Number Parsing at a Gigabyte per
// Second" (Software: Practice and Experience 51(8), 2021), after M. Eisel.
//
// Padding contract. The document [doc_begin, doc_end) is followed by at least
// 64 readable bytes, all 0x20 (space). The scanner relies on it twice:
//   - 8-byte loads start at most at doc_end, so they stay inside the padding;
//   - the byte at doc_end is a space, which ends a number exactly as the end of
//     the document does, so no separate end-of-document test is needed.
#pragma once

#include <bit>
#include <cfloat>
#include <cstdint>
#include <cstring>

#include "decode/tape.h"
#include "numbers/digits.h"
#include "pow5_table.h"
#include "swar/isa.h"
#include "swar/words.h"

#if defined(VORNIDE_HAVE_SSE2)
#include <emmintrin.h>
#elif defined(VORNIDE_HAVE_NEON)
#include <arm_neon.h>
#endif

namespace vornide::decode {

// Fraction: only from the grammar walk's inlined scanner (parse_number
// returns such numbers as Float64), a number of at most 15 significant
// digits whose division is left to the tape's reader, encoded as a flagged
// Float64 record is (record_double in tape.h).
enum class NumberKind : std::uint8_t { Int64, UInt64, Float64, Fraction };

// ok:    `end` is the first byte after the number (its terminator), `kind` and
//        the matching union member hold the value.
// fault: `end` is the byte whose offset the decoder reports as an invalid
//        number: the first offending byte of a malformed number, or the
//        number's first byte when its value overflows a double. `kind` and the
//        union are unspecified.
struct NumberResult {
  const std::uint8_t *end;
  bool ok;
  NumberKind kind;
  union {
    std::int64_t i64;
    std::uint64_t u64;
    double f64;
  };
};

// p points at '-' or a digit inside [doc_begin, doc_end), padded as described
// at the top of this file. Reads only the number and its terminator (plus the
// padding); never fails for a reason other than the text.
[[nodiscard]] inline NumberResult parse_number(const std::uint8_t *p,
                                               const std::uint8_t *doc_end) noexcept;

namespace detail {

// The exact conversion for what the inline path leaves: more than 19
// significant digits (20-digit integers included), and Eisel-Lemire
// products that sit on a rounding boundary. [start, end) is a number the
// inline path has already validated (start at its '-' or first digit, end at
// its terminator); it is scanned again there, which keeps the hot path from
// holding its intermediate pointers live. Defined in number_parse.cpp.
[[nodiscard]] NumberResult convert_number_slow(const std::uint8_t *start,
                                               const std::uint8_t *end) noexcept;

__extension__ typedef unsigned __int128 U128;

inline constexpr std::uint64_t DOUBLE_INF_BITS = 0x7FF0000000000000;
inline constexpr std::uint64_t DOUBLE_SIGN_BIT = 0x8000000000000000;
inline constexpr std::uint64_t EXPONENT_DIGITS_LIMIT = 4294967297; // 2^32 + 1

// The powers of ten live in numbers/digits.h.
using numbers::POW10_EXACT_DOUBLE;
using numbers::POW10_U64;

// A set of bytes, one look-up per test.
struct ByteTable {
  bool row[256];
};
template <class Member> inline constexpr ByteTable make_byte_table(Member member) noexcept {
  ByteTable t{};
  for (unsigned c = 0; c < 256; ++c) {
    t.row[c] = member(c);
  }
  return t;
}

// Bytes allowed right after a number: the four JSON whitespace bytes and the
// six structural characters.
inline constexpr ByteTable TERMINATORS = make_byte_table([](unsigned c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' || c == '[' ||
         c == ']' || c == '{' || c == '}';
});

// The bytes a number can start with: '-' and the digits. One look-up rather
// than a test for a digit and then one for '-', which branches on the sign
// (see parse_scalar in stage2.cpp).
inline constexpr ByteTable NUMBER_STARTS =
    make_byte_table([](unsigned c) { return c == '-' || (c >= '0' && c <= '9'); });

[[nodiscard]] inline bool is_digit(std::uint8_t c) noexcept {
  return static_cast<std::uint8_t>(c - '0') < 10;
}

// '0' in every lane: subtracting it turns eight ASCII digits into their values.
inline constexpr std::uint64_t ASCII_ZEROS = swar::broadcast('0');

// Eight bytes as a word, the byte at p in the low lane.
[[nodiscard]] inline std::uint64_t load_u64_le(const std::uint8_t *p) noexcept {
  return swar::load_u64(p);
}

// High bit of each byte set where the byte is not '0'..'9'.
//
//   byte b        b - 0x30             b + 0x46          flagged
//   < 0x30        wraps to >= 0xD0     -                 yes
//   0x30..0x39    0x00..0x09           0x76..0x7F        no
//   0x3A..0x7F    -                    0x80..0xC5        yes
//   >= 0x80       b - 0x30 >= 0x80 or b + 0x46 >= 0xC6   yes
//
// A borrow or carry only leaves a byte that is itself flagged, so the lowest
// flagged byte is always the first non-digit; bytes above it may be flagged
// wrongly and are never looked at. (Technique of simdjson and fast_float.)
[[nodiscard]] inline std::uint64_t non_digit_mask(std::uint64_t v) noexcept {
  return ((v + swar::broadcast(0x46)) | (v - ASCII_ZEROS)) & swar::LANE_HIGHS;
}

// Value of eight digit values d[0..7] (0..9 each, d[0] the most significant,
// in the low byte): 8 digits -> 4 pairs -> 1 number.
//
//   step 1  v*10 + (v >> 8)   byte 2i = 10*d[2i] + d[2i+1] = pair P_i (<= 99)
//   step 2  keep P0, P2 (bytes 0 and 4) and P1, P3 (bytes 2 and 6 moved to
//           0 and 4), then one multiply each lands in the high 32 bits:
//             (P0 + (P2 << 32)) * (100 + (10^6 << 32)) -> 10^6*P0 + 100*P2
//             (P1 + (P3 << 32)) * (1   + (10^4 << 32)) -> 10^4*P1 + P3
//           The low halves (100*P0, P1) add up to at most 9999 and never
//           carry into the high half; the high sum is at most 99999999.
[[nodiscard]] inline std::uint64_t eight_digits_value(std::uint64_t d) noexcept {
  d = d * 10 + (d >> 8);
  const std::uint64_t pairs_02 = d & 0x000000FF000000FF;
  const std::uint64_t pairs_13 = (d >> 16) & 0x000000FF000000FF;
  return (pairs_02 * (100 + (1000000ull << 32)) + pairs_13 * (1 + (10000ull << 32))) >> 32;
}

// eight_digits_value of two words at once: returns
// eight_digits_value(first) | eight_digits_value(second) << 32. With SSE2
// both words go through the same three steps side by side in one register,
// each a shorter instruction sequence than the scalar one:
//   pairs   10*d[2i] + d[2i+1] in the low byte of each 16-bit lane (the high
//           byte, 10*d[2i+1], is masked off)
//   quads   100*pair + next pair in 32-bit lanes, one pmaddwd
//   octets  10^4*quad + next quad, after packing the quads (<= 9999) back to
//           16-bit lanes; the two values land in the low 64 bits.
// NEON does each step as a lane-wise multiply by (10^k, 1) and a pairwise
// widening add, which leaves each value in a 64-bit lane of its own.
[[nodiscard]] inline std::uint64_t eight_digits_values2(std::uint64_t first,
                                                        std::uint64_t second) noexcept {
#if defined(VORNIDE_HAVE_SSE2)
  const __m128i d = _mm_set_epi64x(static_cast<long long>(second), static_cast<long long>(first));
  const __m128i pairs =
      _mm_and_si128(_mm_add_epi16(_mm_mullo_epi16(d, _mm_set1_epi16(10)), _mm_srli_epi16(d, 8)),
                    _mm_set1_epi16(0x00FF));
  const __m128i quads = _mm_madd_epi16(pairs, _mm_set1_epi32(100 | (1 << 16)));
  const __m128i packed = _mm_packs_epi32(quads, quads); // quads <= 9999 fit
  const __m128i octets = _mm_madd_epi16(packed, _mm_set1_epi32(10000 | (1 << 16)));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(octets));
#elif defined(VORNIDE_HAVE_NEON)
  const uint8x16_t d = vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(first), vcreate_u64(second)));
  const uint8x16_t by_10 = {10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1};
  const uint16x8_t by_100 = {100, 1, 100, 1, 100, 1, 100, 1};
  const uint32x4_t by_10000 = {10000, 1, 10000, 1};
  const uint16x8_t pairs = vpaddlq_u8(vmulq_u8(d, by_10));           // <= 99
  const uint32x4_t quads = vpaddlq_u16(vmulq_u16(pairs, by_100));    // <= 9999
  const uint64x2_t octets = vpaddlq_u32(vmulq_u32(quads, by_10000)); // <= 99999999
  return vgetq_lane_u64(octets, 0) | (vgetq_lane_u64(octets, 1) << 32);
#else
  return eight_digits_value(first) | (eight_digits_value(second) << 32);
#endif
}

// Folds the run of digits starting at p into acc (acc = acc * 10^n + run,
// modulo 2^64) and returns the first byte after the run. Eight digits per
// round; the last, partial word is parsed by shifting its n digits to the top
// so the bytes below them read as leading zeros.
[[nodiscard]] inline const std::uint8_t *accumulate_digits(const std::uint8_t *p,
                                                           std::uint64_t &acc) noexcept {
  for (;;) {
    const std::uint64_t v = load_u64_le(p);
    const std::uint64_t flagged = non_digit_mask(v);
    const std::uint64_t digits = v - ASCII_ZEROS;
    if (flagged == 0) {
      acc = acc * 100000000 + eight_digits_value(digits);
      p += 8;
      continue;
    }
    const unsigned n = static_cast<unsigned>(std::countr_zero(flagged)) >> 3; // 0..7
    if (n != 0) {
      acc = acc * POW10_U64[n] + eight_digits_value(digits << (64 - 8 * n));
    }
    return p + n;
  }
}

struct Rounded {
  std::uint64_t bits; // magnitude of the result; DOUBLE_INF_BITS on overflow
  bool ambiguous;     // true: `bits` may be one step off, decide exactly
};

// Eisel-Lemire, after the 128-bit product (see eisel_lemire below): rounds
// y * 2^e0 to a double by dropping the low s bits of y, the remainder R, and
// comparing R with the half-way value H = 2^(s-1). The exact scaled value is
// in [y, y + 2), so the true remainder is in [R, R + 2) and the decision is
// certain unless R is H - 1 or H. With `exact` the true remainder is
// R + dropped / 2^64, which settles those two cases as well (ties to even).
// Handles every exponent range; eisel_lemire only calls it for subnormal
// results and for normal ones near a boundary.
[[gnu::noinline]] inline Rounded round_product_general(U128 y, std::uint64_t dropped, bool exact,
                                                       std::int64_t biased, int ybits) noexcept {
  // Normal results keep 53 bits; subnormal ones lose one more per step below
  // exponent field 1.
  const std::int64_t s = ybits - 53 + (biased < 1 ? 1 - biased : 0);
  if (s >= 129) {
    // H = 2^(s-1) >= 2^128 > R + 2 unless y is all ones: rounds to zero.
    return {0, s == 129 && y == ~static_cast<U128>(0)};
  }
  std::uint64_t mantissa;
  U128 rem;
  if (s == 128) {
    mantissa = 0;
    rem = y;
  } else {
    mantissa = static_cast<std::uint64_t>(y >> s); // <= 2^53
    rem = y & ((static_cast<U128>(1) << s) - 1);
  }
  const U128 half = static_cast<U128>(1) << (s - 1);
  bool ambiguous = false;
  bool round_up;
  if (rem > half) {
    round_up = true;
  } else if (rem < half - 1) {
    round_up = false;
  } else if (exact) {
    round_up = rem == half && (dropped != 0 || (mantissa & 1) != 0);
  } else {
    ambiguous = true;
    round_up = rem == half;
  }
  mantissa += round_up ? 1 : 0;
  // A mantissa that rounded up to 2^53 (or 2^52 for a subnormal) carries into
  // the exponent field by itself.
  std::uint64_t bits = mantissa;
  if (biased >= 1) {
    bits += static_cast<std::uint64_t>(biased - 1) << 52; // biased < 2200, no wrap
  }
  if (bits >= DOUBLE_INF_BITS) {
    bits = DOUBLE_INF_BITS;
  }
  return {bits, ambiguous};
}

// Eisel-Lemire: the double nearest to w * 10^q, for w != 0 and
// POW5_MIN_EXP <= q <= POW5_MAX_EXP.
//
// With w normalised (wn = w << lz, top bit set) and T = POW5_TABLE[q], the
// value is wn * 5^q * 2^(q - lz) and 5^q = (T + delta) * 2^t, 0 <= delta < 1
// (delta = 0 for 0 <= q <= 55). Take the top 128 bits y of the 192-bit
// product wn * T: the exact scaled value wn * (T + delta) / 2^64 lies in
// [y, y + 2), one unit for the dropped low 64 product bits, one for delta.
//
// Normal results (nearly all) are rounded from the high word of wn * T.hi
// alone, without the second product:
//
//   upper_hi = [ 53-bit mantissa | round bit | rest: 9 or 10 bits ]
//                                  `----- r: remainder, high part ---'
//
// y's high word is upper_hi or upper_hi + 1 (a carry from the low words), so
// in units of upper_hi's last bit the exact value lies in
// [upper_hi, upper_hi + 2). With H the round bit alone, r <= H - 2 means
// below the half-way point and r >= H + 1 above it, whatever the low words
// hold; only r = H - 1 or r = H (probability 2^-9) needs them. (An all-ones r
// that a carry would push into the mantissa rounds up to the same double
// either way.) Those cases and subnormal results go to round_product_general.
[[nodiscard]] inline Rounded eisel_lemire(std::uint64_t w, std::int64_t q) noexcept {
  const int lz = std::countl_zero(w);
  const std::uint64_t wn = w << lz;
  const Pow5Entry &t = POW5_TABLE[q - POW5_MIN_EXP];
  const U128 upper = static_cast<U128>(wn) * t.hi;
  const std::uint64_t upper_hi = static_cast<std::uint64_t>(upper >> 64);

  // value ~ y * 2^e0; y has 127 or 128 significant bits (wn * T >= 2^190).
  // floor(log2(5^q)) = (q * 152170) >> 16 over the table range (152170/2^16
  // ~ log2 5); tools/gen_pow5_table.py --check proves it for every q.
  const std::int64_t log2_pow5 = (q * 152170) >> 16;
  const std::int64_t e0 = 64 + (log2_pow5 - 127) + q - lz;
  const int top = static_cast<int>(upper_hi >> 63);
  const std::int64_t biased = 127 + top + e0 + 1022; // biased exponent of y * 2^e0

  if (biased >= 1) [[likely]] {
    const unsigned shift = 10 + static_cast<unsigned>(top); // bits below the mantissa
    const std::uint64_t r = upper_hi & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t round_bit = std::uint64_t{1} << (shift - 1);
    if (r - (round_bit - 1) > 1) [[likely]] { // r is neither H - 1 nor H
      // Add the round bit and drop it: rounds half up, exact away from H.
      // A mantissa that rounds up to 2^53 carries into the exponent field.
      const std::uint64_t mantissa = ((upper_hi >> (shift - 1)) + 1) >> 1;
      std::uint64_t bits = mantissa + (static_cast<std::uint64_t>(biased - 1) << 52);
      if (bits >= DOUBLE_INF_BITS) { // biased < 2200, so the sum did not wrap
        bits = DOUBLE_INF_BITS;
      }
      return {bits, false};
    }
  }
  const U128 lower = static_cast<U128>(wn) * t.lo;
  const U128 y = upper + (lower >> 64); // < 2^128: upper <= (2^64-1)^2
  const int y_top = static_cast<int>(y >> 127);
  const bool exact = q >= 0 && q <= POW5_EXACT_MAX_EXP;
  return round_product_general(y, static_cast<std::uint64_t>(lower), exact, 127 + y_top + e0 + 1022,
                               127 + y_top);
}

// Eisel-Lemire from the first of eisel_lemire's two products alone, for
// values known to be normal and finite: the double nearest to w * 10^q,
// 1 <= w < 2^64, where pow5_hi is the high word of T(q) and exponent_base
// the biased exponent minus one for a normalised w (top bit set) and a
// product high word with its top bit set,
// 64 + floor(log2(5^q)) + q + 1021 (the terms of eisel_lemire's formula).
// False means the product's high word sits within reach of a rounding
// boundary (probability about 2^-9), and parse_number_general, with the
// second product and the exact conversion behind it, decides instead.
//
// The high word h of wn * T has its top bit at 63 or 62. Shifting it left by
// one in the second case puts the 53-bit mantissa at bits 63..11 either way,
// the round bit H at bit 10 and the remainder r in bits 10..0. The exact
// value is within [h, h + 2) in units of h's last bit, so within [r, r + 4)
// after the shift; r <= H - 4 is then certainly below the half-way point and
// r >= H + 1 above it. The ambiguous band H - 3 .. H is wider than
// eisel_lemire's (which also knows the shift), but the rounding needs no
// shift by a computed amount, and the exponent comes from q alone, off the
// product's path.
[[nodiscard, gnu::always_inline]] inline bool round_normal_product(std::uint64_t w,
                                                                   std::uint64_t pow5_hi,
                                                                   std::int64_t exponent_base,
                                                                   std::uint64_t &bits) noexcept {
  const int lz = std::countl_zero(w);
  const U128 product = static_cast<U128>(w << lz) * pow5_hi;
  const std::uint64_t h = static_cast<std::uint64_t>(product >> 64);
  const std::uint64_t top = h >> 63;
  const std::uint64_t normalised = h << (top ^ 1);
  if ((normalised & 0x7FF) - 0x3FD <= 3) [[unlikely]] {
    return false;
  }
  // Add the round bit and drop it (half up, exact away from H); a mantissa
  // that rounds up to 2^53 carries into the exponent field.
  const std::uint64_t mantissa = ((normalised >> 10) + 1) >> 1;
  const std::int64_t exponent = exponent_base + static_cast<std::int64_t>(top) - lz;
  bits = mantissa + (static_cast<std::uint64_t>(exponent) << 52);
  return true;
}

// round_normal_product's rows for the short path's exponents q = -f,
// f = 0..19, gathered ahead of time.
struct ShortScaleRow {
  std::uint64_t pow5_hi;
  std::int64_t exponent_base;
};
struct ShortScaleTable {
  ShortScaleRow row[20];
};
inline constexpr ShortScaleTable SHORT_SCALE = [] {
  ShortScaleTable t{};
  for (int f = 0; f < 20; ++f) {
    t.row[f].pow5_hi = POW5_TABLE[-f - POW5_MIN_EXP].hi;
    t.row[f].exponent_base = 64 + ((-std::int64_t{f} * 152170) >> 16) - f + 1021;
  }
  return t;
}();

// Eisel-Lemire for the short path's values, w * 10^-f with 1 <= w < 2^64
// and 0 <= f <= 19: always a normal double (at least 10^-19, below 2^64).
// False: see round_normal_product. Always inlined: the grammar walk inlines
// the short scanner, and when the walk grew a little the compiler stopped
// inlining this step, which cost float-heavy documents about 3 %.
[[nodiscard, gnu::always_inline]] inline bool eisel_lemire_short(std::uint64_t w, unsigned f,
                                                                 std::uint64_t &bits) noexcept {
  const ShortScaleRow &scale = SHORT_SCALE.row[f];
  return round_normal_product(w, scale.pow5_hi, scale.exponent_base, bits);
}

// The powers of ten q for which w * 10^q, 1 <= w < 2^64, is a normal,
// finite double whatever w: 10^-307 is above the least normal double
// (2.2e-308), and 2^64 * 10^288 (1.8e307) is below the largest.
inline constexpr std::int64_t NORMAL_RESULT_MIN_EXP = -307;
inline constexpr std::int64_t NORMAL_RESULT_MAX_EXP = 288;

// Eisel-Lemire for w * 10^q with 1 <= w < 2^64 and q in
// [NORMAL_RESULT_MIN_EXP, NORMAL_RESULT_MAX_EXP]. False: see
// round_normal_product.
[[nodiscard]] inline bool eisel_lemire_normal(std::uint64_t w, std::int64_t q,
                                              std::uint64_t &bits) noexcept {
  return round_normal_product(w, POW5_TABLE[q - POW5_MIN_EXP].hi,
                              64 + ((q * 152170) >> 16) + q + 1021, bits);
}

[[nodiscard]] inline NumberResult number_fault(const std::uint8_t *at) noexcept {
  NumberResult r;
  r.end = at;
  r.ok = false;
  r.kind = NumberKind::Float64;
  r.u64 = 0;
  return r;
}

[[nodiscard]] inline NumberResult number_unsigned(const std::uint8_t *end,
                                                  std::uint64_t value) noexcept {
  NumberResult r;
  r.end = end;
  r.ok = true;
  r.kind = NumberKind::UInt64;
  r.u64 = value;
  return r;
}

[[nodiscard]] inline NumberResult number_double(const std::uint8_t *end, std::uint64_t bits,
                                                bool negative) noexcept {
  NumberResult r;
  r.end = end;
  r.ok = true;
  r.kind = NumberKind::Float64;
  r.f64 = std::bit_cast<double>(bits | (negative ? DOUBLE_SIGN_BIT : 0));
  return r;
}

// Every number the short scanner and resume_short_number leave: the whole
// grammar, digit runs of any length, long exponents, faults. Kept out of
// line so the short path stays small enough to inline into the parser's
// grammar walk.
[[gnu::noinline]] inline NumberResult parse_number_general(const std::uint8_t *p) noexcept {
  const std::uint8_t *const start = p;
  const bool negative = *p == '-';
  p += negative ? 1 : 0;

  // Integer part: '0' alone, or [1-9][0-9]*.
  const std::uint8_t *const int_begin = p;
  std::uint64_t w = 0;
  if (*p == '0') {
    ++p;
    if (is_digit(*p)) {
      return number_fault(p); // leading zero
    }
  } else {
    p = accumulate_digits(p, w);
    if (p == int_begin) {
      return number_fault(p); // '-' without a digit
    }
  }
  const std::uint8_t *const int_end = p;

  // Fraction: '.' and at least one digit; the digits continue w.
  const std::uint8_t *frac_begin = p;
  const std::uint8_t *frac_end = p;
  if (*p == '.') {
    frac_begin = p + 1;
    frac_end = accumulate_digits(frac_begin, w);
    if (frac_end == frac_begin) {
      return number_fault(frac_begin);
    }
    p = frac_end;
  }

  // Exponent: e/E, optional sign, at least one digit. Its value is capped by
  // refusing a further digit once it has reached 2^32 + 1, so it never
  // exceeds 10 * (2^32 + 1) + 9 and the arithmetic below cannot overflow.
  std::int64_t exponent = 0;
  bool has_exponent = false;
  if ((*p | 0x20) == 'e') {
    has_exponent = true;
    ++p;
    const bool exponent_negative = *p == '-';
    if (*p == '-' || *p == '+') {
      ++p;
    }
    if (!is_digit(*p)) {
      return number_fault(p);
    }
    std::uint64_t e = 0;
    do {
      if (e >= EXPONENT_DIGITS_LIMIT) {
        return number_fault(p);
      }
      e = e * 10 + static_cast<std::uint64_t>(*p - '0');
      ++p;
    } while (is_digit(*p));
    exponent = exponent_negative ? -static_cast<std::int64_t>(e) : static_cast<std::int64_t>(e);
  }

  if (!TERMINATORS.row[*p]) {
    return number_fault(p);
  }
  const std::uint8_t *const end = p;
  const bool is_integer = frac_begin == frac_end && !has_exponent;
  const std::uint64_t digit_count = static_cast<std::uint64_t>(int_end - int_begin) +
                                    static_cast<std::uint64_t>(frac_end - frac_begin);

  if (digit_count > 19) [[unlikely]] {
    // w has wrapped, or holds only leading zeros of a long fraction. (The
    // 20-digit integers that fit 64 bits reach here only as the reference:
    // parse_long_integer takes them first, and the slow path settles them.)
    return convert_number_slow(start, end);
  }

  // From here w is exact: at most 19 digits, below 10^19 < 2^64.
  if (is_integer) {
    NumberResult r;
    r.end = end;
    r.ok = true;
    if (!negative) {
      r.kind = NumberKind::UInt64;
      r.u64 = w;
      return r;
    }
    if (w <= (std::uint64_t{1} << 63)) {
      r.kind = NumberKind::Int64;
      r.i64 = static_cast<std::int64_t>(0 - w); // modular: w = 2^63 gives INT64_MIN
      return r;
    }
    // Below -2^63: converted as a double like any other number.
  }

  if (w == 0) {
    return number_double(end, 0, negative);
  }
  const std::int64_t q = exponent - (frac_end - frac_begin);

#if FLT_EVAL_METHOD == 0
  // Clinger: w and 10^|q| are exact doubles, and one IEEE operation rounds
  // their product or quotient correctly (round-to-nearest is the mode CPython
  // runs in). Needs double evaluation without excess precision.
  if (w <= (std::uint64_t{1} << 53) && q >= -22 && q <= 22) {
    double d = static_cast<double>(w);
    d = q < 0 ? d / POW10_EXACT_DOUBLE[-q] : d * POW10_EXACT_DOUBLE[q];
    NumberResult r;
    r.end = end;
    r.ok = true;
    r.kind = NumberKind::Float64;
    r.f64 = negative ? -d : d;
    return r;
  }
#endif

  if (q < POW5_MIN_EXP) {
    return number_double(end, 0, negative); // below 2^64 * 10^-343 < 2^-1075
  }
  if (q > POW5_MAX_EXP) {
    return number_fault(start); // at least 10^309
  }
  const Rounded rounded = eisel_lemire(w, q);
  if (rounded.ambiguous) [[unlikely]] {
    return convert_number_slow(start, end);
  }
  if (rounded.bits == DOUBLE_INF_BITS) {
    return number_fault(start);
  }
  return number_double(end, rounded.bits, negative);
}

// The exponent part that follows significant digits w (< 10^19, exact)
// with frac_len of them after the '.': reads 'e'/'E', an optional sign and
// one or two digits at p, which must then be followed by a terminator,
// and rounds w * 10^(exponent - frac_len) as parse_number_general does:
// Clinger, else Eisel-Lemire for a power of ten that always gives a normal
// double. Returns the terminator with `payload` holding the double's bits,
// or null for a longer exponent, a malformed one, w = 0, a power of ten
// outside that range (results that may be subnormal, zero or infinite) and
// a product on a rounding boundary: all left to parse_number_general, which
// decides or reports them exactly.
[[gnu::always_inline]] inline const std::uint8_t *
scale_by_exponent(const std::uint8_t *p, std::uint64_t w, std::int64_t frac_len, bool negative,
                  std::uint64_t &payload) noexcept {
  if ((*p | 0x20) != 'e') {
    return nullptr;
  }
  ++p;
  const bool exponent_negative = *p == '-';
  p += (*p == '-' || *p == '+') ? 1 : 0;
  // One or two digits, told apart by a mask rather than a branch: where
  // exponents vary in length (1e5, 1e-12) that branch was guessed wrong
  // about half the time. Longer exponents are left to parse_number_general.
  const unsigned d0 = static_cast<std::uint8_t>(p[0] - '0');
  const unsigned d1 = static_cast<std::uint8_t>(p[1] - '0');
  if (d0 >= 10) {
    return nullptr;
  }
  const unsigned two = d1 < 10 ? 1 : 0;
  const unsigned both = 0 - two; // all ones for two digits
  const unsigned e = ((d0 * 10 + d1) & both) | (d0 & ~both);
  p += 1 + two;
  if (!TERMINATORS.row[*p]) {
    return nullptr; // a third exponent digit, or a fault
  }
  if (w == 0) {
    return nullptr;
  }
  const std::int64_t q =
      (exponent_negative ? -static_cast<std::int64_t>(e) : static_cast<std::int64_t>(e)) - frac_len;
  const std::uint64_t sign = negative ? DOUBLE_SIGN_BIT : 0;
#if FLT_EVAL_METHOD == 0
  // Both conditions in one branch. Left to itself the compiler tests the
  // power of ten first, and for 17-digit values (never exact) whose
  // exponents vary that branch goes either way at random while its outcome
  // is of no use; the empty asm keeps the two tests joined.
  unsigned exact = static_cast<unsigned>(w <= (std::uint64_t{1} << 53)) &
                   static_cast<unsigned>(static_cast<std::uint64_t>(q + 22) <= 44);
  __asm__("" : "+r"(exact));
  if (exact != 0) {
    double d = static_cast<double>(w);
    d = q < 0 ? d / POW10_EXACT_DOUBLE[-q] : d * POW10_EXACT_DOUBLE[q];
    payload = std::bit_cast<std::uint64_t>(d) | sign;
    return p;
  }
#endif
  if (q >= NORMAL_RESULT_MIN_EXP && q <= NORMAL_RESULT_MAX_EXP) [[likely]] {
    std::uint64_t bits;
    if (!eisel_lemire_normal(w, q, bits)) [[unlikely]] {
      return nullptr;
    }
    payload = bits | sign;
    return p;
  }
  // Results that may be subnormal, zero or infinite: parse_number_general
  // has the full Eisel-Lemire step for them, kept out of this path's
  // registers.
  return nullptr;
}

// Value of the n (0..8) digit values at the bottom of d, d's low byte the
// most significant digit; the bytes above them are ignored. Shifting them to
// the top makes the bytes below read as leading zeros; the shift is split
// in two so that n = 0 (a shift by 64) empties the word instead of being
// undefined.
[[nodiscard]] inline std::uint64_t leading_digits_value(std::uint64_t d, unsigned n) noexcept {
  return eight_digits_value((d << (63 - 8 * n)) << 1);
}

// leading_digits_value for n <= 4 in 32-bit lanes: one multiply instead of
// two. The n digits go to the top of the low four bytes (zeros below read
// as leading zeros, bytes above are cut off), the pair step of
// eight_digits_value gives P0 = 10*d0 + d1 in byte 0 and P1 = 10*d2 + d3 in
// byte 2, and (P0 + P1 * 2^16) * (1 + 100 * 2^16) = P0 + (100*P0 + P1) * 2^16
// modulo 2^32, with 100*P0 + P1 <= 9999 in the high half.
[[nodiscard]] inline std::uint64_t few_digits_value(std::uint64_t d, unsigned n) noexcept {
  const auto x = static_cast<std::uint32_t>(d << (32 - 8 * n)); // n = 0 leaves zero
  const std::uint32_t pairs = (x * 10 + (x >> 8)) & 0x00FF00FF;
  return (pairs * (1 + (100u << 16))) >> 16;
}

// Where parse_number_short stopped after the digits of a short number
// without reaching a terminator: `at` is that byte (null when it stopped for
// another reason). With a fraction, `frac_len` (at least 1) counts its
// digits and the scanner has returned all the significant digits as an
// integer; without one, `frac_len` is 0 and the up to 7 digits before `at`
// are not yet converted.
struct ShortStop {
  const std::uint8_t *at = nullptr;
  unsigned frac_len = 0;
};

// The shapes that make up nearly every number in real documents, each read
// with two to four word loads and no loop:
//
//   -?  int{1,7}  ( '.' frac{1,18} )?   terminator
//   -?  int{8,15}                       terminator
//
// with at most 19 digits in all, int either '0' or without a leading zero,
// and the terminator not 'e'/'E'. The digits around the '.' are gathered
// eight at a time; a further word is loaded only when the previous eight
// were all digits (so, as for accumulate_digits, a load starts at most at
// doc_end).
//
// Returns the terminator with `kind` and `payload` (the integer, or the
// double's bits) set, or null for anything else: other shapes, every
// malformed number, and the rare Eisel-Lemire product on a rounding
// boundary. Those are left to parse_number_general, which reads the number
// again from the start, so results and faults are always those of the
// general path. Returning the value in two plain words rather than a
// NumberResult lets the caller keep them in registers.
//
// Where the digits are followed by something other than a terminator
// (nearly always 'e'/'E'), the digits read so far are not thrown away:
// `stop` (which the caller initialises empty) records where and how many
// of them were fraction digits, `payload` holds them as an integer, and
// resume_short_number finishes the number out of line. The exponent code
// itself stays out of the grammar walk that inlines this function: even
// never run, it would cost the walk registers on every number.
[[gnu::always_inline]] inline const std::uint8_t *parse_number_short(const std::uint8_t *start,
                                                                     NumberKind &kind,
                                                                     std::uint64_t &payload,
                                                                     ShortStop &stop) noexcept {
  const bool negative = *start == '-';
  const std::uint8_t *const p = start + (negative ? 1 : 0);
  const std::uint64_t v0 = load_u64_le(p);
  // n: length of the integer digit run; countr_zero(0) >> 3 = 8 stands for
  // eight or more.
  const unsigned n = static_cast<unsigned>(std::countr_zero(non_digit_mask(v0))) >> 3;
  if (n - 1 >= 7 || (p[0] == '0' && n != 1)) {
    if (n != 8 || p[0] == '0') {
      return nullptr; // no digit, or a leading zero
    }
    // Eight or more digits: ids, counts, timestamps. Integers of up to 15
    // digits are taken here; the word at p + 8 starts at most at doc_end.
    const std::uint64_t v1 = load_u64_le(p + 8);
    const unsigned k = static_cast<unsigned>(std::countr_zero(non_digit_mask(v1))) >> 3;
    const std::uint8_t *const end = p + 8 + k;
    if (k == 8 || !TERMINATORS.row[*end]) {
      return nullptr; // longer, a fraction or exponent, or a fault
    }
    // The k digits of v1 moved to the top (see leading_digits_value).
    const std::uint64_t both =
        eight_digits_values2(v0 - ASCII_ZEROS, ((v1 - ASCII_ZEROS) << (63 - 8 * k)) << 1);
    const std::uint64_t value = (both & 0xFFFFFFFF) * POW10_U64[k] + (both >> 32); // < 10^15
    kind = negative ? NumberKind::Int64 : NumberKind::UInt64;
    payload = negative ? 0 - value : value;
    return end;
  }
  const std::uint8_t *after = p + n;
  if (*after != '.') {
    if (!TERMINATORS.row[*after]) {
      // An exponent (or a fault). The integer digits are left for
      // resume_short_number to convert: doing it here costs the integers
      // that end in a terminator an instruction or two as well.
      stop.at = after;
      stop.frac_len = 0;
      return nullptr;
    }
    // A negative integer, -0 included, is Int64; the value is below 10^7.
    const std::uint64_t int_value = p[0] == '0' ? 0 : leading_digits_value(v0 - ASCII_ZEROS, n);
    // The sign computed in rather than branched on: small counts and offsets
    // in rows of samples often come with random signs.
    const std::uint64_t all = 0 - static_cast<std::uint64_t>(negative);
    payload = (int_value ^ all) - all;
    static_assert(static_cast<int>(NumberKind::Int64) + 1 == static_cast<int>(NumberKind::UInt64));
    kind = static_cast<NumberKind>(static_cast<unsigned>(NumberKind::UInt64) -
                                   static_cast<unsigned>(negative));
    return after;
  }
  // The significant digits with the '.' taken out: the n integer digits of
  // v0 below the fraction digits of the word one byte further on, whose
  // bytes from n up are p[n + 1 ..]. The integer digits then need no
  // conversion of their own: 16 digits in two word conversions, 17 to 19 in
  // three. A leading "0" simply reads as a leading zero.
  const std::uint64_t int_bytes = (std::uint64_t{1} << (8 * n)) - 1; // 1 <= n <= 7
  const std::uint64_t a = (v0 & int_bytes) | (load_u64_le(p + 1) & ~int_bytes);
  const std::uint64_t ma = non_digit_mask(a);
  // total: the significant digits, integer and fraction, at most 19.
  std::uint64_t w;
  unsigned total;
  if (ma != 0) {
    total = static_cast<unsigned>(std::countr_zero(ma)) >> 3; // n .. 7
    w = leading_digits_value(a - ASCII_ZEROS, total);
  } else {
    // Bytes p .. p + 8 are digits or the '.', so the document holds them and
    // the next load starts at most at doc_end (likewise for the third).
    const std::uint64_t b = load_u64_le(p + 9);
    const std::uint64_t mb = non_digit_mask(b);
    if (mb != 0) {
      const unsigned k = static_cast<unsigned>(std::countr_zero(mb)) >> 3;
      total = 8 + k;
      // The k digits of b moved to the top (see leading_digits_value).
      const std::uint64_t both =
          eight_digits_values2(a - ASCII_ZEROS, ((b - ASCII_ZEROS) << (63 - 8 * k)) << 1);
      w = (both & 0xFFFFFFFF) * POW10_U64[k] + (both >> 32);
    } else {
      const std::uint64_t c = load_u64_le(p + 17);
      const unsigned k = static_cast<unsigned>(std::countr_zero(non_digit_mask(c))) >> 3;
      if (k > 3) {
        return nullptr; // more than 19 digits
      }
      total = 16 + k;
      const std::uint64_t both = eight_digits_values2(a - ASCII_ZEROS, b - ASCII_ZEROS);
      w = ((both & 0xFFFFFFFF) * 100000000 + (both >> 32)) * POW10_U64[k] +
          few_digits_value(c - ASCII_ZEROS, k);
    }
  }
  const unsigned frac_len = total - n; // 0 .. 18
  if (frac_len == 0) {
    return nullptr; // '.' without a digit
  }
  after = p + total + 1;
  if (!TERMINATORS.row[*after]) {
    stop.at = after; // an exponent or a fault, as above
    stop.frac_len = frac_len;
    payload = w;
    return nullptr;
  }
  // At most 19 digits: w < 10^19 < 2^64, exact.
  const std::uint64_t sign = negative ? DOUBLE_SIGN_BIT : 0;
  kind = NumberKind::Float64;
#if FLT_EVAL_METHOD == 0
  // Clinger, as in parse_number_general, for up to 15 digits: then w <
  // 10^15 < 2^53 and 1 <= frac_len <= 14 (w = 0 gives a zero of the right
  // sign too). Chosen by the digit count rather than by w <= 2^53, which
  // full-precision data (16 and 17 digits, such as repr output) crosses at
  // random, and a misprediction costs more than the division saves. The
  // division itself is left to the reader of the tape (record_double):
  // here its latency held up every number behind it (numbers.json parsed
  // 16 % faster without it).
  if (total <= 15) {
    kind = NumberKind::Fraction;
    payload = sign | (static_cast<std::uint64_t>(frac_len) << FRACTION_DIGITS_SHIFT) | w;
    return after;
  }
#endif
  if (w == 0) [[unlikely]] {
    payload = sign;
    return after;
  }
  // 1 <= w < 10^19 and 1 <= frac_len <= 18: the value is normal and finite.
  std::uint64_t bits;
  if (!eisel_lemire_short(w, frac_len, bits)) [[unlikely]] {
    return nullptr;
  }
  payload = bits | sign;
  return after;
}

// Integers of 16 to 20 digits (64-bit ids, hashes, nanosecond timestamps),
// which parse_number_short leaves: three word loads instead of the general
// scanner's loop. Null for other shapes and for values a 64-bit integer does
// not hold (which parse_number_general turns into doubles).
[[gnu::always_inline]] inline const std::uint8_t *
parse_long_integer(const std::uint8_t *start, NumberKind &kind, std::uint64_t &payload) noexcept {
  const bool negative = *start == '-';
  const std::uint8_t *const p = start + (negative ? 1 : 0);
  const std::uint64_t v0 = load_u64_le(p);
  if (non_digit_mask(v0) != 0 || p[0] == '0') {
    return nullptr;
  }
  const std::uint64_t v1 = load_u64_le(p + 8);
  if (non_digit_mask(v1) != 0) {
    return nullptr;
  }
  // Bytes p .. p + 15 are digits, so the third load starts at most at doc_end.
  const std::uint64_t v2 = load_u64_le(p + 16);
  const unsigned k = static_cast<unsigned>(std::countr_zero(non_digit_mask(v2))) >> 3;
  const std::uint8_t *const end = p + 16 + k;
  if (k > 4 || !TERMINATORS.row[*end]) {
    return nullptr; // more than 20 digits, a fraction or exponent, or a fault
  }
  const std::uint64_t both = eight_digits_values2(v0 - ASCII_ZEROS, v1 - ASCII_ZEROS);
  const std::uint64_t high = (both & 0xFFFFFFFF) * 100000000 + (both >> 32); // < 10^16
  std::uint64_t value;
  // Only 20 digits can pass 2^64 - 1.
  if (__builtin_mul_overflow(high, POW10_U64[k], &value) ||
      __builtin_add_overflow(value, few_digits_value(v2 - ASCII_ZEROS, k), &value)) {
    return nullptr;
  }
  if (!negative) {
    kind = NumberKind::UInt64;
    payload = value;
    return end;
  }
  if (value > (std::uint64_t{1} << 63)) {
    return nullptr;
  }
  kind = NumberKind::Int64;
  payload = 0 - value; // modular: 2^63 gives INT64_MIN
  return end;
}

// Finishes a number parse_number_short returned null for, from what it
// recorded: scales the digits it read by the exponent that follows them,
// or reads a long integer. Null, as from parse_number_short, for everything
// else, which parse_number_general then reads from the start.
[[gnu::always_inline]] inline const std::uint8_t *
resume_short_number(const std::uint8_t *start, const ShortStop &stop, NumberKind &kind,
                    std::uint64_t &payload) noexcept {
  const bool negative = *start == '-';
  if (stop.at != nullptr) {
    kind = NumberKind::Float64;
    const std::uint8_t *const at = stop.at;
    std::uint64_t w = payload;
    if (stop.frac_len == 0) {
      const std::uint8_t *const p = start + (negative ? 1 : 0);
      w = leading_digits_value(load_u64_le(p) - ASCII_ZEROS, static_cast<unsigned>(at - p));
    }
    return scale_by_exponent(at, w, stop.frac_len, negative, payload);
  }
  return parse_long_integer(start, kind, payload);
}

} // namespace detail

inline NumberResult parse_number(const std::uint8_t *p,
                                 [[maybe_unused]] const std::uint8_t *doc_end) noexcept {
  NumberResult r;
  std::uint64_t payload = 0; // read on when the scanner stops early
  detail::ShortStop stop;
  // The grammar walk's order: the inlined scanner, then (out of line) the
  // exponent or the long integer, then the general scanner.
  r.end = detail::parse_number_short(p, r.kind, payload, stop);
  if (r.end == nullptr) [[unlikely]] {
    r.end = detail::resume_short_number(p, stop, r.kind, payload);
    if (r.end == nullptr) {
      return detail::parse_number_general(p);
    }
  }
  r.ok = true;
  r.u64 = payload;
  if (r.kind == NumberKind::Fraction) {
    r.kind = NumberKind::Float64;
    r.f64 = fraction_value(payload);
  }
  return r;
}

} // namespace vornide::decode
