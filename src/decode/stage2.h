// Stage 2 of the parser: the grammar walk over the structural index.
//
// Reads the index that stage 1 wrote, checks that the tokens form exactly one
// JSON value, and writes the tape: one Node per value and per object key, in
// document order, with container counts filled in when the container closes.
// Strings are unescaped into the string area, numbers are converted by
// parse_number, literals are checked byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/parse_fault.h"
#include "decode/tape.h"

namespace vornide::decode::detail {

// One open container: where its Node is, and the state of the container
// around it (its count so far and its kind), to resume when this one closes.
struct OpenContainer {
  std::uint32_t node;
  std::uint32_t parent_count;
  bool parent_is_object;
};

// Runs of string text between escapes are copied in blocks of this many
// bytes, so a copy may write up to STRING_COPY_BLOCK - 1 bytes past the end of
// the decoded text.
inline constexpr std::size_t STRING_COPY_BLOCK = 32;
// Room the string area needs beyond the document's length. Decoded text never
// outgrows its source, so the end of the decoded text of every string lies
// within the document's length, and only a block copy's overshoot needs more.
inline constexpr std::size_t STRING_AREA_SLACK = STRING_COPY_BLOCK;
static_assert(STRING_AREA_SLACK >= STRING_COPY_BLOCK - 1);

struct Stage2Input {
  const std::uint8_t *buf;    // the padded document (stage1.h contract)
  std::size_t len;            // document length, <= MAX_DOCUMENT_BYTES
  const std::uint32_t *index; // stage 1 output ending in the sentinel `len`
  Node *tape;                 // room for one Node per index entry
  std::uint8_t *strings;      // room for len + STRING_AREA_SLACK bytes
  OpenContainer *stack;       // room for `stack_frames` frames
  // min(max_depth, index entries including the sentinel). Opening a
  // container when this many are open is too_deep; every open container
  // holds a distinct index entry other than the sentinel, so when the
  // document is the limit rather than max_depth it is never reached.
  std::uint32_t stack_frames;
};

struct Stage2Outcome {
  std::size_t count; // Nodes written when ok
  ParseFault fault;  // when !ok
  bool ok;
};

// Each value or key consumes one index entry and yields at most one Node, so
// the tape never needs more Nodes than there are index entries; the string
// area needs len + STRING_AREA_SLACK bytes (see there).
[[nodiscard]] Stage2Outcome stage2(const Stage2Input &in) noexcept;

} // namespace vornide::decode::detail
