// Writing str values as JSON strings.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dumps/encode_context.h"
#include "dumps/encode_error.h"
#include "module/unicode_layout.h"
#include "strings/escape_table.h"
#include "swar/escape_scan.h"
#include "swar/isa.h"
#include "swar/words.h"

namespace vornide::strings {

// The UTF-8 bytes of a str (exact or subclass), borrowed from the object.
// False with TypeError "str is not valid UTF-8: surrogates not allowed" when
// the string holds a lone surrogate, or with the conversion's own error
// (MemoryError) when building the UTF-8 form failed otherwise.
[[nodiscard]] inline bool utf8_view(PyObject *s, const char **data, Py_ssize_t *len) noexcept {
  if (module::unicode_fastpath_ok.load(std::memory_order_relaxed) &&
      module::str_layout_view(s, data, len)) [[likely]] {
    return true;
  }
  *data = PyUnicode_AsUTF8AndSize(s, len);
  if (*data == nullptr) [[unlikely]] {
    return dumps::raise_str_utf8_error();
  }
  return true;
}

// Appends '"', the escaped bytes and '"'. False only on memory exhaustion.
[[nodiscard]] bool write_escaped(dumps::OutputBuffer &out, const char *s, std::size_t n) noexcept;

// The kernels behind write_escaped, callable one by one so that tests can
// hold each against the reference: the word-at-a-time kernel alone (what a
// build without SIMD runs), the SSE2 phase in front of it (what x86-64 runs
// for strings under 32 bytes, and for all without AVX2), and the AVX2 phase
// in front of those. write_escaped is the best one this build and processor
// have.
[[nodiscard]] bool write_escaped_word(dumps::OutputBuffer &out, const char *s,
                                      std::size_t n) noexcept;
#if defined(VORNIDE_HAVE_SSE2)
[[nodiscard]] bool write_escaped_sse2(dumps::OutputBuffer &out, const char *s,
                                      std::size_t n) noexcept;
#endif
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
// A 32-byte AVX2 phase over the clean run that starts the string, then the
// SSE2 and word phases from the first block that holds an escape. Only for
// processors where escape_avx2_available(); write_escaped chooses it itself.
[[nodiscard]] bool write_escaped_avx2(dumps::OutputBuffer &out, const char *s,
                                      std::size_t n) noexcept;
[[nodiscard]] bool escape_avx2_available() noexcept;
namespace detail {
// The SSE2 and word phases of write_escaped for s after its first `start`
// bytes, which the caller has stored clean behind the opening quote at the
// cursor, within room for n + 18 bytes.
[[nodiscard]] bool write_escaped_after(dumps::OutputBuffer &out, const char *s, std::size_t n,
                                       std::size_t start) noexcept;
} // namespace detail
#endif
// The NEON phase in front of the word kernel (what aarch64 runs).
#if defined(VORNIDE_HAVE_NEON)
[[nodiscard]] bool write_escaped_neon(dumps::OutputBuffer &out, const char *s,
                                      std::size_t n) noexcept;
#endif

// The byte-at-a-time reference for write_escaped (tests compare the two).
[[nodiscard]] bool write_escaped_reference(dumps::OutputBuffer &out, const char *s,
                                           std::size_t n) noexcept;

// Most keys and many values are a few bytes long and need no escape. For
// those (1 to 16 bytes), the call into write_escaped and its set-up cost as
// much as the copy itself, so they are tested and stored here, in line: two
// overlapping loads that stay inside the string cover it, and when neither
// holds a byte to escape both are stored between the quotes. False when it
// wrote nothing (longer, empty, an escape, or no room without growing the
// buffer); write_escaped then does everything.
[[nodiscard, gnu::always_inline]] inline bool
write_short_clean(dumps::OutputBuffer &out, const char *s, std::size_t n) noexcept {
  if (n - 1 >= 16 || out.cap - out.len < n + 2) {
    return false;
  }
  char *const c = out.cursor();
  if (n >= 8) {
    const std::uint64_t head = swar::load_u64(s);
    const std::uint64_t tail = swar::load_u64(s + n - 8);
    if ((swar::escape_lanes(head) | swar::escape_lanes(tail)) != 0) {
      return false;
    }
    std::memcpy(c + 1, &head, 8);
    std::memcpy(c + 1 + n - 8, &tail, 8);
  } else if (n >= 4) {
    const std::uint32_t head = swar::load_u32(s);
    const std::uint32_t tail = swar::load_u32(s + n - 4);
    if ((swar::escape_lanes32(head) | swar::escape_lanes32(tail)) != 0) {
      return false;
    }
    std::memcpy(c + 1, &head, 4);
    std::memcpy(c + 1 + n - 4, &tail, 4);
  } else {
    // 1 to 3 bytes: the first, the middle and the last cover them all.
    const auto first = static_cast<unsigned char>(s[0]);
    const auto middle = static_cast<unsigned char>(s[n / 2]);
    const auto last = static_cast<unsigned char>(s[n - 1]);
    if ((escape_table[first] | escape_table[middle] | escape_table[last]) != 0) {
      return false;
    }
    c[1] = static_cast<char>(first);
    c[1 + n / 2] = static_cast<char>(middle);
    c[n] = static_cast<char>(last);
  }
  c[0] = '"';
  c[n + 1] = '"';
  out.advance(n + 2);
  return true;
}

// write_escaped, with short clean strings done in line. False only on
// memory exhaustion.
[[nodiscard, gnu::always_inline]] inline bool
write_string_bytes(dumps::OutputBuffer &out, const char *s, std::size_t n) noexcept {
  return write_short_clean(out, s, n) || write_escaped(out, s, n);
}

[[nodiscard]] inline bool write_str(dumps::EncodeContext *ctx, PyObject *s) noexcept {
  const char *data;
  Py_ssize_t len;
  if (!utf8_view(s, &data, &len)) {
    return false;
  }
  return write_string_bytes(ctx->out, data, static_cast<std::size_t>(len));
}

} // namespace vornide::strings
