#include "decode/key_cache.h"

#include <cstdlib>

namespace vornide::decode {

KeyCache *key_cache_new() noexcept {
  auto *slots = static_cast<KeySlot *>(std::calloc(KEY_CACHE_SLOTS, sizeof(KeySlot)));
  if (slots == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  auto *cache = static_cast<KeyCache *>(std::calloc(1, sizeof(KeyCache)));
  if (cache == nullptr) {
    std::free(slots);
    PyErr_NoMemory();
    return nullptr;
  }
  cache->slots = slots;
  cache->slot_count = KEY_CACHE_SLOTS;
  return cache;
}

void key_cache_clear(KeyCache *cache) noexcept {
  for (std::size_t i = 0; i < cache->slot_count; ++i) {
    Py_CLEAR(cache->slots[i].key);
  }
}

void key_cache_free(KeyCache *cache) noexcept {
  key_cache_clear(cache);
  if (cache->slot_count != 0) {
    std::free(cache->slots);
  }
  std::free(cache);
}

} // namespace vornide::decode
