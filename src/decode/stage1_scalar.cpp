// Stage 1, portable reference kernel: a byte-at-a-time state machine that
// follows the definitions in stage1.h literally. The vector kernels must
// produce exactly its index and its verdict on every input.
#include "decode/stage1.h"
#include "swar/words.h"

#include <cstring>
#include <initializer_list>

namespace vornide::decode::detail {
namespace {

enum ByteClass : std::uint8_t {
  CLASS_SCALAR = 0, // anything that is not one of the below
  CLASS_WS = 1,     // space, tab, line feed, carriage return
  CLASS_OP = 2,     // , : [ ] { } and the control bytes 0C, 1A (see stage1.h)
  CLASS_QUOTE = 3,  // "
};

struct ClassTable {
  std::uint8_t of[256];
};

constexpr ClassTable make_class_table() noexcept {
  ClassTable t{};
  for (auto c : {' ', '\t', '\n', '\r'}) {
    t.of[static_cast<std::uint8_t>(c)] = CLASS_WS;
  }
  for (auto c : {',', ':', '[', ']', '{', '}', '\x0C', '\x1A'}) {
    t.of[static_cast<std::uint8_t>(c)] = CLASS_OP;
  }
  t.of[static_cast<std::uint8_t>('"')] = CLASS_QUOTE;
  return t;
}

constexpr ClassTable BYTE_CLASS = make_class_table();

[[nodiscard]] inline bool is_continuation(std::uint8_t c) noexcept { return (c & 0xC0) == 0x80; }

// Whether any byte of w is below n (n <= 0x80): subtracting n from every
// byte borrows into the top bit exactly for those bytes, and `& ~w` drops
// the bytes whose top bit was already set (all >= 0x80 > n).
[[nodiscard]] constexpr bool has_byte_below(std::uint64_t w, std::uint8_t n) noexcept {
  return ((w - swar::broadcast(n)) & ~w & swar::LANE_HIGHS) != 0;
}

// Whether any byte of w equals c: such a byte of w ^ c..c is zero.
[[nodiscard]] constexpr bool has_byte(std::uint64_t w, std::uint8_t c) noexcept {
  return has_byte_below(w ^ swar::broadcast(c), 1);
}

// Eight bytes of string text that change nothing: no quote, no backslash,
// no control byte.
[[nodiscard]] inline bool is_plain_text8(const std::uint8_t *p) noexcept {
  const std::uint64_t w = swar::load_u64(p);
  return !has_byte(w, '"') && !has_byte(w, '\\') && !has_byte_below(w, 0x20);
}

// Eight spaces.
[[nodiscard]] inline bool is_space8(const std::uint8_t *p) noexcept {
  return swar::load_u64(p) == swar::broadcast(' ');
}

// Well-formed UTF-8 per Unicode table 3-7. Reads at most 3 bytes past `len`,
// which the padding contract covers: those bytes are spaces and fail every
// continuation test, so a sequence cut off by the end is rejected.
[[nodiscard]] bool is_valid_utf8(const std::uint8_t *p, std::size_t len) noexcept {
  std::size_t i = 0;
  while (i < len) {
    if (i + 8 <= len) {
      if ((swar::load_u64(p + i) & swar::LANE_HIGHS) == 0) { // eight ASCII bytes
        i += 8;
        continue;
      }
    }
    const std::uint8_t lead = p[i];
    if (lead < 0x80) {
      i += 1;
      continue;
    }
    if (lead < 0xC2) { // continuation byte without lead, or overlong C0/C1
      return false;
    }
    if (lead < 0xE0) {
      if (!is_continuation(p[i + 1])) {
        return false;
      }
      i += 2;
      continue;
    }
    if (lead < 0xF0) {
      // E0 needs A0..BF (else overlong), ED needs 80..9F (else surrogate).
      const std::uint8_t lo = lead == 0xE0 ? 0xA0 : 0x80;
      const std::uint8_t hi = lead == 0xED ? 0x9F : 0xBF;
      if (p[i + 1] < lo || p[i + 1] > hi || !is_continuation(p[i + 2])) {
        return false;
      }
      i += 3;
      continue;
    }
    if (lead < 0xF5) {
      // F0 needs 90..BF (else overlong), F4 needs 80..8F (else > U+10FFFF).
      const std::uint8_t lo = lead == 0xF0 ? 0x90 : 0x80;
      const std::uint8_t hi = lead == 0xF4 ? 0x8F : 0xBF;
      if (p[i + 1] < lo || p[i + 1] > hi || !is_continuation(p[i + 2]) ||
          !is_continuation(p[i + 3])) {
        return false;
      }
      i += 4;
      continue;
    }
    return false;
  }
  return true;
}

} // namespace

Stage1Outcome stage1_scalar(const std::uint8_t *doc, std::uint8_t *buf, std::size_t len,
                            std::uint32_t *index) noexcept {
  if (const std::size_t whole = round_down_to_block(len); whole != 0) {
    std::memcpy(buf, doc, whole);
  }
  const bool utf8_ok = is_valid_utf8(buf, len);

  std::uint32_t count = 0;
  bool in_str = false;      // in_str[i-1], then in_str[i]
  bool escaped = false;     // escaped[i]
  bool after_plain = false; // byte i-1 is a scalar other than '"'
  bool control_in_string = false;
  for (std::size_t i = 0; i < len; ++i) {
    // Skip runs that cannot change any state or add an entry: plain string
    // text, and spaces outside strings. A space clears after_plain, and it
    // clears escaped as well: a space the stray backslash before it escapes
    // leaves the byte after it unescaped. The 8-byte loads stop at the last
    // whole word before `len` (i + 8 <= len), so they never reach the
    // padding; the tail goes byte by byte.
    if (in_str && !escaped) {
      while (i + 8 <= len && is_plain_text8(buf + i)) {
        i += 8;
      }
    } else if (!in_str) {
      while (i + 8 <= len && is_space8(buf + i)) {
        after_plain = false;
        escaped = false;
        i += 8;
      }
    }
    if (i >= len) {
      break;
    }
    const std::uint8_t c = buf[i];
    const std::uint8_t cls = BYTE_CLASS.of[c];
    const bool quote = cls == CLASS_QUOTE && !escaped;
    const bool active_backslash = c == '\\' && !escaped;
    in_str ^= quote;
    control_in_string |= in_str && c < 0x20;
    const bool string_tail = in_str != quote;
    const bool scalar = cls == CLASS_SCALAR || cls == CLASS_QUOTE;
    const bool start = scalar && !after_plain;
    const bool closing_quote = quote && !in_str;
    const bool entry = (!string_tail && (cls == CLASS_OP || start)) || closing_quote ||
                       (active_backslash && in_str);
    // Stored unconditionally and kept only when it counts: the slot past the
    // last entry is the sentinel's, so this never writes out of bounds.
    index[count] = static_cast<std::uint32_t>(i);
    count += entry ? 1u : 0u;
    after_plain = cls == CLASS_SCALAR;
    escaped = active_backslash;
  }
  index[count] = static_cast<std::uint32_t>(len);

  if (!utf8_ok) {
    return {0, FaultKind::invalid_utf8, false};
  }
  if (in_str || control_in_string) {
    return {0, FaultKind::syntax, false};
  }
  return {count, FaultKind::syntax, true};
}

} // namespace vornide::decode::detail
