// SipHash-1-3 over byte strings: the function CPython 3.14 hashes str and
// bytes with (Python/pyhash.c, `sys.hash_info.algorithm == "siphash13"`),
// keyed by the interpreter's per-process secret.
//
// The decoder computes the hashes of long object keys itself, four at a
// time in the lanes of one AVX2 register, and stores each in its new str
// before the dict insertion that would otherwise hash it alone: SipHash is a
// chain of dependent adds and rotates, so one string at a time leaves most
// of the processor idle. A key of 89 bytes costs CPython's scalar loop about
// 37 ns, a sixth of the whole decode of a document made of such keys.
//
// Only the start-up self-test (module/str_hash.h), which compares these
// hashes with hash() on probe strings, lets the decoder use them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "swar/isa.h"

namespace vornide::decode {

struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

namespace detail {

[[nodiscard]] constexpr std::uint64_t load_le64(const unsigned char *p) noexcept {
  std::uint64_t w = 0;
  for (int i = 7; i >= 0; --i) {
    w = (w << 8) | p[i];
  }
  return w;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  constexpr void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One compression round per message word.
  constexpr void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// The initial state: the key xor-ed with the ASCII of "somepseudorandomlygeneratedbytes".
inline constexpr std::uint64_t SIP_C0 = 0x736f6d6570736575ULL;
inline constexpr std::uint64_t SIP_C1 = 0x646f72616e646f6dULL;
inline constexpr std::uint64_t SIP_C2 = 0x6c7967656e657261ULL;
inline constexpr std::uint64_t SIP_C3 = 0x7465646279746573ULL;

} // namespace detail

// The reference: one string, byte by byte where it matters, on any target.
// The message is the text as little-endian 8-byte words, then a last word
// of the 0..7 remaining bytes with the length's low byte on top.
[[nodiscard]] constexpr std::uint64_t siphash13(SipKey key, const unsigned char *s,
                                                std::size_t n) noexcept {
  detail::SipState st{key.k0 ^ detail::SIP_C0, key.k1 ^ detail::SIP_C1, key.k0 ^ detail::SIP_C2,
                      key.k1 ^ detail::SIP_C3};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    st.absorb(detail::load_le64(s + i));
  }
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t j = 0; i + j < n; ++j) {
    last |= static_cast<std::uint64_t>(s[i + j]) << (8 * j);
  }
  st.absorb(last);
  st.v2 ^= 0xff;
  st.round();
  st.round();
  st.round();
  return st.v0 ^ st.v1 ^ st.v2 ^ st.v3;
}

// CPython's hash of a non-empty byte string from its SipHash: -1 marks an
// error in the C API, so a hash of -1 becomes -2.
[[nodiscard]] constexpr std::int64_t py_hash_from_sip(std::uint64_t h) noexcept {
  const auto x = static_cast<std::int64_t>(h);
  return x == -1 ? -2 : x;
}

// Strings the 4-lane kernel takes: at least 8 bytes each (so that the last
// 0..7 bytes can be read as the tail of an in-bounds word).
inline constexpr std::size_t SIP_X4_MIN_LEN = 8;

#if defined(VORNIDE_HAVE_AVX2_KERNEL)
// out[i] = siphash13(key, s[i], n[i]) for four strings of at least
// SIP_X4_MIN_LEN bytes; reads only s[i][0, n[i]). Returns a mask with bit i
// set when s[i] holds a byte of 0x80 or more (is not ASCII). Needs AVX2 (the
// caller checks swar::x86_features()).
[[nodiscard]] unsigned siphash13_x4_avx2(SipKey key, const char *const s[4], const std::size_t n[4],
                                         std::uint64_t out[4]) noexcept;
#endif

} // namespace vornide::decode
