// The line breaks of OPT_INDENT_2, shared by the container writers and the
// numpy array writer (which lays arrays out as the list writer lays out the
// nested lists of ndarray.tolist()).
#pragma once

#include <cstddef>
#include <cstring>

#include "dumps/output_buffer.h"

namespace vornide::containers {

// An optional comma, a line feed and two spaces per indentation level. The
// reservation covers one byte more than a line without a comma needs, so that
// a closing bracket can follow unchecked. False with MemoryError set.
[[nodiscard]] inline bool put_line_break(dumps::OutputBuffer &out, bool comma,
                                         std::size_t level) noexcept {
  const std::size_t spaces = 2 * level;
  if (!out.reserve(2 + spaces)) {
    return false;
  }
  if (comma) {
    out.put_unchecked(',');
  }
  out.put_unchecked('\n');
  std::memset(out.cursor(), ' ', spaces);
  out.advance(spaces);
  return true;
}

} // namespace vornide::containers
