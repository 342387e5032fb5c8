// str construction for decoded strings and object keys.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decode/key_cache.h"
#include "decode/long_keys.h"
#include "decode/tape.h"
#include "decode/utf8_units.h"
#include "module/py_ref.h"
#include "module/str_hash.h"
#include "module/unicode_layout.h"
#include "swar/words.h"

namespace vornide::decode {

// True when no byte has its top bit set; eight bytes at a time, the last
// 0..7 through overlapping loads.
[[nodiscard]] inline bool is_ascii(const char *s, std::size_t n) noexcept {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    high |= swar::load_u64(s + i);
  }
  high |= swar::tail_word(s, n, n - i);
  return (high & swar::LANE_HIGHS) == 0;
}

// Whether make_str and make_key may reach a new ASCII string's characters
// directly: they follow its PyASCIIObject header, which the layout self-test
// (module/unicode_layout.h) vouches for. Read once per document; the builder
// is instantiated for both answers, so no string pays for the test.
[[nodiscard]] inline bool direct_str_layout() noexcept {
  return module::unicode_fastpath_ok.load(std::memory_order_relaxed) != 0;
}

// The characters of a compact ASCII string made by PyUnicode_New(n, 127):
// right after the header when the layout is confirmed (no look at the state
// bits), else wherever the API says.
template <bool DirectLayout> [[nodiscard]] inline char *ascii_chars(PyObject *str) noexcept {
  if constexpr (DirectLayout) {
    return reinterpret_cast<char *>(reinterpret_cast<PyASCIIObject *>(str) + 1);
  } else {
    return static_cast<char *>(PyUnicode_DATA(str));
  }
}

// ASCII text goes straight into a compact ASCII object: no UTF-8 decoding.
// New reference, or null with MemoryError set.
template <bool DirectLayout>
[[nodiscard]] inline PyObject *make_ascii_str(const char *s, std::size_t n) noexcept {
  PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
  if (str != nullptr && n != 0) {
    std::memcpy(ascii_chars<DirectLayout>(str), s, n);
  }
  return str;
}

// Non-ASCII text, valid UTF-8 (the parser has checked it), written straight
// into a str of its final kind: one pass measures, one writes. CPython's own
// decoder does not know the widest character in advance, so text that
// starts narrow and widens later is decoded into a narrow buffer, converted
// and copied again; text of 1-byte kind is also overallocated and shrunk.
//
// The kind comes from the largest byte of the text, which is the lead byte
// of its widest character: below 0xC4 every character is at most U+00FF
// (Latin-1, 1-byte kind), below 0xF0 at most U+FFFF (2-byte kind), else it
// holds one beyond (4-byte kind). A str must have the narrowest kind its
// characters allow (equality compares kinds first), and this choice is
// exact: 0xC2/0xC3 lead U+0080..U+00FF, 0xC4..0xEF lead U+0100..U+FFFF, and
// 0xF0..0xF4 lead U+10000 and above. Characters are counted as the bytes
// that are not continuation bytes (10xxxxxx). Texts of 32 bytes and more
// are measured, and into 1- and 2-byte kinds decoded, by the vector kernels
// where the processor has them; the scalar decoder finishes what they leave.
//
// New reference, or null with MemoryError set. `s` is valid UTF-8 and holds
// at least one non-ASCII character.
[[nodiscard]] inline PyObject *make_non_ascii_str(const char *s, std::size_t n) noexcept {
  const auto *p = reinterpret_cast<const std::uint8_t *>(s);
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
  const bool vector = n >= 32 && detail::utf8_units_avx2_available();
  const detail::Utf8Measure m =
      vector ? detail::measure_utf8_avx2(s, n) : detail::measure_utf8(s, n);
#else
  constexpr bool vector = false;
  const detail::Utf8Measure m = detail::measure_utf8(s, n);
#endif
  const Py_UCS4 max_char = m.width == 1 ? 0xFF : m.width == 2 ? 0xFFFF : 0x10FFFF;
  PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(m.chars), max_char);
  if (str == nullptr) {
    return nullptr;
  }
  void *data = PyUnicode_DATA(str);
  if (m.width == 1) {
    detail::decode_utf8_units(p, n, static_cast<Py_UCS1 *>(data), m.chars, vector);
  } else if (m.width == 2) {
    detail::decode_utf8_units(p, n, static_cast<Py_UCS2 *>(data), m.chars, vector);
  } else {
    detail::write_utf8_units(p, n, static_cast<Py_UCS4 *>(data));
  }
  return str;
}

// New reference, or null with CPython's exception set. `s` is valid UTF-8.
// (Plain pointers rather than Ref: these run once per string, and a Ref is
// returned through memory, not in a register.)
template <bool DirectLayout>
[[nodiscard]] inline PyObject *make_str(const char *s, std::size_t n) noexcept {
  if (is_ascii(s, n)) {
    return make_ascii_str<DirectLayout>(s, n);
  }
  return make_non_ascii_str(s, n);
}

// a[0..n) == b[0..n). Keys are mostly a few bytes long, where a call to
// memcmp costs more than the compare: up to 16 bytes are compared as two
// overlapping loads from each side, which stay inside both ranges.
[[nodiscard]] inline bool same_bytes(const char *a, const char *b, std::size_t n) noexcept {
  if (n >= 8) {
    if (n > 16) {
      return std::memcmp(a, b, n) == 0;
    }
    return ((swar::load_u64(a) ^ swar::load_u64(b)) |
            (swar::load_u64(a + n - 8) ^ swar::load_u64(b + n - 8))) == 0;
  }
  if (n >= 4) {
    return ((swar::load_u32(a) ^ swar::load_u32(b)) |
            (swar::load_u32(a + n - 4) ^ swar::load_u32(b + n - 4))) == 0;
  }
  // 0 to 3 bytes: the first, the middle and the last cover them all.
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// A key the key cache does not take: non-ASCII, or too long for it (then
// made with the hash the long-key window computed for it, if it has one,
// which also says its text is ASCII). Out of line, so that make_key's
// inlined copies hold only the cache's path.
template <bool DirectLayout>
[[nodiscard, gnu::noinline]] PyObject *make_uncached_key(const Node &record,
                                                         KeyCache *cache) noexcept {
  Py_hash_t hash;
  if (record.len <= KEY_CACHE_MAX_LEN || cache == nullptr || cache->long_keys == nullptr ||
      !cache->long_keys->take(&record, &hash)) {
    return make_str<DirectLayout>(record.str, record.len);
  }
  PyObject *key = make_ascii_str<DirectLayout>(record.str, record.len);
  if (key != nullptr) {
    module::set_str_hash(key, hash);
  }
  return key;
}

// Like make_str for the key `record`, but short ASCII keys come from (and
// go into) the interpreter's key cache, pre-hashed, and long ones may come
// hashed from the long-key window. `cache` may be null.
template <bool DirectLayout>
[[nodiscard]] inline PyObject *make_key(const Node &record, KeyCache *cache) noexcept {
  const char *const s = record.str;
  const std::size_t n = record.len;
  if (cache == nullptr || n > KEY_CACHE_MAX_LEN || !is_ascii(s, n)) {
    return make_uncached_key<DirectLayout>(record, cache);
  }
  std::uint64_t h = key_hash(s, n);
  KeySlot &slot = cache->slots[h & (KEY_CACHE_SLOTS - 1)];
  // Cached keys are compact ASCII objects made by make_ascii_str.
  PyObject *cached = slot.key.get();
  if (slot.hash == h && cached != nullptr &&
      static_cast<std::size_t>(PyUnicode_GET_LENGTH(cached)) == n &&
      same_bytes(ascii_chars<DirectLayout>(cached), s, n)) {
    return slot.key.new_reference();
  }
  PyObject *key = make_ascii_str<DirectLayout>(s, n);
  if (key == nullptr) {
    return nullptr;
  }
  // Computed now and stored in the object, so that every dict insertion of
  // this shared key skips hashing. A str's hash cannot fail.
  (void)PyObject_Hash(key);
  // The evicted key, if any, lives on in the dicts that use it.
  slot.key = Ref::borrow(key);
  slot.hash = h;
  return key;
}

} // namespace vornide::decode
