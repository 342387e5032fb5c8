// What the parser reports instead of a tape.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vornide::decode {

// The longest document the parser takes: byte offsets, and the sentinel
// offset `len` at the end of the index, are 32-bit. Longer ones are
// FaultKind::document_too_large, whose message calls the limit 4 GiB.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 0xFFFFFFFF;

// One value per distinct message/position rule that a document can trigger.
// The messages themselves are chosen in one place (decode_error.cpp).
enum class FaultKind : std::uint8_t {
  document_too_large, // longer than MAX_DOCUMENT_BYTES; position 0
  invalid_utf8,       // anywhere in the document; position 0
  syntax,             // open string / raw control byte (position 0) or
                      // document ends inside a container (last token read)
  expected_literal,   // t/f/n token that is not exactly true/false/null
  bad_array_separator,
  bad_object_token,
  missing_key,
  missing_colon,
  trailing_content, // after a scalar root
  too_deep,
  invalid_number,
  invalid_escape,
  invalid_unicode,
  bad_value_start, // also content after a container root
  out_of_memory,   // not a document fault: the caller raises MemoryError
};

struct ParseFault {
  FaultKind kind;
  std::uint64_t byte_pos;
};

} // namespace vornide::decode
