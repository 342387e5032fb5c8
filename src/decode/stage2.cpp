// Stage 2: the grammar walk. A state machine written with labels and goto,
// one label per place in the grammar, so that each token costs one load of
// its offset, one load of its first byte and a branch or two. Strings cost
// one more index entry (the closing quote, which stage 1 marked) and their
// text is only read when they have escapes; nothing here is vectorised.
//
// Fault positions (all byte offsets of the token concerned):
//
//   state                      | token that is not allowed  | fault
//   ---------------------------+----------------------------+---------------------
//   document start             | not a value                | bad_value_start
//   after a scalar root        | anything                   | trailing_content at
//                              |                            | the root's first byte
//   after a container root     | anything                   | bad_value_start at the
//                              |                            | root's closing bracket
//   after '{'                  | not '"' or '}'             | bad_object_token
//   after a key                | not ':'                    | missing_colon
//   after ':' / '[' / ','      | not a value                | bad_value_start
//   after a member             | not ',' or '}'             | bad_object_token
//   after ',' in an object     | not '"'                    | missing_key
//   after an element           | not ',' or ']'             | bad_array_separator
//   any state but the root     | end of the document        | syntax at the token
//                              |                            | read last
//   '{' or '[' at max_depth    | -                          | too_deep
#include "decode/stage2.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "decode/number_parse.h"
#include "decode/stage1.h"

namespace vornide::decode::detail {
namespace {

struct ByteTables {
  // What a simple escape (backslash + byte) stands for; 0 = not simple.
  std::uint8_t escape[256];
  // Bytes allowed right after a literal: whitespace and , : [ ] { }.
  bool after_literal[256];
  // Hexadecimal digit value, or 0xFFFF0000 so that any bad digit pushes the
  // combined four-digit value above 0xFFFF (the shifts keep some of its bits).
  std::uint32_t hex[256];
};

constexpr ByteTables make_byte_tables() noexcept {
  ByteTables t{};
  t.escape[static_cast<std::uint8_t>('"')] = '"';
  t.escape[static_cast<std::uint8_t>('\\')] = '\\';
  t.escape[static_cast<std::uint8_t>('/')] = '/';
  t.escape[static_cast<std::uint8_t>('b')] = 0x08;
  t.escape[static_cast<std::uint8_t>('f')] = 0x0C;
  t.escape[static_cast<std::uint8_t>('n')] = 0x0A;
  t.escape[static_cast<std::uint8_t>('r')] = 0x0D;
  t.escape[static_cast<std::uint8_t>('t')] = 0x09;
  for (auto c : {' ', '\t', '\n', '\r', ',', ':', '[', ']', '{', '}'}) {
    t.after_literal[static_cast<std::uint8_t>(c)] = true;
  }
  for (int c = 0; c < 256; ++c) {
    t.hex[c] = 0xFFFF0000u;
  }
  for (int d = 0; d < 10; ++d) {
    t.hex['0' + d] = static_cast<std::uint32_t>(d);
  }
  for (int d = 0; d < 6; ++d) {
    t.hex['a' + d] = static_cast<std::uint32_t>(10 + d);
    t.hex['A' + d] = static_cast<std::uint32_t>(10 + d);
  }
  return t;
}

constexpr ByteTables TABLES = make_byte_tables();

// Copies n bytes in blocks of STRING_COPY_BLOCK. Up to STRING_COPY_BLOCK - 1
// bytes past dst + n are written, into the string area's slack (the next
// string overwrites them), and as many past src + n are read; src + n is at
// most a string's closing quote, which lies before `len`, so the reads stay
// in the input padding (INPUT_PADDING >= STRING_COPY_BLOCK).
[[gnu::always_inline]] inline void copy_run(std::uint8_t *dst, const std::uint8_t *src,
                                            std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; i += STRING_COPY_BLOCK) {
    std::memcpy(dst + i, src + i, STRING_COPY_BLOCK);
  }
}
static_assert(INPUT_PADDING >= STRING_COPY_BLOCK);

[[gnu::always_inline]] inline std::uint8_t *put_utf8(std::uint8_t *dst, std::uint32_t cp) noexcept {
  if (cp < 0x80) {
    dst[0] = static_cast<std::uint8_t>(cp);
    return dst + 1;
  }
  if (cp < 0x800) {
    dst[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
    dst[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return dst + 2;
  }
  if (cp < 0x10000) {
    dst[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
    dst[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    dst[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return dst + 3;
  }
  dst[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
  dst[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  dst[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  dst[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  return dst + 4;
}

// Four hex digits at p as a UTF-16 code unit, or a value above 0xFFFF when
// any of them is not a hex digit.
[[gnu::always_inline]] inline std::uint32_t read_hex4(const std::uint8_t *p) noexcept {
  return (TABLES.hex[p[0]] << 12) | (TABLES.hex[p[1]] << 8) | (TABLES.hex[p[2]] << 4) |
         TABLES.hex[p[3]];
}

// Decodes the escape at `esc` (a backslash that is not followed by one of
// the simple escape letters): \uXXXX, possibly a surrogate pair, or a fault.
// Returns the byte after the escape, or null with *fault set. Positions:
// the backslash of the escape at fault; for a high surrogate without a low
// one after it, the high surrogate's backslash (but a second \u with bad
// hex digits is reported at its own backslash).
[[nodiscard]] const std::uint8_t *decode_u_escape(const std::uint8_t *buf, const std::uint8_t *esc,
                                                  std::uint8_t **dst, ParseFault *fault) noexcept {
  const auto at = [buf](const std::uint8_t *p) { return static_cast<std::uint64_t>(p - buf); };
  if (esc[1] != 'u') {
    *fault = {FaultKind::invalid_escape, at(esc)};
    return nullptr;
  }
  std::uint32_t cp = read_hex4(esc + 2);
  if (cp > 0xFFFF) {
    *fault = {FaultKind::invalid_unicode, at(esc)};
    return nullptr;
  }
  const std::uint8_t *next = esc + 6;
  if ((cp & 0xF800) == 0xD800) { // a surrogate
    if (cp >= 0xDC00) {          // low surrogate first
      *fault = {FaultKind::invalid_unicode, at(esc)};
      return nullptr;
    }
    if (next[0] != '\\' || next[1] != 'u') {
      *fault = {FaultKind::invalid_unicode, at(esc)};
      return nullptr;
    }
    const std::uint32_t low = read_hex4(next + 2);
    if (low > 0xFFFF) {
      *fault = {FaultKind::invalid_unicode, at(next)};
      return nullptr;
    }
    if ((low & 0xFC00) != 0xDC00) {
      *fault = {FaultKind::invalid_unicode, at(esc)};
      return nullptr;
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    next += 6;
  }
  *dst = put_utf8(*dst, cp);
  return next;
}

// Fills a record with two word stores: kind, flag and len share the first
// word, the padding between them written as zeros (three stores per number
// record cost more than the two, and the tape's bytes are then all set).
static_assert(offsetof(Node, kind) == 0 && offsetof(Node, flag) == 1 && offsetof(Node, len) == 4 &&
                  sizeof(NodeKind) == 1,
              "put_node writes kind, flag and len as one little-endian word");
[[gnu::always_inline]] inline void put_node(Node *node, NodeKind kind, std::uint32_t len,
                                            std::uint64_t payload,
                                            std::uint64_t flag = 0) noexcept {
  const std::uint64_t head =
      static_cast<std::uint64_t>(kind) | (flag << 8) | (static_cast<std::uint64_t>(len) << 32);
  std::memcpy(static_cast<void *>(node), &head, 8);
  node->u64 = payload;
}

// Decodes a string with escapes into the string area at `dst`. `text` is
// the byte after the opening quote and `mark` the offset of its first
// active backslash; `it` points at the index entry after that backslash.
// Every later entry up to the closing quote marks another active backslash,
// so the plain runs between escapes are copied by length without being
// searched. Returns the end of the decoded text (it then points after the
// closing quote's entry), or null with *fault set.
[[nodiscard]] std::uint8_t *unescape_string(const std::uint8_t *buf, const std::uint8_t *text,
                                            std::uint32_t mark, const std::uint32_t *&it,
                                            std::uint8_t *dst, ParseFault *fault) noexcept {
  const std::uint8_t *src = text;
  for (;;) {
    const std::uint8_t *const esc = buf + mark; // an active backslash
    const auto run = static_cast<std::size_t>(esc - src);
    copy_run(dst, src, run);
    dst += run;
    const std::uint8_t simple = TABLES.escape[esc[1]];
    if (simple != 0) {
      *dst++ = simple;
      src = esc + 2;
    } else {
      src = decode_u_escape(buf, esc, &dst, fault);
      if (src == nullptr) {
        return nullptr;
      }
    }
    // The second backslash of a surrogate pair lies inside the escape just
    // decoded; its entry is skipped.
    do {
      mark = *it++;
    } while (buf + mark < src);
    if (buf[mark] == '"') {
      const auto tail = static_cast<std::size_t>(buf + mark - src);
      copy_run(dst, src, tail);
      return dst + tail;
    }
  }
}

// The string whose opening quote is at buf[pos]; `it` points at the index
// entry after it, which is the closing quote or the first escape. Text
// without escapes stays where it is, in the padded copy of the document, and
// is never read here; text with escapes is decoded into the string area at
// `str`, which then advances. Fills the node (marked as a key when `is_key`),
// or returns false with *fault set.
[[nodiscard, gnu::always_inline]] inline bool
parse_string(const std::uint8_t *buf, std::uint32_t pos, const std::uint32_t *&it,
             std::uint8_t *&str, Node *node, ParseFault *fault, bool is_key) noexcept {
  const std::uint32_t mark = *it++;
  if (buf[mark] == '"') {
    put_node(node, NodeKind::String, mark - pos - 1,
             reinterpret_cast<std::uintptr_t>(buf + pos + 1), is_key ? 1 : 0);
    return true;
  }
  std::uint8_t *const end = unescape_string(buf, buf + pos + 1, mark, it, str, fault);
  if (end == nullptr) {
    return false;
  }
  put_node(node, NodeKind::String, static_cast<std::uint32_t>(end - str),
           reinterpret_cast<std::uintptr_t>(str), is_key ? 1 : 0);
  str = end;
  return true;
}

// The four bytes at p equal `word` and the byte after them may end a
// literal (whitespace, an operator, or the padding space at the end).
[[gnu::always_inline]] inline bool is_literal4(const std::uint8_t *p, const char *word) noexcept {
  std::uint32_t have;
  std::uint32_t want;
  std::memcpy(&have, p, 4);
  std::memcpy(&want, word, 4);
  return have == want && TABLES.after_literal[p[4]];
}

enum class ScalarStep : std::uint8_t { ok, not_a_value, fault };

[[gnu::always_inline]] inline NodeKind node_kind_of(NumberKind kind) noexcept {
  switch (kind) {
  case NumberKind::Int64:
    return NodeKind::Int64;
  case NumberKind::UInt64:
    return NodeKind::UInt64;
  case NumberKind::Float64:
  case NumberKind::Fraction:
    break;
  }
  return NodeKind::Float64;
}

// The number at buf[pos] that the inlined parse_number_short did not take:
// one with an exponent (its digits already read: `stop` and `payload`), a
// long integer, any other shape, or a fault. Out of line so the grammar walk
// keeps its registers.
[[gnu::noinline]] ScalarStep finish_number_into(const std::uint8_t *buf, std::uint32_t pos,
                                                ShortStop stop, std::uint64_t payload, Node *node,
                                                ParseFault &fault) noexcept {
  NumberKind kind;
  if (resume_short_number(buf + pos, stop, kind, payload) != nullptr) {
    put_node(node, node_kind_of(kind), 0, payload);
    return ScalarStep::ok;
  }
  const NumberResult r = parse_number_general(buf + pos);
  if (!r.ok) {
    fault = {FaultKind::invalid_number, static_cast<std::uint64_t>(r.end - buf)};
    return ScalarStep::fault;
  }
  put_node(node, node_kind_of(r.kind), 0, r.u64);
  return ScalarStep::ok;
}

// The number at buf[pos] that parse_number_short left without reading an
// exponent: nearly always an integer of 16 to 20 digits (ids, hashes,
// timestamps). Small enough to need no callee-saved register, so the call
// per number costs little; anything else goes on to finish_number_into.
[[gnu::noinline]] ScalarStep finish_integer_into(const std::uint8_t *buf, std::uint32_t pos,
                                                 Node *node, ParseFault &fault) noexcept {
  NumberKind kind;
  std::uint64_t payload;
  if (parse_long_integer(buf + pos, kind, payload) == nullptr) [[unlikely]] {
    return finish_number_into(buf, pos, ShortStop{}, 0, node, fault);
  }
  put_node(node, node_kind_of(kind), 0, payload);
  return ScalarStep::ok;
}

// Parses the string, number or literal that starts at buf[pos] into *node.
[[nodiscard, gnu::always_inline]] inline ScalarStep
parse_scalar(const std::uint8_t *buf, std::uint32_t pos, const std::uint32_t *&it, Node *node,
             std::uint8_t *&str, ParseFault &fault) noexcept {
  const std::uint8_t *p = buf + pos;
  if (*p == '"') {
    return parse_string(buf, pos, it, str, node, &fault, false) ? ScalarStep::ok
                                                                : ScalarStep::fault;
  }
  // Numbers before the literals: in number arrays this keeps the choice to
  // one well-predicted branch instead of an indirect jump. One look-up for
  // '-' and the digits together: a test for a digit and then one for '-'
  // branches on the sign, which in rows of samples or ids is often random
  // (half of them guessed wrong, which cost a matrix of signed 17-digit
  // floats and 64-bit integers about 5 % of its decoding time).
  if (NUMBER_STARTS.row[*p]) {
    NumberKind kind;
    std::uint64_t payload = 0; // read on when the scanner stops early
    ShortStop stop;
    if (parse_number_short(p, kind, payload, stop) == nullptr) [[unlikely]] {
      return stop.at == nullptr ? finish_integer_into(buf, pos, node, fault)
                                : finish_number_into(buf, pos, stop, payload, node, fault);
    }
    put_node(node, node_kind_of(kind), 0, payload, kind == NumberKind::Fraction ? 1 : 0);
    return ScalarStep::ok;
  }
  switch (*p) {
  case 't':
    if (is_literal4(p, "true")) {
      put_node(node, NodeKind::True, 0, 0);
      return ScalarStep::ok;
    }
    fault = {FaultKind::expected_literal, pos};
    return ScalarStep::fault;
  case 'f':
    if (p[1] == 'a' && is_literal4(p + 1, "alse")) {
      put_node(node, NodeKind::False, 0, 0);
      return ScalarStep::ok;
    }
    fault = {FaultKind::expected_literal, pos};
    return ScalarStep::fault;
  case 'n':
    if (is_literal4(p, "null")) {
      put_node(node, NodeKind::Null, 0, 0);
      return ScalarStep::ok;
    }
    fault = {FaultKind::expected_literal, pos};
    return ScalarStep::fault;
  default:
    return ScalarStep::not_a_value;
  }
}

} // namespace

Stage2Outcome stage2(const Stage2Input &in) noexcept {
  const std::uint8_t *const buf = in.buf;
  const auto end_pos = static_cast<std::uint32_t>(in.len); // the sentinel's offset
  const std::uint32_t *it = in.index;
  Node *const tape = in.tape;
  Node *out = tape;
  std::uint8_t *str = in.strings;
  OpenContainer *top = in.stack; // open containers: [in.stack, top)
  OpenContainer *const stack_end = in.stack + in.stack_frames;
  std::uint32_t count = 0; // values so far in the innermost open container
  bool in_object = false;  // the innermost open container is an object
  std::uint32_t pos = 0;   // offset of the token in hand
  FaultKind wrong = FaultKind::bad_value_start;
  ParseFault fault{FaultKind::syntax, 0};

  // The root value.
  pos = *it++;
  if (buf[pos] == '{') {
    goto open_object;
  }
  if (buf[pos] == '[') {
    goto open_array;
  }
  switch (parse_scalar(buf, pos, it, out, str, fault)) {
  case ScalarStep::ok:
    ++out;
    if (*it != end_pos) {
      fault = {FaultKind::trailing_content, pos};
      goto failed;
    }
    goto succeeded;
  case ScalarStep::fault:
    goto failed;
  case ScalarStep::not_a_value:
    // An empty document reaches here at the sentinel; report it at 0.
    fault = pos == end_pos ? ParseFault{FaultKind::syntax, 0}
                           : ParseFault{FaultKind::bad_value_start, pos};
    goto failed;
  }

open_object:
  if (top == stack_end) {
    fault = {FaultKind::too_deep, pos};
    goto failed;
  }
  *top++ = {static_cast<std::uint32_t>(out - tape), count, in_object};
  put_node(out++, NodeKind::Object, 0, 0);
  count = 0;
  in_object = true;
  pos = *it++;
  if (buf[pos] == '"') {
    goto object_key;
  }
  if (buf[pos] == '}') {
    goto close_container;
  }
  wrong = FaultKind::bad_object_token;
  goto bad_token;

object_key: // pos: the opening quote of a key
  if (!parse_string(buf, pos, it, str, out, &fault, true)) {
    goto failed;
  }
  ++out;
  pos = *it++;
  if (buf[pos] != ':') {
    wrong = FaultKind::missing_colon;
    goto bad_token;
  }
  pos = *it++;
  if (buf[pos] == '{') {
    goto open_object;
  }
  if (buf[pos] == '[') {
    goto open_array;
  }
  switch (parse_scalar(buf, pos, it, out, str, fault)) {
  case ScalarStep::ok:
    ++out;
    break;
  case ScalarStep::fault:
    goto failed;
  case ScalarStep::not_a_value:
    wrong = FaultKind::bad_value_start;
    goto bad_token;
  }
object_continue: // a member is complete
  ++count;
  pos = *it++;
  if (buf[pos] == ',') {
    pos = *it++;
    if (buf[pos] == '"') {
      goto object_key;
    }
    wrong = FaultKind::missing_key;
    goto bad_token;
  }
  if (buf[pos] == '}') {
    goto close_container;
  }
  wrong = FaultKind::bad_object_token;
  goto bad_token;

open_array:
  if (top == stack_end) {
    fault = {FaultKind::too_deep, pos};
    goto failed;
  }
  *top++ = {static_cast<std::uint32_t>(out - tape), count, in_object};
  put_node(out++, NodeKind::Array, 0, 0);
  count = 0;
  in_object = false;
  pos = *it++;
  if (buf[pos] == ']') {
    goto close_container;
  }
array_value: // pos: where an element must start
  if (buf[pos] == '{') {
    goto open_object;
  }
  if (buf[pos] == '[') {
    goto open_array;
  }
  switch (parse_scalar(buf, pos, it, out, str, fault)) {
  case ScalarStep::ok:
    ++out;
    break;
  case ScalarStep::fault:
    goto failed;
  case ScalarStep::not_a_value:
    wrong = FaultKind::bad_value_start;
    goto bad_token;
  }
array_continue: // an element is complete
  ++count;
  pos = *it++;
  if (buf[pos] == ',') {
    pos = *it++;
    goto array_value;
  }
  if (buf[pos] == ']') {
    goto close_container;
  }
  wrong = FaultKind::bad_array_separator;
  goto bad_token;

close_container: // pos: the closing bracket or brace
  --top;
  tape[top->node].len = count;
  count = top->parent_count;
  in_object = top->parent_is_object;
  if (top == in.stack) {
    if (*it != end_pos) {
      fault = {FaultKind::bad_value_start, pos};
      goto failed;
    }
    goto succeeded;
  }
  if (in_object) {
    goto object_continue;
  }
  goto array_continue;

bad_token:
  if (pos == end_pos) {
    // The sentinel (offset len, a padding space) can only be "wrong" because
    // the document ended while a container was open: report the last token
    // read. Inside a container at least the opening bracket precedes the
    // sentinel. A string's last entry is its closing quote; step back over
    // its escape marks to its opening quote.
    const std::uint32_t *last = it - 2;
    if (buf[*last] == '"') {
      do {
        --last;
      } while (buf[*last] != '"');
    }
    fault = {FaultKind::syntax, *last};
  } else {
    fault = {wrong, pos};
  }
failed:
  return {0, fault, false};

succeeded:
  return {static_cast<std::size_t>(out - tape), fault, true};
}

} // namespace vornide::decode::detail
