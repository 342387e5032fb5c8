// The decoder's own hashing of long object keys, guarded by a start-up
// self-test.
//
// A str caches its hash in its header, and a dict insertion computes it only
// when the cache is empty. The decoder fills the cache of long ASCII keys
// itself, four keys at a time (decode/sip_hash.h), which needs CPython's
// hash function and the per-process key it is seeded with. Neither is API:
// the key is the exported but internal `_Py_HashSecret`, bound weakly when
// the module is loaded, and the function is whatever the interpreter was
// built with. So the module compares its hashes with hash() on probe strings
// of many lengths at exec time, and fills no cache unless every probe
// agrees; without AVX2 it fills none either, since one key at a time is no
// faster than CPython's own loop.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "decode/sip_hash.h"

namespace vornide::module {

// Set once the self-test has confirmed the hashes. The secret is fixed when
// the runtime starts, so every exec computes the same result; relaxed
// accesses suffice.
extern std::atomic<std::uint8_t> str_hash_ok;

// Whether the interpreter exports its SipHash key, and the key itself,
// which is meaningful only after sip_key_found() has said so.
[[nodiscard]] bool sip_key_found() noexcept;
[[nodiscard]] decode::SipKey sip_key() noexcept;

// The hash a str of these ASCII bytes gets from hash(); n >= 1.
[[nodiscard]] inline Py_hash_t str_hash_from_sip(std::uint64_t sip) noexcept {
  return static_cast<Py_hash_t>(decode::py_hash_from_sip(sip));
}

// Stores a hash the caller computed into a str that has none yet, as
// hash() would have.
inline void set_str_hash(PyObject *str, Py_hash_t hash) noexcept {
  reinterpret_cast<PyASCIIObject *>(str)->hash = hash;
}

// Runs the probes. Returns 1 (hashes confirmed), 0 (not confirmed, or no
// AVX2, or no secret to be found) or -1 with a Python exception set when a
// probe string cannot be created.
[[nodiscard]] int str_hash_selftest() noexcept;

} // namespace vornide::module
