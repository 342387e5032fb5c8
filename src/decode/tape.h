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

#include <cstdint>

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
  // String: 1 when the record is an object's key, else 0. Lets a reader
  // find the keys ahead of it without walking the structure. Unused (0)
  // for the other kinds.
  std::uint8_t is_key;
  std::uint32_t len; // String: byte length; Object/Array: member/element count
  union {
    const char *str;
    std::int64_t i64;
    std::uint64_t u64;
    double f64;
  };
};

static_assert(sizeof(Node) == 16, "tape records are two words");

} // namespace vornide::decode
