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
    high |= swar::load_le(s + i, 8);
  }
  high |= swar::tail_word(s, n, n - i);
  return (high & 0x8080808080808080ULL) == 0;
}

// The characters of a compact ASCII string made by PyUnicode_New(n, 127).
// They always follow its PyASCIIObject header, so while the layout self-test
// (module/unicode_layout.h) vouches for that header the pointer needs no look
// at the state bits; otherwise the API finds it.
[[nodiscard]] inline char *ascii_chars(PyObject *str) noexcept {
  if (module::unicode_fastpath_ok.load(std::memory_order_relaxed) != 0) [[likely]] {
    return reinterpret_cast<char *>(reinterpret_cast<PyASCIIObject *>(str) + 1);
  }
  return static_cast<char *>(PyUnicode_DATA(str));
}

// ASCII text goes straight into a compact ASCII object: no UTF-8 decoding.
[[nodiscard]] inline Ref make_ascii_str(const char *s, std::size_t n) noexcept {
  Ref str = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
  if (str && n != 0) {
    std::memcpy(ascii_chars(str.get()), s, n);
  }
  return str;
}

// A new str, or an empty Ref with CPython's exception set. `s` is valid UTF-8.
[[nodiscard]] inline Ref make_str(const char *s, std::size_t n) noexcept {
  if (is_ascii(s, n)) {
    return make_ascii_str(s, n);
  }
  return Ref::steal(PyUnicode_FromStringAndSize(s, static_cast<Py_ssize_t>(n)));
}

// Like make_str, but short ASCII keys come from (and go into) the
// interpreter's key cache, pre-hashed. `cache` may be null.
[[nodiscard]] inline Ref make_key(const char *s, std::size_t n, KeyCache *cache) noexcept {
  if (cache == nullptr || n > KEY_CACHE_MAX_LEN || !is_ascii(s, n)) {
    return make_str(s, n);
  }
  std::uint64_t h = key_hash(s, n);
  KeySlot &slot = cache->slots[h & (KEY_CACHE_SLOTS - 1)];
  // Cached keys are compact ASCII objects made by make_ascii_str.
  PyObject *cached = slot.key.get();
  if (slot.hash == h && cached != nullptr &&
      static_cast<std::size_t>(PyUnicode_GET_LENGTH(cached)) == n &&
      std::memcmp(ascii_chars(cached), s, n) == 0) {
    return Ref::borrow(cached);
  }
  Ref key = make_ascii_str(s, n);
  if (!key) {
    return key;
  }
  // Computed now and stored in the object, so that every dict insertion of
  // this shared key skips hashing. A str's hash cannot fail.
  (void)PyObject_Hash(key.get());
  // The evicted key, if any, lives on in the dicts that use it.
  slot.key = Ref::borrow(key.get());
  slot.hash = h;
  return key;
}

} // namespace vornide::decode
