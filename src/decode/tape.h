// The parser's output: a flat, pre-order list of value records.
//
// A container's record comes before its contents. An object's contents are,
// member after member, the key's String record followed by the records of the
// member's value. Counts are always the number of values at the next level, so
// a reader can walk the tape front to back with a stack of (container, count)
// and never look ahead.
//
// Worked example, `{"a":[1,true],"b":null}`:
//
//   index | kind   | len | payload
//   ------+--------+-----+-----------------------------
//     0   | Object |  2  | -
//     1   | String |  1  | str -> "a"
//     2   | Array  |  2  | -
//     3   | UInt64 |  -  | u64 = 1
//     4   | True   |  -  | -
//     5   | String |  1  | str -> "b"
//     6   | Null   |  -  | -
#pragma once

#include <bit>
#include <cstdint>

#include "numbers/digits.h"

namespace vornide::decode {

enum class NodeKind : std::uint8_t {
  String,  // str/len: unescaped UTF-8 text, lives in the thread's parser buffers
  Object,  // len: number of members
  Array,   // len: number of elements
  Int64,   // i64: a negative integer (or -0) that fits a signed 64-bit value
  UInt64,  // u64: a non-negative integer that fits an unsigned 64-bit value
  Float64, // f64: correctly rounded double
  True,
  False,
  Null,
};

struct Node {
  NodeKind kind;
  // String: 1 when the record is an object's key (so that a reader can find
  // the keys ahead of it without walking the structure), else 0.
  // Float64: 1 when the payload is a decimal fraction still to be divided
  // (see record_double), else 0. 0 for the other kinds.
  std::uint8_t flag;
  std::uint32_t len; // String: byte length; Object/Array: member/element count
  union {
    const char *str;
    std::int64_t i64;
    std::uint64_t u64;
    double f64;
  };
};

static_assert(sizeof(Node) == 16, "tape records are two words");

// A Float64 record whose flag is set holds a number of at most 15
// significant digits as u64 = sign (bit 63) | k (bits 56..59) | w (bits
// 0..55, w < 10^15): the value is w / 10^k, negated when the sign is set.
// One IEEE division of two exact doubles rounds it correctly. The parser
// leaves that division to the reader: in the parser it holds up every
// number behind it, while a reader that makes an object of the value has
// other work to overlap it with.
inline constexpr unsigned FRACTION_DIGITS_SHIFT = 56;
inline constexpr std::uint64_t FRACTION_SIGN_BIT = std::uint64_t{1} << 63;
inline constexpr std::uint64_t FRACTION_SIGNIFICAND_MASK =
    (std::uint64_t{1} << FRACTION_DIGITS_SHIFT) - 1;

// The value of a flagged Float64 record's payload.
[[nodiscard]] inline double fraction_value(std::uint64_t u) noexcept {
  const double q = static_cast<double>(static_cast<std::int64_t>(u & FRACTION_SIGNIFICAND_MASK)) /
                   numbers::POW10_EXACT_DOUBLE[(u >> FRACTION_DIGITS_SHIFT) & 15];
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(q) | (u & FRACTION_SIGN_BIT));
}

// The value of a Float64 record.
[[nodiscard]] inline double record_double(const Node &n) noexcept {
  return n.flag == 0 ? n.f64 : fraction_value(n.u64);
}

} // namespace vornide::decode
