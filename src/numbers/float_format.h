// Shortest round-trip text of binary64 and binary32 values.
//
// The digits are the shortest decimal that reads back as the same value
// (round-to-nearest-even), the nearest such decimal when several have that
// length, and the one with an even last digit on an exact tie: the digits of
// CPython's repr(float). They come from Schubfach (R. Giulietti, "The Schubfach
// way to render doubles", 2020), see float_format.cpp.
//
// The text then takes one of two layouts, decided by E, the power of ten of
// the first digit (10^E <= |value| < 10^(E+1)):
//
//   binary64, -5 <= E <= 15 / binary32, -6 <= E <= 12: fixed notation
//       "123.45", "100.0" (whole numbers keep ".0"), "0.00012"
//   otherwise: scientific notation
//       "1.5e+16", "1e-7", "5e-324": the exponent always has a sign and is
//       never padded; a single digit gets no ".0"
//
// Zero is "0.0" and negative zero "-0.0". Non-finite values have no text here;
// callers write "null" for them before reaching these functions.
#pragma once

#include <cstdint>
#include <type_traits>

namespace vornide::numbers {

// Longest text either writer produces, and the room a caller reserves: a sign,
// "0.0000" and 17 digits, or a sign, 17 digits, a point and "e-308".
inline constexpr int FLOAT_TEXT_MAX = 24;

// Whether the writers below test a value for a short decimal (15 or fewer
// significant digits, which floating-point arithmetic finds in a few
// operations) before running Schubfach. The test settles values written
// with few digits (prices, measurements, most hand-written data) at about
// half of Schubfach's cost, but costs a sixth more on every full-precision
// value it cannot settle, so a hint follows how often it has paid off:
// while the recent values mostly passed it is tried, otherwise only on
// every 256th call, so that a change in the data is noticed (a probe costs
// its mispredicted branches as well; probing every 16th call measured 3 %
// slower on full-precision coordinates). It steers speed only; the text is
// the same either way.
struct FloatHint {
  int score = 0;             // >= 0: test first; kept in [-8, 8]
  std::uint32_t skipped = 0; // calls since the score went negative

  [[nodiscard]] bool wants_short() noexcept { return score >= 0 || (++skipped & 255) == 0; }
  // `tried` values were tested and `hits` of them settled.
  void learn(int tried, int hits) noexcept {
    const int next = score + 2 * hits - tried;
    score = next > 8 ? 8 : (next < -8 ? -8 : next);
  }
};

// Writes the text of a finite v at out and returns one past its last byte.
// out must have FLOAT_TEXT_MAX writable bytes; all of them may be used as
// scratch, so bytes after the returned end are unspecified. Schubfach alone.
[[nodiscard]] char *write_f64(double v, char *out) noexcept;

// The same, with the short-decimal test as `hint` says.
[[nodiscard]] char *write_f64(double v, char *out, FloatHint &hint) noexcept;

namespace detail {
// The batched writers below, with and without the short-decimal test
// compiled in; `hits` counts the values the test settled.
template <bool TRY_SHORT> char *write_f64_quad_as(const double *v, char *out, int &hits) noexcept;
template <bool TRY_SHORT> char *write_f64_pairs_as(const double *v, char *out, int &hits) noexcept;
template <bool TRY_SHORT>
char *write_f64_pair_as(double a, double b, char *out, int &hits) noexcept;

// Runs write(std::bool_constant<TRY_SHORT>, hits) with the form the hint
// asks for, and tells the hint how the `values` tested fared.
template <class Write>
[[nodiscard]] inline char *with_hint(FloatHint &hint, int values, Write write) noexcept {
  int hits = 0;
  if (hint.wants_short()) {
    char *const end = write(std::true_type{}, hits);
    hint.learn(values, hits);
    return end;
  }
  return write(std::false_type{}, hits);
}
} // namespace detail

// write_f64(a), a comma, write_f64(b): "a,b". out must have
// 2 * FLOAT_TEXT_MAX + 1 writable bytes, all of them scratch past the end.
// The same text as two calls of write_f64, faster: both conversions are in
// flight at once (float_format.cpp). The hint picks one of two compiled
// forms per call, so that full-precision data runs code without the test.
[[nodiscard]] inline char *write_f64_pair(double a, double b, char *out, FloatHint &hint) noexcept {
  return detail::with_hint(hint, 2, [&](auto try_short, int &hits) {
    return detail::write_f64_pair_as<decltype(try_short)::value>(a, b, out, hits);
  });
}

// The same for the four finite values v[0..3], comma-separated; out must have
// 4 * FLOAT_TEXT_MAX + 3 writable bytes.
[[nodiscard]] inline char *write_f64_quad(const double *v, char *out, FloatHint &hint) noexcept {
  return detail::with_hint(hint, 4, [&](auto try_short, int &hits) {
    return detail::write_f64_quad_as<decltype(try_short)::value>(v, out, hits);
  });
}

// "v0,v1],[v2,v3": two coordinate pairs. out must have 4 * FLOAT_TEXT_MAX + 5
// writable bytes.
[[nodiscard]] inline char *write_f64_pairs(const double *v, char *out, FloatHint &hint) noexcept {
  return detail::with_hint(hint, 4, [&](auto try_short, int &hits) {
    return detail::write_f64_pairs_as<decltype(try_short)::value>(v, out, hits);
  });
}

// The same for binary32 (at most 17 bytes of text, same 24-byte window).
[[nodiscard]] char *write_f32(float v, char *out) noexcept;

// Infinity or NaN, which have no JSON text: the exponent field is all ones.
// Tested on the bits with the sign cleared, one compare for both.
[[nodiscard]] constexpr bool is_non_finite_f64(std::uint64_t bits) noexcept {
  return (bits & 0x7FFFFFFFFFFFFFFFULL) >= 0x7FF0000000000000ULL;
}
[[nodiscard]] constexpr bool is_non_finite_f32(std::uint32_t bits) noexcept {
  return (bits & 0x7FFFFFFFU) >= 0x7F800000U;
}

namespace detail {

// Exponent approximations for the Schubfach step. Each is exact over the
// range given, which tests/native/check_numbers.py proves value by value
// against exact rational arithmetic.

// floor(log10(2^q)), |q| <= 1200. 315653 / 2^20 ~ log10(2).
[[nodiscard]] constexpr int floor_log10_pow2(int q) noexcept { return (q * 315653) >> 20; }

// floor(log10(3/4 * 2^q)), |q| <= 1200. 131008 / 2^20 ~ -log10(3/4).
[[nodiscard]] constexpr int floor_log10_three_quarters_pow2(int q) noexcept {
  return (q * 315653 - 131008) >> 20;
}

// floor(log2(10^i)), |i| <= 400. 1741647 / 2^19 ~ log2(10).
[[nodiscard]] constexpr int floor_log2_pow10(int i) noexcept { return (i * 1741647) >> 19; }

// Test hook: Schubfach's scaled interval of v = c * 2^q. With k the chosen
// decimal exponent, lower/value/upper are 4 * x * 10^-k for x the lower bound
// of v's rounding interval, v, and the upper bound, each rounded to odd
// (truncated, then bit 0 set if anything was cut off). asymmetric: v is a
// normal power of two, whose lower neighbour is half as far as the upper one.
struct ScaledInterval {
  int k;
  std::uint64_t lower;
  std::uint64_t value;
  std::uint64_t upper;
};

[[nodiscard]] ScaledInterval scaled_interval_f64(std::uint64_t c, int q, bool asymmetric) noexcept;
[[nodiscard]] ScaledInterval scaled_interval_f32(std::uint32_t c, int q, bool asymmetric) noexcept;

} // namespace detail

} // namespace vornide::numbers
