// The option bits of dumps(), written down once.
//
// The module exports each entry as an attribute, and the encoder tests the
// bits under the same names: adding an option means adding one row here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vornide::dumps {

// X(name, value), in the order the module adds them (alphabetical).
// OPT_SERIALIZE_DATACLASS and OPT_SERIALIZE_UUID have no bit: they are
// accepted for compatibility and change nothing. OPT_NON_STR_KEYS is exported
// so that callers can name it, and refused by dumps().
#define VORNIDE_OPTION_TABLE(X)                                                                    \
  X(OPT_APPEND_NEWLINE, 1024)                                                                      \
  X(OPT_INDENT_2, 1)                                                                               \
  X(OPT_NAIVE_UTC, 2)                                                                              \
  X(OPT_NON_STR_KEYS, 4)                                                                           \
  X(OPT_OMIT_MICROSECONDS, 8)                                                                      \
  X(OPT_PASSTHROUGH_DATACLASS, 2048)                                                               \
  X(OPT_PASSTHROUGH_DATETIME, 512)                                                                 \
  X(OPT_PASSTHROUGH_SUBCLASS, 256)                                                                 \
  X(OPT_SERIALIZE_DATACLASS, 0)                                                                    \
  X(OPT_SERIALIZE_NUMPY, 16)                                                                       \
  X(OPT_SERIALIZE_UUID, 0)                                                                         \
  X(OPT_SORT_KEYS, 32)                                                                             \
  X(OPT_STRICT_INTEGER, 64)                                                                        \
  X(OPT_UTC_Z, 128)

#define VORNIDE_OPTION_CONSTANT(name, value) inline constexpr std::uint32_t name = value;
VORNIDE_OPTION_TABLE(VORNIDE_OPTION_CONSTANT)
#undef VORNIDE_OPTION_CONSTANT

struct OptionEntry {
  const char *name;
  std::uint32_t value;
};

#define VORNIDE_OPTION_ENTRY(name, value) OptionEntry{#name, value},
inline constexpr OptionEntry OPTION_ENTRIES[] = {VORNIDE_OPTION_TABLE(VORNIDE_OPTION_ENTRY)};
#undef VORNIDE_OPTION_ENTRY

// Every bit some option names; `option` values outside it are refused.
inline constexpr std::uint32_t OPT_ALL_BITS = [] {
  std::uint32_t all = 0;
  for (const OptionEntry &entry : OPTION_ENTRIES) {
    all |= entry.value;
  }
  return all;
}();
static_assert(OPT_ALL_BITS == 4095, "options are the twelve low bits");

} // namespace vornide::dumps
