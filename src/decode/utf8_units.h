// UTF-8 into code units, for the strings of loads that are not ASCII: the
// measuring pass (characters and code unit width), the scalar decoder, and
// vector decoders into 1- and 2-byte units. The scalar decoder spends a
// mispredicted branch at every change between one-, two- and three-byte
// characters, which mixed text (words of Cyrillic, Arabic or accented Latin
// between ASCII spaces and punctuation) hits every few characters; the
// vector decoders have no per-character branch.
//
// Uses no Python API, so the fuzzers link it too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "swar/isa.h"
#include "swar/words.h"

namespace vornide::decode::detail {

struct Utf8Measure {
  std::size_t chars;
  int width; // code unit bytes: 1, 2 or 4
};

// Eight bytes at a time. In each lane, bit 7 of
//   w & ~(w << 1)                          marks a continuation byte 10xxxxxx,
//   w & (w << 1) & (w<<2 | w<<3 | w<<4 | w<<5)  a byte of 11xxxxxx with one
//                                          of bits 5..2 set: 0xC4 and above,
//   w & (w << 1) & (w << 2) & (w << 3)     a byte 1111xxxx: 0xF0 and above.
// A shift moves a lane's bits up within the lane; what crosses into the next
// lane lands below bit 7 and is masked off. Continuation marks are summed in
// byte lanes (at most 255 words between two folds).
[[nodiscard]] inline Utf8Measure measure_utf8(const char *s, std::size_t n) noexcept {
  std::size_t continuation = 0;
  std::uint64_t wide = 0;
  std::uint64_t astral = 0;
  std::size_t i = 0;
  const auto mark = [&](std::uint64_t w, std::uint64_t &lanes) {
    lanes += (w & ~(w << 1) & swar::LANE_HIGHS) >> 7;
    const std::uint64_t lead = w & (w << 1);
    wide |= lead & ((w << 2) | (w << 3) | (w << 4) | (w << 5));
    astral |= lead & (w << 2) & (w << 3);
  };
  const auto fold = [](std::uint64_t lanes) -> std::size_t {
    const std::uint64_t pairs = (lanes & 0x00FF00FF00FF00FF) + ((lanes >> 8) & 0x00FF00FF00FF00FF);
    return static_cast<std::size_t>((pairs * 0x0001000100010001) >> 48);
  };
  while (i + 8 <= n) {
    std::uint64_t lanes = 0;
    const std::size_t stop = i + 8 * 255 < n ? i + 8 * 255 : n;
    for (; i + 8 <= stop; i += 8) {
      mark(swar::load_u64(s + i), lanes);
    }
    continuation += fold(lanes);
  }
  std::uint64_t lanes = 0;
  mark(swar::tail_word(s, n, n - i), lanes);
  continuation += fold(lanes);
  const int width = (astral & swar::LANE_HIGHS) != 0 ? 4 : (wide & swar::LANE_HIGHS) != 0 ? 2 : 1;
  return {n - continuation, width};
}

// The reference for measure_utf8, one byte at a time: the largest byte is
// the lead byte of the widest character.
[[nodiscard]] inline Utf8Measure measure_utf8_bytes(const char *s, std::size_t n) noexcept {
  std::size_t continuation = 0;
  unsigned max_byte = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned b = static_cast<unsigned char>(s[i]);
    continuation += (b & 0xC0) == 0x80 ? 1 : 0;
    max_byte = b > max_byte ? b : max_byte;
  }
  return {n - continuation, max_byte >= 0xF0 ? 4 : max_byte >= 0xC4 ? 2 : 1};
}

// Decodes n bytes of valid UTF-8 into code units of type Unit (1, 2 or 4
// bytes wide), each wide enough for every character of the text. ASCII runs
// are taken eight bytes at a time; a run of multi-byte characters pays no
// such test.
template <typename Unit>
inline void write_utf8_units(const std::uint8_t *p, std::size_t n, Unit *out) noexcept {
  const std::uint8_t *const end = p + n;
  while (p < end) {
    const std::uint32_t b0 = p[0];
    if (b0 < 0x80) {
      while (end - p >= 8 && (swar::load_u64(p) & swar::LANE_HIGHS) == 0) {
        for (int k = 0; k < 8; ++k) {
          out[k] = static_cast<Unit>(p[k]);
        }
        p += 8;
        out += 8;
      }
      while (p < end && *p < 0x80) {
        *out++ = static_cast<Unit>(*p++);
      }
      continue;
    }
    std::uint32_t c;
    if (b0 < 0xE0) {
      c = ((b0 & 0x1F) << 6) | (p[1] & 0x3Fu);
      p += 2;
    } else if (b0 < 0xF0) {
      c = ((b0 & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      p += 3;
    } else {
      c = ((b0 & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      p += 4;
    }
    *out++ = static_cast<Unit>(c);
  }
}

// How far a kernel got: it decodes a prefix of the text (whole characters)
// and leaves the rest, at most a few dozen bytes, to the scalar decoder.
struct Utf8UnitsProgress {
  std::size_t bytes; // input consumed
  std::size_t units; // code units written
};

#if defined(VORNIDE_HAVE_AVX2_KERNEL)

// Whether this processor runs the kernels below (AVX2 and the operating
// system's support for its registers). Detected once, then a load.
[[nodiscard]] bool utf8_units_avx2_available() noexcept;

// measure_utf8 32 bytes at a time (any bytes, as measure_utf8).
[[nodiscard]] Utf8Measure measure_utf8_avx2(const char *s, std::size_t n) noexcept;

// `p[0..n)` is valid UTF-8 whose characters all fit the unit (U+00FF and
// below for 1-byte units, U+FFFF and below for 2-byte ones), as the
// measuring pass established; `out` has room for `units` code units, the
// number of characters in the whole text. Neither reads past p + n nor
// writes past out + units.
[[nodiscard]] Utf8UnitsProgress utf8_to_ucs1_avx2(const std::uint8_t *p, std::size_t n,
                                                  std::uint8_t *out, std::size_t units) noexcept;
[[nodiscard]] Utf8UnitsProgress utf8_to_ucs2_avx2(const std::uint8_t *p, std::size_t n,
                                                  std::uint16_t *out, std::size_t units) noexcept;

#endif

// write_utf8_units into 1- or 2-byte units with the vector kernel in front
// where `vector` (the caller's answer from utf8_units_avx2_available, false
// in builds without the kernels): the kernel decodes a prefix of whole
// characters and the scalar decoder the rest. `units` is the text's
// character count (measure_utf8).
template <typename Unit>
inline void decode_utf8_units(const std::uint8_t *p, std::size_t n, Unit *out,
                              [[maybe_unused]] std::size_t units,
                              [[maybe_unused]] bool vector) noexcept {
  static_assert(sizeof(Unit) <= 2);
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
  if (vector) {
    Utf8UnitsProgress done;
    if constexpr (sizeof(Unit) == 1) {
      done = utf8_to_ucs1_avx2(p, n, out, units);
    } else {
      done = utf8_to_ucs2_avx2(p, n, out, units);
    }
    p += done.bytes;
    n -= done.bytes;
    out += done.units;
  }
#endif
  write_utf8_units(p, n, out);
}

} // namespace vornide::decode::detail
