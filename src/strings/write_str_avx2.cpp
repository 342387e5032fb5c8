// The 32-byte phase of the string escaper, for processors with AVX2.
//
// Keys, URLs and text are mostly long runs without a byte to escape; twice
// the SSE2 phase's width halves the steps over them (an 80-byte key: two
// steps and an overlapping last one instead of five and a last one). Only
// the clean run that starts the string is taken here: at the first 32-byte
// block that holds a quote, a backslash or a control byte, the SSE2 and
// word phases of write_str.cpp go on from that block's start and write the
// escapes, so this file has no escape writer of its own to keep in step.
//
// The function carries its own target attribute, and the file includes
// nothing that would instantiate shared code under it: everything it calls
// is compiled for the baseline.
#include "strings/write_str.h"

#include <cstddef>

#if defined(VORNIDE_HAVE_AVX2_KERNEL)

#include <immintrin.h>

namespace vornide::strings {
namespace {

// A bit for each of the 32 bytes that must be escaped: a quote, a
// backslash, or a control byte (b <= 0x1F as unsigned <=> min(b, 0x1F) == b).
__attribute__((target("avx2"), always_inline)) inline unsigned hit_mask(__m256i v) noexcept {
  const __m256i is_control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
  const __m256i hits =
      _mm256_or_si256(is_control, _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                                  _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm256_movemask_epi8(hits));
}

} // namespace

__attribute__((target("avx2"))) bool write_escaped_avx2(dumps::OutputBuffer &buf, const char *s,
                                                        std::size_t n) noexcept {
  // The room write_escaped_after counts on; every store below lies in it:
  // a 32-byte step stores s[i, i + 32) with i + 32 <= n, and the last step
  // stores the 32 bytes that end the input.
  if (!buf.reserve(n + 18)) {
    return false;
  }
  if (n < 32) {
    return detail::write_escaped_after(buf, s, n, 0);
  }
  char *const first = buf.cursor() + 1; // behind the opening quote
  std::size_t i = 0;
  while (i + 32 <= n) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(first + i), v);
    if (hit_mask(v) != 0) {
      return detail::write_escaped_after(buf, s, n, i);
    }
    i += 32;
  }
  if (i < n) {
    // The last 1..31 bytes as the 32 that end the input: bytes read again
    // were clean and are stored again over their own copies.
    const std::size_t again = i + 32 - n;
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + n - 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(first + n - 32), v);
    if ((hit_mask(v) >> again) != 0) {
      return detail::write_escaped_after(buf, s, n, i);
    }
  }
  first[n] = '"';
  first[-1] = '"';
  buf.set_end(first + n + 1);
  return true;
}

} // namespace vornide::strings

#endif
