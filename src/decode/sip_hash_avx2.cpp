// SipHash-1-3 of four strings at once, one per 64-bit lane of an AVX2
// register (see sip_hash.h).
//
// A round is a chain of adds, xors and rotates where each step waits for the
// one before; a lone hash keeps one or two of the processor's ALUs busy. Four
// independent chains in the lanes of one register cost the vector unit about
// what one costs the scalar unit. AVX2 has no 64-bit rotate: rotations by 32
// and 16 are shuffles, the others two shifts and an or.
//
// Lanes of different lengths absorb different numbers of words. All four
// absorb together up to the shortest's last full word; from there each
// lane's state advances only while it has words left (its last word being
// the tail with the length byte), the finished lanes keeping theirs through a
// blend. The three closing rounds are common again.
//
// The words are or-ed together on the way, which tells the caller which
// texts are ASCII without another pass over them.
#include "decode/sip_hash.h"

#if defined(VORNIDE_HAVE_AVX2_KERNEL)

#include <immintrin.h>

#include <algorithm>

#include "swar/words.h"

#define VORNIDE_SIP_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace vornide::decode {
namespace {

template <int B> VORNIDE_SIP_AVX2 __m256i rotl(__m256i x) noexcept {
  return _mm256_or_si256(_mm256_slli_epi64(x, B), _mm256_srli_epi64(x, 64 - B));
}

VORNIDE_SIP_AVX2 __m256i rotl32(__m256i x) noexcept {
  return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
}

// Byte j of each lane takes byte (j - 2) mod 8.
VORNIDE_SIP_AVX2 __m256i rotl16(__m256i x) noexcept {
  const __m256i order = _mm256_setr_epi8(6, 7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13, 6, 7,
                                         0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13);
  return _mm256_shuffle_epi8(x, order);
}

struct Lanes {
  __m256i v0, v1, v2, v3;
};

VORNIDE_SIP_AVX2 void sip_round(Lanes &s) noexcept {
  s.v0 = _mm256_add_epi64(s.v0, s.v1);
  s.v1 = rotl<13>(s.v1);
  s.v1 = _mm256_xor_si256(s.v1, s.v0);
  s.v0 = rotl32(s.v0);
  s.v2 = _mm256_add_epi64(s.v2, s.v3);
  s.v3 = rotl16(s.v3);
  s.v3 = _mm256_xor_si256(s.v3, s.v2);
  s.v0 = _mm256_add_epi64(s.v0, s.v3);
  s.v3 = rotl<21>(s.v3);
  s.v3 = _mm256_xor_si256(s.v3, s.v0);
  s.v2 = _mm256_add_epi64(s.v2, s.v1);
  s.v1 = rotl<17>(s.v1);
  s.v1 = _mm256_xor_si256(s.v1, s.v2);
  s.v2 = rotl32(s.v2);
}

VORNIDE_SIP_AVX2 void absorb(Lanes &s, __m256i m) noexcept {
  s.v3 = _mm256_xor_si256(s.v3, m);
  sip_round(s);
  s.v0 = _mm256_xor_si256(s.v0, m);
}

VORNIDE_SIP_AVX2 __m256i blend(__m256i old_value, __m256i new_value, __m256i take_new) noexcept {
  return _mm256_blendv_epi8(old_value, new_value, take_new);
}

} // namespace

__attribute__((target("avx2"))) unsigned siphash13_x4_avx2(SipKey key, const char *const s[4],
                                                           const std::size_t n[4],
                                                           std::uint64_t out[4]) noexcept {
  const __m256i k0 = _mm256_set1_epi64x(static_cast<long long>(key.k0));
  const __m256i k1 = _mm256_set1_epi64x(static_cast<long long>(key.k1));
  Lanes st{
      _mm256_xor_si256(k0, _mm256_set1_epi64x(static_cast<long long>(detail::SIP_C0))),
      _mm256_xor_si256(k1, _mm256_set1_epi64x(static_cast<long long>(detail::SIP_C1))),
      _mm256_xor_si256(k0, _mm256_set1_epi64x(static_cast<long long>(detail::SIP_C2))),
      _mm256_xor_si256(k1, _mm256_set1_epi64x(static_cast<long long>(detail::SIP_C3))),
  };
  std::size_t full[4];
  std::uint64_t last[4];
  // Every byte of each lane's text, or-ed together: the top bits say
  // whether the text is ASCII.
  std::uint64_t bytes_or[4];
  for (int i = 0; i < 4; ++i) {
    full[i] = n[i] / 8;
    // n >= 8: the tail's bytes end an in-bounds word.
    const std::uint64_t tail = swar::tail_word(s[i], n[i], n[i] % 8);
    bytes_or[i] = tail;
    last[i] = tail | (static_cast<std::uint64_t>(n[i]) << 56);
  }
  const std::size_t common = std::min(std::min(full[0], full[1]), std::min(full[2], full[3]));
  __m256i common_or = _mm256_setzero_si256();
  for (std::size_t w = 0; w < common; ++w) {
    const std::size_t at = 8 * w;
    const __m256i m = _mm256_set_epi64x(static_cast<long long>(swar::load_u64(s[3] + at)),
                                        static_cast<long long>(swar::load_u64(s[2] + at)),
                                        static_cast<long long>(swar::load_u64(s[1] + at)),
                                        static_cast<long long>(swar::load_u64(s[0] + at)));
    common_or = _mm256_or_si256(common_or, m);
    absorb(st, m);
  }
  // Lane i has full[i] + 1 words: its full words, then `last`.
  const std::size_t words = std::max(std::max(full[0], full[1]), std::max(full[2], full[3])) + 1;
  const __m256i word_count =
      _mm256_set_epi64x(static_cast<long long>(full[3] + 1), static_cast<long long>(full[2] + 1),
                        static_cast<long long>(full[1] + 1), static_cast<long long>(full[0] + 1));
  for (std::size_t w = common; w < words; ++w) {
    long long m[4];
    for (int i = 0; i < 4; ++i) {
      // An in-bounds word even where the lane has none left (full >= 1).
      const std::uint64_t word = swar::load_u64(s[i] + 8 * std::min(w, full[i] - 1));
      bytes_or[i] |= word; // the lane's own text, whether it is done or not
      m[i] = static_cast<long long>(w < full[i] ? word : last[i]);
    }
    const __m256i active =
        _mm256_cmpgt_epi64(word_count, _mm256_set1_epi64x(static_cast<long long>(w)));
    Lanes next = st;
    absorb(next, _mm256_set_epi64x(m[3], m[2], m[1], m[0]));
    st.v0 = blend(st.v0, next.v0, active);
    st.v1 = blend(st.v1, next.v1, active);
    st.v2 = blend(st.v2, next.v2, active);
    st.v3 = blend(st.v3, next.v3, active);
  }
  st.v2 = _mm256_xor_si256(st.v2, _mm256_set1_epi64x(0xff));
  sip_round(st);
  sip_round(st);
  sip_round(st);
  const __m256i h =
      _mm256_xor_si256(_mm256_xor_si256(st.v0, st.v1), _mm256_xor_si256(st.v2, st.v3));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), h);
  // A byte's top bit for each of the 32 bytes of the or-ed words.
  const auto common_high = static_cast<unsigned>(_mm256_movemask_epi8(common_or));
  unsigned wide = 0;
  for (int i = 0; i < 4; ++i) {
    const bool high =
        ((common_high >> (8 * i)) & 0xFFu) != 0 || (bytes_or[i] & 0x8080808080808080ULL) != 0;
    wide |= static_cast<unsigned>(high) << i;
  }
  return wide;
}

} // namespace vornide::decode

#endif
