// Property: on valid UTF-8 whose characters fit 1- or 2-byte code units, the
// vector decoder (followed by the scalar one for what it leaves, as loads
// runs them) writes exactly the scalar decoder's units, and neither reads
// past the text nor writes past the measured number of characters: both get
// blocks of exactly that size, so AddressSanitizer sees any access beyond.
// Other input is first cut to its longest valid prefix. The vector
// measuring pass is held against the byte-loop reference on any input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "decode/utf8_units.h"
#include "tape_util.h"

namespace {

namespace d = vornide::decode::detail;

// Length of the longest prefix of p[0..n) that is whole, valid UTF-8
// (shortest forms, no surrogates, at most U+10FFFF).
std::size_t valid_prefix(const std::uint8_t *p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned b = p[i];
    unsigned len;
    std::uint32_t min;
    std::uint32_t c;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, min = 0x80, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, min = 0x800, c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, min = 0x10000, c = b & 0x07;
    } else {
      return i;
    }
    if (n - i < len) {
      return i;
    }
    for (unsigned k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        return i;
      }
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return i;
    }
    i += len;
  }
  return n;
}

template <typename Unit>
void check(const std::uint8_t *text, std::size_t n, std::size_t chars,
           d::Utf8UnitsProgress (*kernel)(const std::uint8_t *, std::size_t, Unit *,
                                          std::size_t) noexcept) {
  std::unique_ptr<Unit[]> expected(new Unit[chars]);
  std::unique_ptr<Unit[]> got(new Unit[chars]);
  d::write_utf8_units(text, n, expected.get());
  const d::Utf8UnitsProgress done = kernel(text, n, got.get(), chars);
  if (done.bytes > n || done.units > chars) {
    fuzz::fail("the vector decoder went past the text or the units");
  }
  d::write_utf8_units(text + done.bytes, n - done.bytes, got.get() + done.units);
  if (std::memcmp(expected.get(), got.get(), chars * sizeof(Unit)) != 0) {
    for (std::size_t i = 0; i < chars; ++i) {
      if (expected[i] != got[i]) {
        std::fprintf(stderr, "first difference at unit %zu: %x vs %x (vector took %zu bytes)\n", i,
                     static_cast<unsigned>(expected[i]), static_cast<unsigned>(got[i]), done.bytes);
        break;
      }
    }
    fuzz::fail("vector and scalar decoders differ");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
  if (!d::utf8_units_avx2_available()) {
    return 0;
  }
  {
    std::unique_ptr<char[]> raw(new char[size]);
    std::memcpy(raw.get(), data, size);
    const d::Utf8Measure vector = d::measure_utf8_avx2(raw.get(), size);
    const d::Utf8Measure reference = d::measure_utf8_bytes(raw.get(), size);
    if (vector.chars != reference.chars || vector.width != reference.width) {
      fuzz::fail("vector and byte-loop measures differ");
    }
  }
  const std::size_t n = valid_prefix(data, size);
  std::unique_ptr<std::uint8_t[]> text(new std::uint8_t[n]);
  std::memcpy(text.get(), data, n);
  const d::Utf8Measure m = d::measure_utf8(reinterpret_cast<const char *>(text.get()), n);
  if (m.width == 1) {
    check<std::uint8_t>(text.get(), n, m.chars, &d::utf8_to_ucs1_avx2);
  }
  if (m.width <= 2) {
    check<std::uint16_t>(text.get(), n, m.chars, &d::utf8_to_ucs2_avx2);
  }
#else
  (void)data;
  (void)size;
#endif
  return 0;
}
