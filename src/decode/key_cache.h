// Per-interpreter cache of short ASCII object keys.
//
// Documents repeat the same member names in every record; returning the same
// str object for a key seen before saves an allocation, a copy and a hash per
// member. Direct-mapped: a key lives only in the slot chosen by the low bits
// of its hash, and a new key evicts whatever the slot held.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/py_ref.h"
#include "swar/words.h"

namespace vornide::decode {

struct KeySlot {
  std::uint64_t hash = 0;
  Ref key; // a compact ASCII str of <= 64 chars, or empty
};

class LongKeys;

struct KeyCache {
  KeySlot *slots;
  std::size_t slot_count;
  // The hashes of the long keys ahead, while a document is being built and
  // the long-key hashing is confirmed (long_keys.h); else null.
  LongKeys *long_keys = nullptr;
};

inline constexpr std::size_t KEY_CACHE_SLOTS = 2048;
inline constexpr std::size_t KEY_CACHE_MAX_LEN = 64;

// Every slot empty; null with MemoryError set on failure.
[[nodiscard]] KeyCache *key_cache_new() noexcept;
// Drops every cached key; the table stays usable and simply misses afterwards.
void key_cache_clear(KeyCache *cache) noexcept;
// Clears, then frees both blocks.
void key_cache_free(KeyCache *cache) noexcept;

// Rotate-xor-multiply over little-endian 8-byte words, then one more step for
// the 0..7 remaining bytes (always taken, even when none remain).
[[nodiscard]] inline std::uint64_t key_hash(const char *bytes, std::size_t n) noexcept {
  // 2^64 / pi, rounded to the nearest integer: a constant with no structure
  // in its bits, so each multiply spreads every bit of its input upwards. It
  // is odd, which makes multiplying by it a bijection modulo 2^64: distinct
  // words never collide in one step.
  constexpr std::uint64_t K = 0x517cc1b727220a95ULL;
  std::uint64_t h = n;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    h = (((h << 5) | (h >> 59)) ^ swar::load_u64(bytes + i)) * K;
  }
  std::uint64_t t = swar::tail_word(bytes, n, n - i);
  h = (((h << 5) | (h >> 59)) ^ t) * K;
  return h;
}

} // namespace vornide::decode
