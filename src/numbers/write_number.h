// int and float writers.
#pragma once

#include <Python.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "dumps/encode_context.h"
#include "numbers/float_format.h"
#include "numbers/int_format.h"

namespace vornide::numbers {

// Cold: raises the TypeError for an int outside the accepted range (the
// 53-bit one under OPT_STRICT_INTEGER, else the 64-bit one); returns false.
[[nodiscard]] bool refuse_int(dumps::EncodeContext *ctx) noexcept;

namespace detail {

// An int's digit words as the interpreter's own headers lay them out: a tag
// with the sign in its low bits (2: negative) and the digit count above
// _PyLong_NON_SIZE_BITS, then PyLong_SHIFT-bit digits, least significant
// first. The headers inline them for extensions; reading them here costs a
// few instructions where a conversion call cost about a hundred.
inline constexpr std::uintptr_t LONG_TAG_NEGATIVE = 2;

// The magnitude of an int; false when it needs more than 64 bits.
[[nodiscard]] inline bool int_magnitude(const PyLongObject *v, std::uint64_t &magnitude) noexcept {
  static_assert(PyLong_SHIFT <= 32);
  constexpr std::uintptr_t MAX_DIGITS = (64 + PyLong_SHIFT - 1) / PyLong_SHIFT;
  const std::uintptr_t count = v->long_value.lv_tag >> _PyLong_NON_SIZE_BITS;
  if (count > MAX_DIGITS) {
    return false;
  }
  // At most 64 + PyLong_SHIFT - 1 bits: no digit is lost before the check.
  unsigned __int128 acc = 0;
  for (std::uintptr_t k = count; k-- > 0;) {
    acc = (acc << PyLong_SHIFT) | v->long_value.ob_digit[k];
  }
  if ((acc >> 64) != 0) {
    return false;
  }
  magnitude = static_cast<std::uint64_t>(acc);
  return true;
}

} // namespace detail

// Most ints are "compact" (one internal digit, |v| < 2^30): their value is
// read in line, and it is inside every accepted range.
[[nodiscard]] inline bool is_compact_int(PyObject *obj) noexcept {
  return PyUnstable_Long_IsCompact(reinterpret_cast<const PyLongObject *>(obj));
}

// '-' and the ten digits of 2^30 - 1.
inline constexpr std::size_t COMPACT_INT_TEXT_MAX = 11;

// A compact int (is_compact_int); the caller has reserved
// COMPACT_INT_TEXT_MAX bytes.
inline void write_compact_int_unchecked(dumps::OutputBuffer &out, PyObject *obj) noexcept {
  out.set_end(write_i64(PyUnstable_Long_CompactValue(reinterpret_cast<const PyLongObject *>(obj)),
                        out.cursor()));
}

[[nodiscard]] inline bool write_int(dumps::EncodeContext *ctx, PyObject *obj) noexcept {
  if (is_compact_int(obj)) [[likely]] {
    if (!ctx->out.reserve(COMPACT_INT_TEXT_MAX)) {
      return false;
    }
    write_compact_int_unchecked(ctx->out, obj);
    return true;
  }
  const auto *as_long = reinterpret_cast<const PyLongObject *>(obj);
  std::uint64_t magnitude = 0;
  if (!detail::int_magnitude(as_long, magnitude)) [[unlikely]] {
    return refuse_int(ctx);
  }
  const bool negative =
      (as_long->long_value.lv_tag & _PyLong_SIGN_MASK) == detail::LONG_TAG_NEGATIVE;
  // Accepted: [-(2^53 - 1), 2^53 - 1] under OPT_STRICT_INTEGER, else
  // [-2^63, 2^64 - 1].
  constexpr std::uint64_t MAX53 = (std::uint64_t{1} << 53) - 1;
  const std::uint64_t limit = ctx->has(dumps::OPT_STRICT_INTEGER) ? MAX53
                              : negative                          ? std::uint64_t{1} << 63
                                                                  : ~std::uint64_t{0};
  if (magnitude > limit) [[unlikely]] {
    return refuse_int(ctx);
  }
  // '-' and 19 digits, or 20 digits.
  if (!ctx->out.reserve(20)) {
    return false;
  }
  char *out = ctx->out.cursor();
  *out = '-';
  out += negative ? 1 : 0;
  ctx->out.set_end(write_u64(magnitude, out));
  return true;
}

// Non-finite values have no JSON form and are written as null. The caller
// has reserved FLOAT_TEXT_MAX bytes.
inline void write_float_unchecked(dumps::OutputBuffer &out, double x) noexcept {
  if (is_non_finite_f64(std::bit_cast<std::uint64_t>(x))) [[unlikely]] {
    out.put_literal_unchecked("null");
    return;
  }
  out.set_end(write_f64(x, out.cursor(), out.float_hint));
}

// write_float_unchecked of a, a comma, of b. The caller has reserved
// 2 * FLOAT_TEXT_MAX + 1 bytes.
inline void write_float_pair_unchecked(dumps::OutputBuffer &out, double a, double b) noexcept {
  if (is_non_finite_f64(std::bit_cast<std::uint64_t>(a)) ||
      is_non_finite_f64(std::bit_cast<std::uint64_t>(b))) [[unlikely]] {
    write_float_unchecked(out, a);
    out.put_unchecked(',');
    write_float_unchecked(out, b);
    return;
  }
  out.set_end(write_f64_pair(a, b, out.cursor(), out.float_hint));
}

// Four floats v[0..3] as "v0,v1" `middle` "v2,v3", middle being "," (a run
// in an array) or "],[" (two coordinate pairs): the batched writers unless
// one of them has no JSON text. The caller has reserved 4 * FLOAT_TEXT_MAX
// + 5 bytes.
template <std::size_t N>
inline void write_four_floats_unchecked(dumps::OutputBuffer &out, const double (&v)[4],
                                        const char (&middle)[N]) noexcept {
  if ((is_non_finite_f64(std::bit_cast<std::uint64_t>(v[0])) |
       is_non_finite_f64(std::bit_cast<std::uint64_t>(v[1])) |
       is_non_finite_f64(std::bit_cast<std::uint64_t>(v[2])) |
       is_non_finite_f64(std::bit_cast<std::uint64_t>(v[3]))) != 0) [[unlikely]] {
    write_float_unchecked(out, v[0]);
    out.put_unchecked(',');
    write_float_unchecked(out, v[1]);
    out.put_literal_unchecked(middle);
    write_float_unchecked(out, v[2]);
    out.put_unchecked(',');
    write_float_unchecked(out, v[3]);
    return;
  }
  if constexpr (N == 2) {
    out.set_end(write_f64_quad(v, out.cursor(), out.float_hint));
  } else {
    out.set_end(write_f64_pairs(v, out.cursor(), out.float_hint));
  }
}

// write_float_unchecked of four floats (exact PyFloat objects), each but
// the first after a comma. The caller has reserved 4 * FLOAT_TEXT_MAX + 3
// bytes.
inline void write_float_quad_unchecked(dumps::OutputBuffer &out, PyObject *const *items) noexcept {
  const double v[4] = {PyFloat_AS_DOUBLE(items[0]), PyFloat_AS_DOUBLE(items[1]),
                       PyFloat_AS_DOUBLE(items[2]), PyFloat_AS_DOUBLE(items[3])};
  write_four_floats_unchecked(out, v, ",");
}

// "a,b],[c,d" for the floats a, b (first[0..1]) and c, d (second[0..1]),
// exact PyFloat objects. The caller has reserved 4 * FLOAT_TEXT_MAX + 5 bytes.
inline void write_float_pairs_unchecked(dumps::OutputBuffer &out, PyObject *const *first,
                                        PyObject *const *second) noexcept {
  const double v[4] = {PyFloat_AS_DOUBLE(first[0]), PyFloat_AS_DOUBLE(first[1]),
                       PyFloat_AS_DOUBLE(second[0]), PyFloat_AS_DOUBLE(second[1])};
  write_four_floats_unchecked(out, v, "],[");
}

[[nodiscard]] inline bool write_float(dumps::EncodeContext *ctx, double x) noexcept {
  if (!ctx->out.reserve(FLOAT_TEXT_MAX)) {
    return false;
  }
  write_float_unchecked(ctx->out, x);
  return true;
}

} // namespace vornide::numbers
