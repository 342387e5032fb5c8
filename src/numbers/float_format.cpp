// Shortest round-trip float text: Schubfach digits, then the layout.
//
// Digits (R. Giulietti, "The Schubfach way to render doubles", 2020).
// A finite v > 0 is c * 2^q. Every real in its rounding interval R reads back
// as v; R's bounds lie half a gap from v on each side (a quarter below for a
// normal power of two, whose lower neighbour is closer) and belong to R when c
// is even. Pick k so that the width of R scaled by 10^-k lies in [1, 10):
// k = floor(log10(2^q)), or floor(log10(3/4 * 2^q)) in the asymmetric case.
// Then, in units of 10^k:
//   - R holds at most one multiple of 10. If it holds one, that is a decimal
//     with fewer significant digits than every other candidate, so it is the
//     answer (after dropping its trailing zeros).
//   - Otherwise R holds s = floor(v * 10^-k) or s + 1 or both (it is at least
//     one unit wide); nothing in R is shorter, and when both qualify the
//     nearer one wins, an exact tie going to the even one.
// (The paper proves that nothing outside these candidates can be shorter or
// nearer; for the smallest subnormals, where R also holds one-digit decimals,
// the multiple of 10 is still the nearest of them, as the tests confirm.)
//
// The comparisons need 4 * x * 10^-k for x = the lower bound, v and the upper
// bound, only up to "which side of a multiple of 4 is it on, or is it on it".
// Rounding to odd (truncate, set bit 0 when anything was cut off) keeps
// exactly that. Schubfach's result is that one 64 x 128-bit product with a
// slightly over-estimated 10^-k (pow10_table.h) gives that rounding exactly
// for every binary64; binary32 needs only 64 bits of 10^-k.
//
// Layout: see float_format.h. Digits go straight to their final place in the
// caller's 24-byte window; a few fixed-size stores spill into the scratch part
// of the window past the text, never beyond it.
#include "numbers/float_format.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "numbers/int_format.h"
#include "numbers/pow10_table.h"

namespace vornide::numbers {

namespace {

using detail::floor_log10_pow2;
using detail::floor_log10_three_quarters_pow2;
using detail::floor_log2_pow10;

// The exponent formulas must agree with the generator's exact values at the
// ends of the table; the tests check every value in between.
static_assert(-floor_log10_pow2(-1074) == detail::POW10_MAX_EXP);
static_assert(-floor_log10_pow2(971) == detail::POW10_MIN_EXP);

struct U128 {
  std::uint64_t hi;
  std::uint64_t lo;
};

inline U128 multiply_64x64(std::uint64_t a, std::uint64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return {static_cast<std::uint64_t>(p >> 64), static_cast<std::uint64_t>(p)};
#else
  // Schoolbook on 32-bit halves; no partial sum overflows 64 bits.
  const std::uint64_t a_lo = a & 0xFFFFFFFF;
  const std::uint64_t a_hi = a >> 32;
  const std::uint64_t b_lo = b & 0xFFFFFFFF;
  const std::uint64_t b_hi = b >> 32;
  const std::uint64_t ll = a_lo * b_lo;
  const std::uint64_t lh = a_lo * b_hi;
  const std::uint64_t hl = a_hi * b_lo;
  const std::uint64_t hh = a_hi * b_hi;
  const std::uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFF) + (hl & 0xFFFFFFFF);
  return {hh + (lh >> 32) + (hl >> 32) + (mid >> 32), (mid << 32) | (ll & 0xFFFFFFFF)};
#endif
}

// ---------------------------------------------------------------------------
// Scaled interval

// floor(g * cp / 2^128), rounded to odd; z_hi is the integer part and z_lo the
// top 64 bits of the fraction. g exceeds the exact scaled power by less than
// one unit, which adds less than cp / 2^128 < 2^-68 to the quotient, and the
// low word of g.lo * cp is dropped. When the exact quotient is an integer,
// neither moves z_hi and z_lo stays 0. When it is not, Schubfach's analysis
// shows it is never that close to an integer (the paper proves it with a
// 126-bit g; this one has 128 bits), so z_hi is its floor and z_lo is nonzero.
// tests/native/check_numbers.py compares samples with exact arithmetic.
inline std::uint64_t round_to_odd_128(const detail::Pow10Significand &g,
                                      std::uint64_t cp) noexcept {
  const U128 x = multiply_64x64(g.lo, cp);
  const U128 y = multiply_64x64(g.hi, cp);
  const std::uint64_t z_lo = y.lo + x.hi;
  const std::uint64_t z_hi = y.hi + (z_lo < x.hi);
  return z_hi | static_cast<std::uint64_t>(z_lo != 0);
}

// The binary32 version: g has 64 bits and cp carries 32 extra bits, so the
// high word of g * cp is the integer part above 32 fraction bits. The error of
// g adds less than 2^-34; numbers_check --prove-f32 (tests/native) checks
// against exact arithmetic that the result is right for every binary32.
inline std::uint32_t round_to_odd_64(std::uint64_t g, std::uint64_t cp) noexcept {
  const std::uint64_t z = multiply_64x64(g, cp).hi;
  return static_cast<std::uint32_t>(z >> 32) | static_cast<std::uint32_t>((z & 0xFFFFFFFF) != 0);
}

inline int scale_exponent(int q, bool asymmetric) noexcept {
  return asymmetric ? floor_log10_three_quarters_pow2(q) : floor_log10_pow2(q);
}

// With e = floor(log2(10^-k)), the table holds 10^-k * 2^(127 - e); shifting
// 4c left by h = q + e + 1 (1..4 over both formats) lines the product up so
// that its top 64 bits are the integer part of 4 * c * 2^q * 10^-k.
inline detail::ScaledInterval scale_f64(std::uint64_t c, int q, bool asymmetric) noexcept {
  const int k = scale_exponent(q, asymmetric);
  const int h = q + floor_log2_pow10(-k) + 1;
  const detail::Pow10Significand &g = detail::POW10_SIGNIFICANDS[-k - detail::POW10_MIN_EXP];
  const std::uint64_t cb = c << 2;
  // Lower bound: 4c - 2 (half a gap), or 4c - 1 (a quarter) below a power of two.
  const std::uint64_t cb_lower = cb - 2 + static_cast<std::uint64_t>(asymmetric);
  return {k, round_to_odd_128(g, cb_lower << h), round_to_odd_128(g, cb << h),
          round_to_odd_128(g, (cb + 2) << h)};
}

inline detail::ScaledInterval scale_f32(std::uint32_t c, int q, bool asymmetric) noexcept {
  const int k = scale_exponent(q, asymmetric);
  const int h = q + floor_log2_pow10(-k) + 1 + 32;
  // The high word of the 128-bit row, plus one, is floor(10^-k * 2^(63 - e)) + 1
  // (tools/gen_pow10_table.py --check proves it for the binary32 rows).
  const std::uint64_t g = detail::POW10_SIGNIFICANDS[-k - detail::POW10_MIN_EXP].hi + 1;
  const std::uint64_t cb = std::uint64_t{c} << 2;
  const std::uint64_t cb_lower = cb - 2 + static_cast<std::uint64_t>(asymmetric);
  return {k, round_to_odd_64(g, cb_lower << h), round_to_odd_64(g, cb << h),
          round_to_odd_64(g, (cb + 2) << h)};
}

// ---------------------------------------------------------------------------
// Trailing zeros

// Multiplicative inverse of an odd a modulo 2^N (N = bit width of UInt).
// Newton's step x <- x * (2 - a * x) doubles the number of correct low bits,
// and x = a is already right modulo 8.
template <typename UInt> constexpr UInt inverse_of_odd(UInt a) noexcept {
  UInt x = a;
  for (int i = 0; i < 6; ++i) {
    x = static_cast<UInt>(x * static_cast<UInt>(2 - a * x));
  }
  return x;
}

template <typename UInt> constexpr UInt power_of(UInt base, int exp) noexcept {
  UInt r = 1;
  for (int i = 0; i < exp; ++i) {
    r = static_cast<UInt>(r * base);
  }
  return r;
}

// If 10^J divides m, replaces m by m / 10^J and returns true.
//
// Multiplying by the inverse of 5^J is a bijection of N-bit words that takes
// 10^J * d to 2^J * d; rotating right by J then gives d. So the multiples of
// 10^J below 2^N land exactly on [0, (2^N - 1) / 10^J] and every other word
// lands above it: one multiply, rotate and compare decide divisibility and
// produce the quotient (T. Granlund and P. Montgomery, "Division by invariant
// integers using multiplication", 1994, section 9).
template <typename UInt, int J> inline bool divide_if_multiple_of_pow10(UInt &m) noexcept {
  constexpr UInt INVERSE = inverse_of_odd<UInt>(power_of<UInt>(5, J));
  static_assert(static_cast<UInt>(INVERSE * power_of<UInt>(5, J)) == 1);
  constexpr UInt LIMIT = static_cast<UInt>(~UInt{0}) / power_of<UInt>(10, J);
  const UInt r = std::rotr(static_cast<UInt>(m * INVERSE), J);
  if (r > LIMIT) {
    return false;
  }
  m = r;
  return true;
}

template <typename UInt, int J> inline bool is_multiple_of_pow10(UInt m) noexcept {
  return divide_if_multiple_of_pow10<UInt, J>(m);
}

// Strips the trailing zeros of m > 0 and returns how many there were. m must
// have at most 15 of them for 64-bit words (m < 10^16), 7 for 32-bit ones.
// (Selecting with masks instead of branches measured slower.)
template <typename UInt> inline int remove_trailing_zeros(UInt &m) noexcept {
  // Most full-precision results end in a nonzero digit: settle those with one
  // test, then strip the rest of a zero run by halving steps. For 64-bit
  // words the tests for 10 and 10^8 both start from m, side by side, so that
  // a long run (short decimals: 9 to 15 zeros) waits for one step less.
  int zeros = 1;
  if constexpr (sizeof(UInt) == 8) {
    UInt by10 = m;
    UInt by10_8 = m;
    const bool ten = divide_if_multiple_of_pow10<UInt, 1>(by10);
    const bool ten_8 = divide_if_multiple_of_pow10<UInt, 8>(by10_8);
    if (!ten) {
      return 0;
    }
    // At most 7 zeros are left either way: 4 + 2 + 1 below.
    m = ten_8 ? by10_8 : by10;
    zeros = ten_8 ? 8 : 1;
  } else {
    if (!divide_if_multiple_of_pow10<UInt, 1>(m)) {
      return 0;
    }
  }
  if (divide_if_multiple_of_pow10<UInt, 4>(m)) {
    zeros += 4;
  }
  if (divide_if_multiple_of_pow10<UInt, 2>(m)) {
    zeros += 2;
  }
  if (divide_if_multiple_of_pow10<UInt, 1>(m)) {
    zeros += 1;
  }
  return zeros;
}

// ---------------------------------------------------------------------------
// Digit selection

template <typename UInt> struct Decimal {
  UInt digits;  // no trailing zeros once choose_digits has removed them
  int exponent; // value = digits * 10^exponent
};

// The Schubfach choice from the scaled interval (lower, value, upper) at
// exponent k, trailing zeros and all. open is 1 when R's bounds are excluded
// (c odd), else 0; adding it to the left side of "<=" turns the test into "<".
template <typename UInt>
inline Decimal<UInt> select_digits(UInt lower, UInt value, UInt upper, int k, UInt open) noexcept {
  const UInt s = value >> 2; // floor(v * 10^-k)
  const UInt s10 = s / 10;
  const UInt below10 = static_cast<UInt>(s10 * 40); // 4 * (the multiple of 10 at or below s)
  const UInt above10 = static_cast<UInt>(below10 + 40);
  const bool below10_in = lower + open <= below10;
  const bool above10_in = above10 + open <= upper;
  // If exactly one multiple of 10 next to v is in R, it is the answer, at
  // exponent k + 1 with its trailing zeros dropped. Otherwise neither is in R
  // (both cannot be: R is narrower than 10 units), so the answer has the
  // length of s or s + 1, and at least one of the two is in R (R is at least
  // one unit wide). Take s when it is in R and either s + 1 is not or s is
  // the nearer; 4v is odd unless exact, so equality with the midpoint 4s + 2
  // means an exact tie, which goes to even.
  //
  // Both answers are computed and one is selected without branches: in
  // full-precision data the two cases alternate at random (16 and 17 digits).
  // The trailing-zero removal is harmless on the s / s + 1 answer: neither
  // ends in 0 there, since a multiple of 10 in R would have been taken.
  const UInt t = static_cast<UInt>(s + 1);
  const bool s_in = lower + open <= static_cast<UInt>(s << 2);
  const bool t_in = static_cast<UInt>((t << 2) + open) <= upper;
  const UInt midpoint = static_cast<UInt>((s << 2) + 2);
  // Bitwise & and | rather than && and ||: the compiler would otherwise
  // branch on the tie tests, whose outcome is a coin toss.
  const unsigned s_nearer = static_cast<unsigned>(value < midpoint) |
                            (static_cast<unsigned>(value == midpoint) &
                             static_cast<unsigned>((s & 1) == 0));
  const unsigned take_s =
      static_cast<unsigned>(s_in) & (static_cast<unsigned>(!t_in) | s_nearer);
  const bool ten_in = below10_in != above10_in;
  const UInt short_digits = static_cast<UInt>(s10 + static_cast<UInt>(above10_in));
  const UInt long_digits = static_cast<UInt>(s + static_cast<UInt>(take_s ^ 1));
  // A mask, not ?:, which the compiler would turn back into a branch.
  const auto pick_short = static_cast<UInt>(UInt{0} - static_cast<UInt>(ten_in));
  return {static_cast<UInt>(long_digits ^ ((long_digits ^ short_digits) & pick_short)),
          k + static_cast<int>(ten_in)};
}

// select_digits with the trailing zeros removed.
template <typename UInt>
inline Decimal<UInt> choose_digits(UInt lower, UInt value, UInt upper, int k, UInt open) noexcept {
  Decimal<UInt> d = select_digits(lower, value, upper, k, open);
  d.exponent += remove_trailing_zeros(d.digits);
  return d;
}

// ---------------------------------------------------------------------------
// Layout

// Writes the n digits of m (1 <= n <= 17, m < 10^n) at dst. Stores whole
// words, so the bytes dst[n .. max(n, 8)) are scratch afterwards.
//
// A word from eight_digits_swar holds leading zeros in its low bytes; a right
// shift by whole bytes drops them. Lengths 9 to 17 take one path without
// branches (16 and 17 alternate at random in full-precision data): the first
// of 17 digits goes to dst[0] and is overwritten by the next word when there
// are only 16 or fewer.
inline void write_digits(std::uint64_t m, int n, char *dst) noexcept {
  if (n <= 8) {
    detail::store_digit_word(dst, detail::eight_digits_swar(static_cast<std::uint32_t>(m)) >>
                                      (64 - 8 * n));
    return;
  }
  const std::uint64_t hi = m / 100000000; // digits 1 .. n - 8
  const auto lo = static_cast<std::uint32_t>(m - hi * 100000000);
  const auto first = static_cast<std::uint32_t>(hi / 100000000); // 0 unless n = 17
  const auto middle = static_cast<std::uint32_t>(hi - first * 100000000ULL);
  const int skip = n >= 16 ? 0 : 16 - n; // leading zero bytes in middle's word
  const detail::DigitWords words = detail::sixteen_digits(middle, lo);
  dst[0] = static_cast<char>('0' + first);
  detail::store_digit_word(dst + (n - 16 > 0 ? 1 : 0), words.first >> (8 * skip));
  detail::store_digit_word(dst + n - 8, words.second);
}

// Writes "ddd.ddd": the n digits of m (2 <= n <= 8) with a point after the
// first point_at of them (1 <= point_at < n), all in one word. Returns the
// end. Stores 9 bytes.
//
// In the byte string s (the digits, first in the low byte), everything from
// point_at up moves one byte higher and '.' fills the gap:
// (s & low) | '.' << 8 point_at | (s & ~low) << 8. The byte pushed out of the
// word (the eighth digit, when there are eight) is stored after it.
inline char *write_short_with_point(std::uint64_t m, int n, int point_at, char *out) noexcept {
  const std::uint64_t s =
      detail::eight_digits_swar(static_cast<std::uint32_t>(m)) >> (64 - 8 * n);
  const std::uint64_t low = (std::uint64_t{1} << (8 * point_at)) - 1;
  const std::uint64_t dot = std::uint64_t{'.'} << (8 * point_at);
  detail::store_digit_word(out, (s & low) | dot | ((s & ~low) << 8));
  out[8] = static_cast<char>(s >> 56);
  return out + n + 1;
}

// Moves p[0 .. len) to p[1 .. len + 1), 1 <= len <= 16, touching no other byte.
// All loads happen before the stores, so the overlap is harmless.
inline void shift_right_by_one(char *p, int len) noexcept {
  const auto n = static_cast<std::size_t>(len);
  if (n >= 8) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    std::memcpy(p + 1, &head, 8);
    std::memcpy(p + n - 7, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    std::memcpy(p + 1, &head, 4);
    std::memcpy(p + n - 3, &tail, 4);
  } else if (n >= 2) {
    std::uint16_t head;
    std::uint16_t tail;
    std::memcpy(&head, p, 2);
    std::memcpy(&tail, p + n - 2, 2);
    std::memcpy(p + 1, &head, 2);
    std::memcpy(p + n - 1, &tail, 2);
  } else {
    p[1] = p[0];
  }
}

// "e+16", "e-7", "e+308": sign always, no padding. |e| <= 324. Always stores
// five bytes; those past the returned end are scratch. The three digits of |e|
// are built in one word and the leading zeros shifted out, not branched over.
inline char *write_exponent(int e, char *p) noexcept {
  std::memcpy(p, e < 0 ? "e-" : "e+", 2);
  const auto a = static_cast<std::uint32_t>(e < 0 ? -e : e);
  const std::uint32_t h = a / 100;
  const std::uint32_t r = a - h * 100;
  const std::uint32_t t = r / 10;
  // bytes: hundreds, tens, ones (ASCII), low byte first
  const std::uint32_t digits = 0x303030u + h + (t << 8) + ((r - t * 10) << 16);
  const int length = 1 + static_cast<int>(a >= 10) + static_cast<int>(a >= 100);
  const std::uint32_t shown = digits >> (8 * (3 - length));
  p[2] = static_cast<char>(shown);
  p[3] = static_cast<char>(shown >> 8);
  p[4] = static_cast<char>(shown >> 16);
  return p + 2 + length;
}

// Writes digits * 10^exponent (digits > 0, no trailing zeros, n = 1..17 of
// them) in the layout of a format whose fixed notation covers first-digit
// powers FIXED_MIN..FIXED_MAX. Returns the end of the text.
//
// Window use, with out after any sign (23 bytes left): the longest texts end at
// out + 23 (scientific: 17 digits, point, "e-308"; fixed: "0.0000" + 17
// digits), and every spill of a word store stays below that.
template <int FIXED_MIN, int FIXED_MAX>
inline char *write_layout(std::uint64_t digits, int exponent, int n, char *out) noexcept {
  // The "0.000000" prefix store covers up to six zeros after the point, and a
  // whole number's digits are computed as one integer below 10^16.
  static_assert(FIXED_MIN >= -7 && FIXED_MAX <= 15);
  const int e = exponent + n - 1; // power of ten of the first digit
  if (e >= FIXED_MIN && e <= FIXED_MAX) [[likely]] {
    if (e < 0) {
      // "0." then -e - 1 zeros then the digits: 0.00012
      std::memcpy(out, "0.000000", 8);
      char *first = out + 1 - e;
      write_digits(digits, n, first);
      return first + n;
    }
    if (n <= e + 1) {
      // Whole number: pad with zeros up to the point, keep ".0": 1200.0
      write_digits(digits * POW10_U64[e + 1 - n], e + 1, out);
      std::memcpy(out + e + 1, ".0", 2);
      return out + e + 3;
    }
    // Point inside the digits: 12.5. Up to eight digits fit one word, and
    // the point goes in on the word. Longer ones are written whole, then
    // their fraction moves one byte up: one path for 9 to 17 digits, since
    // in full-precision data 16 and 17 alternate at random (a branch on the
    // length mispredicted on about a fifth of canada.json's values and on
    // half of evenly spread ones; this path is no slower than the two-word
    // point insertion it replaces even where the length never changes).
    if (n <= 8) {
      return write_short_with_point(digits, n, e + 1, out);
    }
    write_digits(digits, n, out);
    shift_right_by_one(out + e + 1, n - e - 1);
    out[e + 1] = '.';
    return out + n + 1;
  }
  // Scientific: d.ddde+XX. The digits go one byte right, the first one moves
  // back in front of the point. A single digit has no point: the exponent
  // overwrites it.
  write_digits(digits, n, out + 1);
  out[0] = out[1];
  out[1] = '.';
  return write_exponent(e, out + n + 1 - static_cast<int>(n == 1));
}

// write_digits for 9 <= n <= 17 digits of m whose last eight hold fewer
// than eight trailing zeros, kept in the text; returns how many trailing
// zeros there are. They are counted on the last digit word, already in a
// register: XOR with '0' in every byte leaves a zero byte for each '0'
// digit, and the last digits are the word's high bytes, so a leading-zero
// count gives them. (The conversion repeats write_digits' long path: sharing
// it through a helper that returns the last word changed what the compiler
// inlines here and made canada.json's dumps 4-7 % slower.)
inline int write_digits_with_zeros(std::uint64_t m, int n, char *dst) noexcept {
  const std::uint64_t hi = m / 100000000;
  const auto lo = static_cast<std::uint32_t>(m - hi * 100000000);
  const auto first = static_cast<std::uint32_t>(hi / 100000000); // 0 unless n = 17
  const auto middle = static_cast<std::uint32_t>(hi - first * 100000000ULL);
  const int skip = n >= 16 ? 0 : 16 - n; // leading zero bytes in middle's word
  const detail::DigitWords words = detail::sixteen_digits(middle, lo);
  const std::uint64_t lo_word = words.second;
  dst[0] = static_cast<char>('0' + first);
  detail::store_digit_word(dst + (n > 16 ? 1 : 0), words.first >> (8 * skip));
  detail::store_digit_word(dst + n - 8, lo_word);
  constexpr std::uint64_t ZERO_DIGITS = 0x3030303030303030ULL;
  return std::countl_zero(lo_word ^ ZERO_DIGITS) >> 3;
}

constexpr std::uint64_t F64_FRACTION_MASK = (std::uint64_t{1} << 52) - 1;
constexpr std::uint64_t F64_HIDDEN_BIT = std::uint64_t{1} << 52;
constexpr int F64_EXPONENT_BIAS = 1075; // biased exponent minus this is q for c * 2^q
constexpr int F64_Q_MIN = 1 - F64_EXPONENT_BIAS;

constexpr std::uint32_t F32_FRACTION_MASK = (std::uint32_t{1} << 23) - 1;
constexpr std::uint32_t F32_HIDDEN_BIT = std::uint32_t{1} << 23;
constexpr int F32_EXPONENT_BIAS = 150;
constexpr int F32_Q_MIN = 1 - F32_EXPONENT_BIAS;

} // namespace

namespace detail {

ScaledInterval scaled_interval_f64(std::uint64_t c, int q, bool asymmetric) noexcept {
  return scale_f64(c, q, asymmetric);
}

ScaledInterval scaled_interval_f32(std::uint32_t c, int q, bool asymmetric) noexcept {
  return scale_f32(c, q, asymmetric);
}

} // namespace detail

namespace {

// A finite binary64 value reduced to what its text needs, before any byte
// is written: splitting the conversion from the layout lets a caller hold
// several values in flight (write_f64_pair), whose multiply chains then
// overlap instead of waiting on each other.
struct F64Digits {
  std::uint64_t digits; // kind normal: may still end in zeros
  int exponent;         // value = digits * 10^exponent
  int length;           // decimal digits in `digits`
  int kind;             // F64_NORMAL, F64_EXACT (zeros already removed) or F64_ZERO
  bool negative;
};

constexpr int F64_NORMAL = 0;
constexpr int F64_EXACT = 1;
constexpr int F64_ZERO = 2;

// The digits of a normal value that some decimal of at most 15 significant
// digits reads back as, found with floating-point arithmetic; length 0 when
// there is none (or the value is outside the range this handles).
//
// Let F = floor(log10(v)) and 2^e <= v < 2^(e + 1). Since 2^e <= v <
// 10^(F + 1), an ulp of v is below 10^(F + 1) * 2^-52, under a quarter of
// 10^(F - 14), the gap between decimals of 15 significant digits at that
// power. So the rounding interval of v holds at most one decimal of 15 or
// fewer digits (a shorter one is among them, with zeros appended; one
// below 10^F, of finer spacing, would put 10^F itself in the interval,
// and that is the shortest of all), and when there is one it is the
// shortest text. Round v * 10^(14 - F) to an integer d; if d * 10^(F - 14),
// computed from exact operands with one correctly rounded IEEE operation,
// is v again, d is that decimal. An error in computing d can only make the
// test fail, never pass wrongly.
[[gnu::always_inline]] inline F64Digits short_decimal(std::uint64_t bits, int biased) noexcept {
  // F is `estimate` or one more; p = 14 - estimate scales v to 15 or 16
  // digits, and p - 1 must still be a power of ten a double holds exactly.
  const int estimate = floor_log10_pow2(biased - 1023);
  const int p = 14 - estimate;
  if (p > 22 || p < -21) {
    return {0, 0, 0, F64_NORMAL, false};
  }
  const double a = std::bit_cast<double>(bits & ~(std::uint64_t{1} << 63));
  const double scaled = p >= 0 ? a * POW10_EXACT_DOUBLE[p] : a / POW10_EXACT_DOUBLE[-p];
  // Rounded half up by truncation (scaled < 10^16): which way a half goes
  // does not matter, the test below decides.
  const auto wide = static_cast<std::uint64_t>(static_cast<std::int64_t>(scaled + 0.5));
  const bool sixteen = wide >= POW10_U64[15];
  const auto narrow = static_cast<std::uint64_t>(static_cast<std::int64_t>(scaled * 0.1 + 0.5));
  const std::uint64_t d = sixteen ? narrow : wide;
  const int scale = p - static_cast<int>(sixteen);
  const auto dd = static_cast<double>(d);
  const double back = scale >= 0 ? dd / POW10_EXACT_DOUBLE[scale] : dd * POW10_EXACT_DOUBLE[-scale];
  if (back != a || d >= POW10_U64[15] || d < POW10_U64[14]) {
    return {0, 0, 0, F64_NORMAL, false};
  }
  return {d, -scale, 15, F64_NORMAL, (bits >> 63) != 0};
}

// `try_short`: test for a short decimal before Schubfach (short_decimal);
// `hits` counts the values it settled.
[[gnu::always_inline]] inline F64Digits f64_digits(double v, bool try_short, int &hits) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const bool negative = (bits >> 63) != 0;
  const std::uint64_t fraction = bits & F64_FRACTION_MASK;
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t c = fraction;
  int q = F64_Q_MIN;
  if (biased != 0) [[likely]] {
    c = fraction | F64_HIDDEN_BIT;
    q = biased - F64_EXPONENT_BIAS;
    // Integers below 2^53: the gap to the neighbours is at most 1, so no
    // other decimal within half of it is shorter; the digits are the integer's.
    if (q <= 0 && q >= -52) {
      const std::uint64_t m = c >> -q;
      if ((m << -q) == c) {
        std::uint64_t digits = m;
        const int zeros = remove_trailing_zeros(digits);
        return {digits, zeros, detail::decimal_length(digits), F64_EXACT, negative};
      }
    }
    if (try_short) {
      if (const F64Digits shortcut = short_decimal(bits, biased); shortcut.length != 0) {
        ++hits;
        return shortcut;
      }
    }
  } else if (fraction == 0) {
    return {0, 0, 0, F64_ZERO, negative};
  }
  const bool asymmetric = fraction == 0 && biased > 1;
  const detail::ScaledInterval r = scale_f64(c, q, asymmetric);
  const Decimal<std::uint64_t> d =
      select_digits<std::uint64_t>(r.lower, r.value, r.upper, r.k, c & 1);
  // For a normal value, s = floor(v * 10^-k) lies in [c, 10c) (in
  // [4c/3, 40c/3) when asymmetric), with 2^52 <= c < 2^53: 16 or 17 digits.
  // The digits chosen are s or s + 1, or s / 10 rounded either way, so in
  // [10^14, 10^17): two compares with constants give their length, beside
  // the trailing-zero removal rather than after it. Subnormals (c < 2^52)
  // can be shorter and are counted.
  const int length = biased != 0 ? 15 + static_cast<int>(d.digits >= POW10_U64[15]) +
                                       static_cast<int>(d.digits >= POW10_U64[16])
                                 : detail::decimal_length(d.digits);
  return {d.digits, d.exponent, length, F64_NORMAL, negative};
}

// Inlined into each writer even where that repeats it four times: called, it
// took its input through memory and measured 2-5 % slower on float arrays.
[[gnu::always_inline]] inline char *write_f64_digits(const F64Digits &d, char *out) noexcept {
  *out = '-';
  out += d.negative ? 1 : 0; // keep the sign byte only when negative
  if (d.kind != F64_NORMAL) [[unlikely]] {
    if (d.kind == F64_ZERO) {
      std::memcpy(out, "0.0", 3);
      return out + 3;
    }
    return write_layout<-5, 15>(d.digits, d.exponent, d.length, out);
  }
  std::uint64_t digits = d.digits;
  const int length = d.length;
  const int e = d.exponent + length - 1; // power of ten of the first digit
  // A normal value (subnormals are below 10^-307) below 1 whose digits have
  // fewer than eight trailing zeros, as measurements with 9 to 17 digits
  // do: "0." then -e - 1 zeros then the digits, 0.00012. Where the digits
  // land depends on e alone, so they are written with their trailing zeros,
  // which then only decide where the text ends. That spares the chain of
  // divisibility tests below, whose outcome for such values depends on
  // whether they scaled to 16 or 17 digits and was mispredicted on about
  // every other one. Shorter decimals keep that chain: it predicts well for
  // them, and their digits then fit one word. (Elsewhere the zeros decide
  // the layout, and are divided off first.)
  if (e < 0 && e >= -5 && !is_multiple_of_pow10<std::uint64_t, 8>(digits)) {
    std::memcpy(out, "0.000000", 8);
    char *first = out + 1 - e;
    return first + length - write_digits_with_zeros(digits, length, first);
  }
  const int zeros = remove_trailing_zeros(digits);
  return write_layout<-5, 15>(digits, d.exponent + zeros, length - zeros, out);
}

} // namespace

char *write_f64(double v, char *out) noexcept {
  int hits = 0;
  return write_f64_digits(f64_digits(v, false, hits), out);
}

char *write_f64(double v, char *out, FloatHint &hint) noexcept {
  const bool try_short = hint.wants_short();
  int hits = 0;
  out = write_f64_digits(f64_digits(v, try_short, hits), out);
  hint.learn(try_short ? 1 : 0, hits);
  return out;
}

namespace {

// The batched writers, with and without the short-decimal test compiled in:
// each caller picks one per call from the hint, so that the values of
// full-precision data run the code they ran before the test existed.
template <bool TRY_SHORT>
[[gnu::always_inline]] inline char *quad_with(const double *v, char *out, const char *middle,
                                              std::size_t middle_len, int &hits) noexcept {
  const F64Digits d0 = f64_digits(v[0], TRY_SHORT, hits);
  const F64Digits d1 = f64_digits(v[1], TRY_SHORT, hits);
  const F64Digits d2 = f64_digits(v[2], TRY_SHORT, hits);
  const F64Digits d3 = f64_digits(v[3], TRY_SHORT, hits);
  out = write_f64_digits(d0, out);
  *out++ = ',';
  out = write_f64_digits(d1, out);
  std::memcpy(out, middle, middle_len);
  out = write_f64_digits(d2, out + middle_len);
  *out++ = ',';
  return write_f64_digits(d3, out);
}

} // namespace

namespace detail {

template <bool TRY_SHORT> char *write_f64_quad_as(const double *v, char *out, int &hits) noexcept {
  return quad_with<TRY_SHORT>(v, out, ",", 1, hits);
}

template <bool TRY_SHORT> char *write_f64_pairs_as(const double *v, char *out, int &hits) noexcept {
  return quad_with<TRY_SHORT>(v, out, "],[", 3, hits);
}

template <bool TRY_SHORT>
char *write_f64_pair_as(double a, double b, char *out, int &hits) noexcept {
  const F64Digits da = f64_digits(a, TRY_SHORT, hits);
  const F64Digits db = f64_digits(b, TRY_SHORT, hits);
  out = write_f64_digits(da, out);
  *out++ = ',';
  return write_f64_digits(db, out);
}

template char *write_f64_quad_as<true>(const double *, char *, int &) noexcept;
template char *write_f64_quad_as<false>(const double *, char *, int &) noexcept;
template char *write_f64_pairs_as<true>(const double *, char *, int &) noexcept;
template char *write_f64_pairs_as<false>(const double *, char *, int &) noexcept;
template char *write_f64_pair_as<true>(double, double, char *, int &) noexcept;
template char *write_f64_pair_as<false>(double, double, char *, int &) noexcept;

} // namespace detail

char *write_f32(float v, char *out) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  *out = '-';
  out += bits >> 31;
  const std::uint32_t fraction = bits & F32_FRACTION_MASK;
  const auto biased = static_cast<int>((bits >> 23) & 0xFF);
  std::uint32_t c = fraction;
  int q = F32_Q_MIN;
  if (biased != 0) [[likely]] {
    c = fraction | F32_HIDDEN_BIT;
    q = biased - F32_EXPONENT_BIAS;
    if (q <= 0 && q >= -23) { // integers below 2^24, as above
      const std::uint32_t m = c >> -q;
      if ((m << -q) == c) {
        std::uint32_t digits = m;
        const int zeros = remove_trailing_zeros(digits);
        return write_layout<-6, 12>(digits, zeros, detail::decimal_length(digits), out);
      }
    }
  } else if (fraction == 0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  const bool asymmetric = fraction == 0 && biased > 1;
  const detail::ScaledInterval r = scale_f32(c, q, asymmetric);
  const Decimal<std::uint32_t> d = choose_digits<std::uint32_t>(
      static_cast<std::uint32_t>(r.lower), static_cast<std::uint32_t>(r.value),
      static_cast<std::uint32_t>(r.upper), r.k, c & 1);
  return write_layout<-6, 12>(d.digits, d.exponent, detail::decimal_length(d.digits), out);
}

} // namespace vornide::numbers
