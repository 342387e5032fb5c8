// str construction for decoded strings and object keys.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decode/key_cache.h"

namespace vornide::decode {

// True when no byte has its top bit set; eight bytes at a time, the last
// 0..7 through overlapping loads.
inline bool is_ascii(const char *s, std::size_t n) noexcept {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    high |= swar::load_u64(s + i);
  }
  high |= swar::tail_word(s, n, n - i);
  return (high & swar::LANE_HIGHS) == 0;
}

// ASCII text goes straight into a compact ASCII object: no UTF-8 decoding.
// Such an object's characters always follow its PyASCIIObject header, so the
// data pointer needs no look at the (freshly allocated, cold) state bits.
[[nodiscard]] inline PyObject *make_ascii_str(const char *s, std::size_t n) noexcept {
  PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
  if (str != nullptr && n != 0) {
    std::memcpy(reinterpret_cast<PyASCIIObject *>(str) + 1, s, n);
  }
  return str;
}

// New reference, or null with CPython's exception set. `s` is valid UTF-8.
[[nodiscard]] inline PyObject *make_str(const char *s, std::size_t n) noexcept {
  if (is_ascii(s, n)) {
    return make_ascii_str(s, n);
  }
  return PyUnicode_FromStringAndSize(s, static_cast<Py_ssize_t>(n));
}

// Like make_str, but short ASCII keys come from (and go into) the
// interpreter's key cache, pre-hashed. `cache` may be null.
[[nodiscard]] inline PyObject *make_key(const char *s, std::size_t n, KeyCache *cache) noexcept {
  if (cache == nullptr || n > KEY_CACHE_MAX_LEN || !is_ascii(s, n)) {
    return make_str(s, n);
  }
  std::uint64_t h = key_hash(s, n);
  KeySlot &slot = cache->slots[h & (KEY_CACHE_SLOTS - 1)];
  PyObject *cached = slot.key;
  // Cached keys are compact ASCII objects made by make_ascii_str.
  if (slot.hash == h && cached != nullptr &&
      static_cast<std::size_t>(reinterpret_cast<PyASCIIObject *>(cached)->length) == n &&
      std::memcmp(reinterpret_cast<PyASCIIObject *>(cached) + 1, s, n) == 0) {
    return Py_NewRef(cached);
  }
  PyObject *key = make_ascii_str(s, n);
  if (key == nullptr) {
    return nullptr;
  }
  // Computed now and stored in the object, so that every dict insertion of
  // this shared key skips hashing.
  (void)PyObject_Hash(key);
  PyObject *old = slot.key;
  slot.hash = h;
  slot.key = Py_NewRef(key);
  Py_XDECREF(old);
  return key;
}

} // namespace vornide::decode
