// str construction for decoded strings and object keys.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decode/key_cache.h"
#include "module/py_ref.h"
#include "module/unicode_layout.h"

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

// New reference, or null with CPython's exception set. `s` is valid UTF-8.
// (Plain pointers rather than Ref: these run once per string, and a Ref is
// returned through memory, not in a register.)
template <bool DirectLayout>
[[nodiscard]] inline PyObject *make_str(const char *s, std::size_t n) noexcept {
  if (is_ascii(s, n)) {
    return make_ascii_str<DirectLayout>(s, n);
  }
  return PyUnicode_FromStringAndSize(s, static_cast<Py_ssize_t>(n));
}

// Like make_str, but short ASCII keys come from (and go into) the
// interpreter's key cache, pre-hashed. `cache` may be null.
template <bool DirectLayout>
[[nodiscard]] inline PyObject *make_key(const char *s, std::size_t n, KeyCache *cache) noexcept {
  if (cache == nullptr || n > KEY_CACHE_MAX_LEN || !is_ascii(s, n)) {
    return make_str<DirectLayout>(s, n);
  }
  std::uint64_t h = key_hash(s, n);
  KeySlot &slot = cache->slots[h & (KEY_CACHE_SLOTS - 1)];
  // Cached keys are compact ASCII objects made by make_ascii_str.
  PyObject *cached = slot.key.get();
  if (slot.hash == h && cached != nullptr &&
      static_cast<std::size_t>(PyUnicode_GET_LENGTH(cached)) == n &&
      std::memcmp(ascii_chars<DirectLayout>(cached), s, n) == 0) {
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
