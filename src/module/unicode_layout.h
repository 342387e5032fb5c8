// Direct reads of a str object's UTF-8 bytes, guarded by a start-up self-test.
//
// CPython keeps a compact ASCII string's characters right after its header,
// and caches a non-ASCII string's UTF-8 form in the header's `utf8` field once
// made. Reading those directly saves an API call per string on the encoder's
// hottest path; the decoder likewise writes a new ASCII string's characters
// right after its header. Because this relies on the header layout, the
// module checks the layout at exec time against PyUnicode_AsUTF8AndSize and
// PyUnicode_DATA and only uses the direct accesses when every probe agrees.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace vornide::module {

// The only process-wide mutable value of the module. Every exec computes the
// same result from the same runtime, so relaxed atomic accesses suffice.
extern std::atomic<std::uint8_t> unicode_fastpath_ok;

// Bits of PyASCIIObject's `state` word, as CPython 3.12 to 3.14 declare the
// bit field (allocated from the least significant bit on, as GCC and Clang do
// on every ABI this module builds for):
//
//   bit  0-1   interned              (2 bits)
//   bit  2-4   kind: 1, 2 or 4 bytes (3 bits)
//   bit  5     compact   -> 0x20: characters follow the header, one block
//   bit  6     ascii     -> 0x40: every character below U+0080, kind 1
//   bit  7     statically_allocated
//
// Both set means the UTF-8 bytes are the inline characters themselves; compact
// alone means a PyCompactUnicodeObject, whose `utf8` field caches the UTF-8
// form once made. The positions are not API (a free-threaded build, for one,
// keeps `interned` in a byte of its own and moves the rest), which is why the
// start-up self-test must confirm them before any direct read.
inline constexpr std::uint32_t STATE_COMPACT = 0x20;
inline constexpr std::uint32_t STATE_ASCII = 0x40;

// The `state` bit field of PyASCIIObject as one 32-bit word.
inline std::uint32_t str_state_bits(PyObject *s) noexcept {
  std::uint32_t bits;
  std::memcpy(&bits, &reinterpret_cast<PyASCIIObject *>(s)->state, sizeof bits);
  return bits;
}

// The UTF-8 bytes a compact string carries in its header, when it carries them:
// the inline data of an ASCII string, or the cached `utf8` of another compact
// string. Returns false when the string has no such view (then the API has to
// build the UTF-8 form). Only valid while unicode_fastpath_ok is set.
[[nodiscard]] inline bool str_layout_view(PyObject *s, const char **data,
                                          Py_ssize_t *len) noexcept {
  std::uint32_t bits = str_state_bits(s);
  if ((bits & (STATE_COMPACT | STATE_ASCII)) == (STATE_COMPACT | STATE_ASCII)) {
    *data = reinterpret_cast<const char *>(reinterpret_cast<PyASCIIObject *>(s) + 1);
    *len = reinterpret_cast<PyASCIIObject *>(s)->length;
    return true;
  }
  if (bits & STATE_COMPACT) {
    auto *compact = reinterpret_cast<PyCompactUnicodeObject *>(s);
    if (compact->utf8 != nullptr) {
      *data = compact->utf8;
      *len = compact->utf8_length;
      return true;
    }
  }
  return false;
}

// Runs the probes. Returns 1 (layout confirmed), 0 (not confirmed) or -1 with a
// Python exception set when a probe string cannot be created.
[[nodiscard]] int unicode_layout_selftest() noexcept;

} // namespace vornide::module
