// The line breaks of OPT_INDENT_2, shared by the container writers and the
// numpy array writer (which lays arrays out as the list writer lays out the
// nested lists of ndarray.tolist()).
#pragma once

#include <cstddef>
#include <cstring>

#include "dumps/output_buffer.h"

namespace vornide::containers {

// Indentation is stored 16 spaces at a time: a fixed-size copy compiles to
// one vector store, where a memset of a variable, usually tiny length is a
// library call per line. The extra spaces land in reserved room past the
// cursor and are overwritten by what follows.
inline constexpr std::size_t INDENT_CHUNK = 16;

// The room put_line_break_unchecked needs at this level: comma, line feed,
// the spaces rounded up to whole chunks, and one byte more, so that a
// closing bracket can follow unchecked.
inline std::size_t line_break_room(std::size_t level) noexcept {
  const std::size_t spaces = 2 * level;
  return 2 + (spaces + INDENT_CHUNK) / INDENT_CHUNK * INDENT_CHUNK;
}

// An optional comma, a line feed and two spaces per indentation level, into
// line_break_room(level) reserved bytes.
inline void put_line_break_unchecked(dumps::OutputBuffer &out, bool comma,
                                     std::size_t level) noexcept {
  static constexpr char SPACES[INDENT_CHUNK + 1] = "                ";
  if (comma) {
    out.put_unchecked(',');
  }
  out.put_unchecked('\n');
  const std::size_t spaces = 2 * level;
  char *cursor = out.cursor();
  for (std::size_t done = 0; done < spaces; done += INDENT_CHUNK) {
    std::memcpy(cursor + done, SPACES, INDENT_CHUNK);
  }
  out.advance(spaces);
}

// put_line_break_unchecked with its own reservation. False with MemoryError
// set.
[[nodiscard]] inline bool put_line_break(dumps::OutputBuffer &out, bool comma,
                                         std::size_t level) noexcept {
  if (!out.reserve(line_break_room(level))) {
    return false;
  }
  put_line_break_unchecked(out, comma, level);
  return true;
}

} // namespace vornide::containers
