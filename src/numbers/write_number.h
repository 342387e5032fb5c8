// int and float writers.
#pragma once

#include <Python.h>

#include <bit>
#include <cstdint>

#include "dumps/encode_context.h"
#include "numbers/float_format.h"
#include "numbers/int_format.h"

namespace vornide::numbers {

// Cold: an int outside the signed 64-bit range, exported as its digits
// (released here on every path), or a value outside the 53-bit range under
// OPT_STRICT_INTEGER (`wide` null). Writes 2^63 .. 2^64 - 1; anything else
// is a TypeError.
[[nodiscard]] bool write_int_slow(dumps::EncodeContext *ctx, PyLongExport *wide) noexcept;

[[nodiscard]] inline bool write_int(dumps::EncodeContext *ctx, PyObject *obj) noexcept {
  // Most ints are "compact" (one internal digit, |v| < 2^30): read the value
  // inline, without a call. Such values are inside every accepted range.
  auto *as_long = reinterpret_cast<PyLongObject *>(obj);
  if (PyUnstable_Long_IsCompact(as_long)) [[likely]] {
    if (!ctx->out.reserve(20)) {
      return false;
    }
    ctx->out.set_end(write_i64(PyUnstable_Long_CompactValue(as_long), ctx->out.cursor()));
    return true;
  }
  // One call gives either the value as a signed 64-bit integer or, beyond
  // that range, a view of the digits: the unsigned upper half (ids, hashes)
  // is then read from them instead of through a second, byte-wise conversion.
  PyLongExport exported;
  if (PyLong_Export(obj, &exported) < 0) [[unlikely]] {
    return false;
  }
  if (exported.digits != nullptr) [[unlikely]] {
    return write_int_slow(ctx, &exported);
  }
  const std::int64_t v = exported.value;
  if (ctx->has(dumps::OPT_STRICT_INTEGER)) {
    constexpr std::uint64_t MAX53 = (std::uint64_t{1} << 53) - 1;
    // v in [-(2^53-1), 2^53-1]  <=>  v + (2^53-1) < 2^54-1, unsigned
    if (static_cast<std::uint64_t>(v) + MAX53 >= 2 * MAX53 + 1) [[unlikely]] {
      return write_int_slow(ctx, nullptr);
    }
  }
  if (!ctx->out.reserve(20)) {
    return false;
  }
  ctx->out.set_end(write_i64(v, ctx->out.cursor()));
  return true;
}

// Non-finite values have no JSON form and are written as null. The caller
// has reserved FLOAT_TEXT_MAX bytes.
inline void write_float_unchecked(dumps::OutputBuffer &out, double x) noexcept {
  if (is_non_finite_f64(std::bit_cast<std::uint64_t>(x))) [[unlikely]] {
    out.put_literal_unchecked("null");
    return;
  }
  out.set_end(write_f64(x, out.cursor()));
}

[[nodiscard]] inline bool write_float(dumps::EncodeContext *ctx, double x) noexcept {
  if (!ctx->out.reserve(FLOAT_TEXT_MAX)) {
    return false;
  }
  write_float_unchecked(ctx->out, x);
  return true;
}

} // namespace vornide::numbers
