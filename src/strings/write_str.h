// Writing str values as JSON strings.
#pragma once

#include <Python.h>

#include <cstddef>

#include "dumps/encode_context.h"
#include "dumps/encode_error.h"
#include "module/unicode_layout.h"
#include "swar/isa.h"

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
// build without SIMD runs), and the SSE2 phase in front of it (what x86-64
// runs). write_escaped is the best one this build has.
[[nodiscard]] bool write_escaped_word(dumps::OutputBuffer &out, const char *s,
                                      std::size_t n) noexcept;
#if defined(VORNIDE_HAVE_SSE2)
[[nodiscard]] bool write_escaped_sse2(dumps::OutputBuffer &out, const char *s,
                                      std::size_t n) noexcept;
#endif
// The NEON phase in front of the word kernel (what aarch64 runs).
#if defined(VORNIDE_HAVE_NEON)
[[nodiscard]] bool write_escaped_neon(dumps::OutputBuffer &out, const char *s,
                                      std::size_t n) noexcept;
#endif

// The byte-at-a-time reference for write_escaped (tests compare the two).
[[nodiscard]] bool write_escaped_reference(dumps::OutputBuffer &out, const char *s,
                                           std::size_t n) noexcept;

[[nodiscard]] inline bool write_str(dumps::EncodeContext *ctx, PyObject *s) noexcept {
  const char *data;
  Py_ssize_t len;
  if (!utf8_view(s, &data, &len)) {
    return false;
  }
  return write_escaped(ctx->out, data, static_cast<std::size_t>(len));
}

} // namespace vornide::strings
