#include "decode/key_cache.h"

#include <new>

namespace vornide::decode {

KeyCache *key_cache_new() noexcept {
  auto *slots = new (std::nothrow) KeySlot[KEY_CACHE_SLOTS]();
  if (slots == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  auto *cache = new (std::nothrow) KeyCache{slots, KEY_CACHE_SLOTS};
  if (cache == nullptr) {
    delete[] slots;
    PyErr_NoMemory();
    return nullptr;
  }
  return cache;
}

void key_cache_clear(KeyCache *cache) noexcept {
  for (std::size_t i = 0; i < cache->slot_count; ++i) {
    cache->slots[i].key.reset();
  }
}

void key_cache_free(KeyCache *cache) noexcept {
  key_cache_clear(cache);
  delete[] cache->slots;
  delete cache;
}

} // namespace vornide::decode
