#include "strings/write_str.h"

#include "strings/escape_table.h"
#include "swar/escape_scan.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "swar/cpu_features.h"
#include "swar/isa.h"
#include "swar/words.h"

#if defined(VORNIDE_HAVE_SSE2)
#include <emmintrin.h>
#elif defined(VORNIDE_HAVE_NEON)
#include <arm_neon.h>
#endif

namespace vornide::strings {

namespace {

// Writes the escape for c at out; returns the end.
inline char *put_escape(char *out, unsigned char c) noexcept {
  std::uint8_t letter = escape_table[c];
  out[0] = '\\';
  out[1] = static_cast<char>(letter);
  if (letter != 'u') {
    return out + 2;
  }
  out[2] = '0';
  out[3] = '0';
  out[4] = HEX_DIGITS[c >> 4];
  out[5] = HEX_DIGITS[c & 0xF];
  return out + 6;
}

// One loop, two phases. The vector phase (SSE2 on x86-64, NEON on aarch64)
// takes 16 bytes a step while at least 16 remain; the word phase that follows
// is a complete kernel on its own: 8 bytes a step while at least 16 remain (so
// that after a vector phase, which leaves fewer than 16, it never runs), then the last
// 8..15 bytes as two overlapping words, 4..7 as two overlapping half-words,
// and whatever is flagged byte by byte. Every vector or word step stores
// first and tests after: clean input is copied in one pass, and the bytes
// written after a hit are overwritten when the loop resumes there.
//
// Room accounting: the first reservation of n + 18 covers the opening quote,
// all n bytes copied through, one 6-byte escape, the closing quote and the
// slack of a 16-byte store that starts at the last clean byte. After each
// escape, (n - i) + 23 covers the rest of the input, the next escape, the
// closing quote and a full 16-byte store past the end of the remaining input.
//
// `start` bytes of s (a clean prefix) may already stand after the opening
// quote at the cursor, copied there by a wider phase (write_str_avx2.cpp)
// within the same n + 18 bytes of room; the loop resumes behind them.
template <bool USE_VECTOR>
[[nodiscard]] inline bool escape_phases(dumps::OutputBuffer &buf, const char *s, std::size_t n,
                                        std::size_t start = 0) noexcept {
  if (!buf.reserve(n + 18)) {
    return false;
  }
  char *out = buf.cursor();
  *out++ = '"';
  out += start;
  std::size_t i = start;
  // Input before this index was copied through unchanged: no escape was
  // written for it since (see the vector phase's last step).
  [[maybe_unused]] std::size_t copied_from = 0;
  for (;;) {
#if defined(VORNIDE_HAVE_SSE2)
    if constexpr (USE_VECTOR) {
      const __m128i limit = _mm_set1_epi8(0x1F);
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const auto hit_mask = [&](__m128i v) {
        // b <= 0x1F as unsigned  <=>  min(b, 0x1F) == b
        const __m128i is_control = _mm_cmpeq_epi8(_mm_min_epu8(v, limit), v);
        const __m128i hits = _mm_or_si128(
            is_control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        return static_cast<unsigned>(_mm_movemask_epi8(hits));
      };
      while (i + 16 <= n) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
        unsigned mask = hit_mask(v);
        if (mask == 0) {
          i += 16;
          out += 16;
          continue;
        }
        unsigned k = static_cast<unsigned>(std::countr_zero(mask));
        i += k;
        out += k;
        goto escape;
      }
      // The last 1..15 bytes as the 16 that end the input, when the ones
      // read again were copied through unchanged: they are stored again
      // over their own copies, and their lanes are dropped from the mask
      // (they were clean). One step instead of the word phase's words,
      // half-words and bytes, whose choice varies with every length.
      if (i < n && n >= 16 && n - 16 >= copied_from) {
        const std::size_t again = i + 16 - n; // 1..15
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + n - 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out - again), v);
        const unsigned mask = hit_mask(v) >> again;
        if (mask == 0) {
          out += n - i;
          break;
        }
        const auto k = static_cast<unsigned>(std::countr_zero(mask));
        i += k;
        out += k;
        goto escape;
      }
    }
#elif defined(VORNIDE_HAVE_NEON)
    if constexpr (USE_VECTOR) {
      const uint8x16_t limit = vdupq_n_u8(0x20);
      const uint8x16_t quote = vdupq_n_u8('"');
      const uint8x16_t backslash = vdupq_n_u8('\\');
      while (i + 16 <= n) {
        const uint8x16_t v = vld1q_u8(reinterpret_cast<const std::uint8_t *>(s + i));
        vst1q_u8(reinterpret_cast<std::uint8_t *>(out), v);
        const uint8x16_t hits =
            vorrq_u8(vcltq_u8(v, limit), vorrq_u8(vceqq_u8(v, quote), vceqq_u8(v, backslash)));
        // NEON has no movemask: shifting each 16-bit lane right by 4 and
        // narrowing it to 8 bits keeps one nibble of each byte's 0x00/0xFF
        // flag, so the 16 flags become 64 bits, four per byte, in order.
        const std::uint64_t nibbles =
            vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(hits), 4)), 0);
        if (nibbles == 0) {
          i += 16;
          out += 16;
          continue;
        }
        const unsigned k = static_cast<unsigned>(std::countr_zero(nibbles)) / 4;
        i += k;
        out += k;
        goto escape;
      }
    }
#else
    static_assert(!USE_VECTOR, "no vector phase in this build");
#endif
    // The lowest flagged lane of escape_lanes is always a real hit (a false
    // flag only ever sits above one), so it is where the escape goes.
    while (n - i >= 16) {
      std::uint64_t word = swar::load_u64(s + i);
      std::memcpy(out, &word, 8);
      if (std::uint64_t lanes = swar::escape_lanes(word); lanes != 0) {
        std::size_t k = static_cast<std::size_t>(std::countr_zero(lanes)) / 8;
        i += k;
        out += k;
        goto escape;
      }
      i += 8;
      out += 8;
    }
    // Fewer than 16 bytes left: test them as two overlapping words that lie
    // inside the input (never past its end), and copy them the same way when
    // clean. Any flagged lane sends the rest to the byte phase, which decides.
    if (std::size_t rem = n - i; rem >= 8) {
      std::uint64_t head = swar::load_u64(s + i);
      std::uint64_t tail = swar::load_u64(s + n - 8);
      if ((swar::escape_lanes(head) | swar::escape_lanes(tail)) == 0) {
        std::memcpy(out, &head, 8);
        std::memcpy(out + rem - 8, &tail, 8);
        out += rem;
        break;
      }
      if (swar::escape_lanes(head) == 0) {
        std::memcpy(out, &head, 8);
        i += 8;
        out += 8;
      }
    } else if (rem >= 4) {
      std::uint32_t head = swar::load_u32(s + i);
      std::uint32_t tail = swar::load_u32(s + n - 4);
      if ((swar::escape_lanes32(head) | swar::escape_lanes32(tail)) == 0) {
        std::memcpy(out, &head, 4);
        std::memcpy(out + rem - 4, &tail, 4);
        out += rem;
        break;
      }
    }
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (escape_table[c] != 0) {
        goto escape;
      }
      *out++ = static_cast<char>(c);
      ++i;
    }
    break;

  escape:
    out = put_escape(out, static_cast<unsigned char>(s[i]));
    ++i;
    copied_from = i;
    buf.set_end(out);
    if (!buf.reserve((n - i) + 23)) {
      return false;
    }
    out = buf.cursor();
    if (i >= n) {
      break;
    }
  }
  *out++ = '"';
  buf.set_end(out);
  return true;
}

} // namespace

#if defined(VORNIDE_HAVE_AVX2_KERNEL)
// The processor's answer, worked out once when the module loads.
const bool avx2_escaper = swar::x86_features().avx2;

bool escape_avx2_available() noexcept { return avx2_escaper; }

bool detail::write_escaped_after(dumps::OutputBuffer &buf, const char *s, std::size_t n,
                                 std::size_t start) noexcept {
  return escape_phases<true>(buf, s, n, start);
}
#endif

bool write_escaped(dumps::OutputBuffer &buf, const char *s, std::size_t n) noexcept {
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
  // Below 32 bytes the 32-byte phase would never run.
  if (n >= 32 && avx2_escaper) {
    return write_escaped_avx2(buf, s, n);
  }
#endif
#if defined(VORNIDE_HAVE_SSE2) || defined(VORNIDE_HAVE_NEON)
  return escape_phases<true>(buf, s, n);
#else
  return escape_phases<false>(buf, s, n);
#endif
}

bool write_escaped_word(dumps::OutputBuffer &buf, const char *s, std::size_t n) noexcept {
  return escape_phases<false>(buf, s, n);
}

#if defined(VORNIDE_HAVE_SSE2)
bool write_escaped_sse2(dumps::OutputBuffer &buf, const char *s, std::size_t n) noexcept {
  return escape_phases<true>(buf, s, n);
}
#endif

#if defined(VORNIDE_HAVE_NEON)
bool write_escaped_neon(dumps::OutputBuffer &buf, const char *s, std::size_t n) noexcept {
  return escape_phases<true>(buf, s, n);
}
#endif

bool write_escaped_reference(dumps::OutputBuffer &buf, const char *s, std::size_t n) noexcept {
  if (!buf.reserve(n * 6 + 2)) {
    return false;
  }
  char *out = buf.cursor();
  *out++ = '"';
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (escape_table[c] != 0) {
      out = put_escape(out, c);
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  *out++ = '"';
  buf.set_end(out);
  return true;
}

} // namespace vornide::strings
