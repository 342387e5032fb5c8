#include "decode/long_keys.h"

#include <algorithm>

#include "decode/key_cache.h"
#include "decode/sip_hash.h"
#include "module/str_hash.h"

namespace vornide::decode {

bool LongKeys::refill(const Node *from) noexcept {
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
  if (met_ < LONG_KEYS_BEFORE_SEARCH) {
    ++met_;
    return false;
  }
  const Node *p = std::max(searched_, from);
  count_ = 0;
  next_ = 0;
  for (; p < end_ && count_ < LONG_KEY_WINDOW; ++p) {
    if (p->kind == NodeKind::String && p->flag != 0 && p->len > KEY_CACHE_MAX_LEN) {
      window_[count_++].record = p;
    }
  }
  searched_ = p;
  if (count_ == 0) {
    return false;
  }
  const SipKey key = module::sip_key();
  for (std::uint32_t i = 0; i < count_; i += 4) {
    // A last batch of fewer than four repeats its last key in the free lanes.
    const char *s[4];
    std::size_t n[4];
    for (std::uint32_t j = 0; j < 4; ++j) {
      const Node *r = window_[std::min(i + j, count_ - 1)].record;
      s[j] = r->str;
      n[j] = r->len;
    }
    std::uint64_t sip[4];
    const unsigned not_ascii = siphash13_x4_avx2(key, s, n, sip);
    for (std::uint32_t j = 0; j < 4 && i + j < count_; ++j) {
      // -1, never a hash, marks a text that is made the ordinary way.
      window_[i + j].hash = (not_ascii >> j) & 1u ? -1 : module::str_hash_from_sip(sip[j]);
    }
  }
  return true;
#else
  (void)from;
  return false;
#endif
}

} // namespace vornide::decode
