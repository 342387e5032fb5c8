// UTF-8 to 1- and 2-byte code units with AVX2 (see utf8_units.h).
//
// The text goes in blocks of 64 bytes. A block without a byte of 128 or
// more is widened (or copied) whole. Otherwise the block's mask of the bytes
// that end a character (those followed by a byte that is not 10xxxxxx) is
// taken once, and steps through it decode every character that ends in the
// next eight bytes: that eight-bit slice of the mask selects, from a table
// of 256 shuffles, one that gathers each such character into a 32-bit lane,
// its bytes in reverse order,
//
//   one byte     [c,  -,  -,  -]
//   two bytes    [c1, b0, -,  -]
//   three bytes  [c2, c1, b0, -]
//
// since a step starts where a character starts, the slice alone gives every
// character's extent. In that layout one formula decodes every length: the
// low byte is ASCII or a continuation byte, whose bit 6 is clear, so its low
// seven bits are its payload; byte 1 gives six bits (a two-byte lead's bit 5
// is clear too), byte 2 four. Texts the kernels accept hold no four-byte
// characters, so some character ends in any eight bytes.
//
// The next step's position depends only on the mask taken for the block,
// not on a load at the position itself, which keeps the loop's chain short.
// A block of three-byte characters only, which the steps would take two or
// three at a time, goes in two fixed steps of eight instead.
#include "decode/utf8_units.h"

#if defined(VORNIDE_HAVE_AVX2_KERNEL)

#include <immintrin.h>

#define VORNIDE_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt")))
#define VORNIDE_AVX2_INLINE VORNIDE_TARGET_AVX2 __attribute__((always_inline)) inline
#define VORNIDE_AVX2_INLINE_LAMBDA                                                                 \
  __attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt"), always_inline))

namespace vornide::decode::detail {
namespace {

struct alignas(32) ShuffleTable {
  std::uint8_t row[256][32];
};

// Row `ends`: lane j gathers the j-th character that ends in bytes 0..7,
// the first starting at byte 0 and each later one after the previous end.
constexpr ShuffleTable make_shuffles() noexcept {
  ShuffleTable t{};
  for (unsigned ends = 0; ends < 256; ++ends) {
    for (auto &b : t.row[ends]) {
      b = 0x80; // pshufb writes zero
    }
    unsigned start = 0;
    unsigned lane = 0;
    for (unsigned e = 0; e < 8; ++e) {
      if (((ends >> e) & 1) == 0) {
        continue;
      }
      const unsigned len = e + 1 - start;
      // Longer runs are no character of the texts the kernels take; their
      // lanes stay zero.
      for (unsigned k = 0; k < len && k < 3; ++k) {
        t.row[ends][4 * lane + k] = static_cast<std::uint8_t>(e - k);
      }
      ++lane;
      start = e + 1;
    }
  }
  return t;
}

constexpr ShuffleTable SHUFFLES = make_shuffles();

// The code points of the characters gathered into the 32-bit lanes of x
// (layout above), packed to eight 16-bit values.
VORNIDE_AVX2_INLINE __m128i decode_lanes(__m256i x) noexcept {
  const __m256i low = _mm256_and_si256(x, _mm256_set1_epi32(0x7F));
  const __m256i mid = _mm256_and_si256(_mm256_srli_epi32(x, 2), _mm256_set1_epi32(0xFC0));
  const __m256i top = _mm256_and_si256(_mm256_srli_epi32(x, 4), _mm256_set1_epi32(0xF000));
  const __m256i value = _mm256_or_si256(_mm256_or_si256(low, mid), top);
  return _mm_packus_epi32(_mm256_castsi256_si128(value), _mm256_extracti128_si256(value, 1));
}

// Decodes the characters that end in in[0..8); `ends` is the mask of the
// bytes that end one.
VORNIDE_AVX2_INLINE __m128i decode_step(__m128i in, unsigned ends) noexcept {
  const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i *>(SHUFFLES.row[ends]));
  return decode_lanes(_mm256_shuffle_epi8(_mm256_broadcastsi128_si256(in), shuffle));
}

// Eight three-byte characters at p: bytes 0..11 in the low half, 12..23 in
// the high one, each gathered by the same fixed shuffle.
VORNIDE_AVX2_INLINE __m128i decode_eight_3byte(const std::uint8_t *p) noexcept {
  const __m256i in = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 12)), 1);
  const __m256i shuffle = _mm256_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9,
                                           -128, 2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11,
                                           10, 9, -128);
  return decode_lanes(_mm256_shuffle_epi8(in, shuffle));
}

// The end mask of a block of three-byte characters only (Chinese, Japanese
// and Korean text without spaces): ends at bytes 2, 5, ..., 62.
constexpr std::uint64_t RUN3_ENDS = 0x4924924924924924;

// Bit k set when byte k + 1 of the 64 bytes at p starts a character, i.e.
// byte k ends one; bit 63 stays clear, its answer being in the next block.
// Bytes 10xxxxxx are, as signed bytes, the ones below -64.
VORNIDE_AVX2_INLINE std::uint64_t end_mask(__m256i lo, __m256i hi) noexcept {
  const __m256i floor = _mm256_set1_epi8(-0x40);
  const auto cont_lo =
      static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(floor, lo)));
  const auto cont_hi =
      static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(floor, hi)));
  return ~(cont_lo | (std::uint64_t{cont_hi} << 32)) >> 1;
}

// The table steps through a block's end mask from its start while they
// start at or before `last` (whose 16-byte read must stay in the block).
// Returns the bytes taken: more than `last`, or at most `last` where no
// character ends in eight bytes (not text these kernels take).
template <typename Unit, typename Put>
VORNIDE_AVX2_INLINE unsigned table_steps(const std::uint8_t *p, std::uint64_t ends, unsigned last,
                                         Unit *out, std::size_t &o, Put put) noexcept {
  unsigned j = 0;
  do {
    const auto slice = static_cast<unsigned>((ends >> j) & 0xFF);
    if (slice == 0) [[unlikely]] {
      return j;
    }
    put(out + o, decode_step(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + j)), slice));
    o += static_cast<unsigned>(_mm_popcnt_u32(slice));
    j += 32u - static_cast<unsigned>(_lzcnt_u32(slice));
  } while (j <= last);
  return j;
}

// The kernel for either unit: widen(out, lo, hi) stores 64 ASCII bytes as
// units at out, put(out, words) eight decoded units.
//
// A block's steps write eight units each, from at most popcount(ends) - 1
// characters on (every step decodes one or more), so that many characters
// plus eight must remain; near the end of the text they may not, and the
// scalar decoder takes over.
template <typename Unit, typename Widen, typename Put>
VORNIDE_AVX2_INLINE Utf8UnitsProgress decode_blocks(const std::uint8_t *p, std::size_t n, Unit *out,
                                                    std::size_t units, Widen widen,
                                                    Put put) noexcept {
  std::size_t i = 0;
  std::size_t o = 0;
  while (n - i >= 64) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(lo, hi)) == 0) {
      if (units - o < 64) {
        return {i, o};
      }
      widen(out + o, lo, hi);
      i += 64;
      o += 64;
      continue;
    }
    const std::uint64_t ends = end_mask(lo, hi);
    if (units - o < static_cast<std::size_t>(_mm_popcnt_u64(ends)) + 8) {
      return {i, o};
    }
    if (ends == RUN3_ENDS) {
      // Sixteen characters in two fixed steps, where the table's steps
      // would take two or three at a time. (Only 2-byte units get here.)
      put(out + o, decode_eight_3byte(p + i));
      put(out + o + 8, decode_eight_3byte(p + i + 24));
      i += 48;
      o += 16;
      continue;
    }
    const unsigned taken = table_steps(p + i, ends, 48, out, o, put);
    i += taken;
    if (taken <= 48) [[unlikely]] {
      return {i, o}; // stuck: the scalar decoder finishes
    }
  }
  // A last block of 32 bytes (and texts of 32 to 63 bytes, which is where
  // it matters most), its mask's high half left empty.
  if (n - i >= 32) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
    const std::uint64_t ends = end_mask(lo, _mm256_setzero_si256()) & 0x7FFFFFFF;
    if (units - o >= static_cast<std::size_t>(_mm_popcnt_u64(ends)) + 8) {
      i += table_steps(p + i, ends, 16, out, o, put);
    }
  }
  return {i, o};
}

} // namespace

VORNIDE_TARGET_AVX2 Utf8Measure measure_utf8_avx2(const char *s, std::size_t n) noexcept {
  const auto *p = reinterpret_cast<const std::uint8_t *>(s);
  const __m256i floor = _mm256_set1_epi8(-0x40);
  std::size_t continuation = 0;
  __m256i top = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
    continuation += static_cast<unsigned>(
        _mm_popcnt_u32(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(floor, v)))));
    top = _mm256_max_epu8(top, v);
  }
  // The largest byte: halves, then quarters, ... of the 32 lanes.
  __m128i m = _mm_max_epu8(_mm256_castsi256_si128(top), _mm256_extracti128_si256(top, 1));
  m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
  m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
  m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
  m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
  const auto largest = static_cast<unsigned>(_mm_cvtsi128_si32(m) & 0xFF);
  const Utf8Measure rest = measure_utf8(s + i, n - i);
  const int width = largest >= 0xF0 ? 4 : largest >= 0xC4 ? 2 : 1;
  return {i - continuation + rest.chars, width > rest.width ? width : rest.width};
}

VORNIDE_TARGET_AVX2 Utf8UnitsProgress utf8_to_ucs2_avx2(const std::uint8_t *p, std::size_t n,
                                                        std::uint16_t *out,
                                                        std::size_t units) noexcept {
  return decode_blocks(
      p, n, out, units,
      [](std::uint16_t *at, __m256i lo, __m256i hi) VORNIDE_AVX2_INLINE_LAMBDA {
        const __m256i halves[2] = {lo, hi};
        for (int h = 0; h < 2; ++h) {
          _mm256_storeu_si256(reinterpret_cast<__m256i *>(at + 32 * h),
                              _mm256_cvtepu8_epi16(_mm256_castsi256_si128(halves[h])));
          _mm256_storeu_si256(reinterpret_cast<__m256i *>(at + 32 * h + 16),
                              _mm256_cvtepu8_epi16(_mm256_extracti128_si256(halves[h], 1)));
        }
      },
      [](std::uint16_t *at, __m128i words)
          VORNIDE_AVX2_INLINE_LAMBDA { _mm_storeu_si128(reinterpret_cast<__m128i *>(at), words); });
}

VORNIDE_TARGET_AVX2 Utf8UnitsProgress utf8_to_ucs1_avx2(const std::uint8_t *p, std::size_t n,
                                                        std::uint8_t *out,
                                                        std::size_t units) noexcept {
  return decode_blocks(
      p, n, out, units,
      [](std::uint8_t *at, __m256i lo, __m256i hi) VORNIDE_AVX2_INLINE_LAMBDA {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(at), lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(at + 32), hi);
      },
      [](std::uint8_t *at, __m128i words) VORNIDE_AVX2_INLINE_LAMBDA {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(at), _mm_packus_epi16(words, words));
      });
}

} // namespace vornide::decode::detail

#endif // VORNIDE_HAVE_AVX2_KERNEL
