// What each byte becomes inside a JSON string: 0 = copied as it is, otherwise
// the letter written after a backslash ('u' = six-character \u00XX form).
#pragma once

#include <array>
#include <cstdint>

namespace vornide::strings {

inline constexpr std::array<std::uint8_t, 256> make_escape_table() noexcept {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) {
    t[c] = 'u';
  }
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}

inline constexpr std::array<std::uint8_t, 256> escape_table = make_escape_table();

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";

} // namespace vornide::strings
