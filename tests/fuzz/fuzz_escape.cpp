// Property: every string escaper kernel writes exactly what the byte loop
// (write_escaped_reference) writes, and the byte loop writes what the JSON
// escaping rule says (checked against a third, independent loop here).
//
// Each call writes into a fresh output block of exactly the room the buffer
// has reserved so far, behind a prefix of earlier output, so that the
// kernels' room accounting (their over-wide stores included) is checked by
// AddressSanitizer and the output cursor sits at every alignment. The input
// string is a heap block of exactly its length for the same reason.
//
// To add a kernel, add a line to KERNELS.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dumps/output_buffer.h"
#include "strings/write_str.h"

namespace {

using EscapeFn = bool (*)(vornide::dumps::OutputBuffer &, const char *, std::size_t) noexcept;

struct Kernel {
  const char *name;
  EscapeFn fn;
  bool (*available)() noexcept = nullptr; // null: every processor runs it
};

const Kernel KERNELS[] = {
    {"write_escaped", &vornide::strings::write_escaped},
    {"write_escaped_word", &vornide::strings::write_escaped_word},
#if defined(VORNIDE_HAVE_SSE2)
    {"write_escaped_sse2", &vornide::strings::write_escaped_sse2},
#endif
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
    {"write_escaped_avx2", &vornide::strings::write_escaped_avx2,
     &vornide::strings::escape_avx2_available},
#endif
};

std::string expected_text(const char *s, std::size_t n) {
  static const char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20) {
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  out += '"';
  return out;
}

// Runs one escaper with `prefix` bytes of earlier output in a private block
// of `initial_room` bytes beyond the prefix; returns what it appended.
std::string run(EscapeFn fn, const char *s, std::size_t n, std::size_t prefix,
                std::size_t initial_room) {
  // While `outer` holds the thread's scratch, `out` gets a private block of
  // exactly the size asked for, so AddressSanitizer sees any write past the
  // room the escaper reserved.
  vornide::dumps::OutputBuffer outer;
  vornide::dumps::OutputBuffer out;
  if (!outer.init(1) || !out.init(prefix + initial_room) || out.cap != prefix + initial_room) {
    std::abort();
  }
  out.len = prefix;
  if (prefix != 0) {
    std::memset(out.data, 'p', prefix);
  }
  if (!fn(out, s, n)) {
    std::fprintf(stderr, "escaper failed without running out of memory\n");
    std::abort();
  }
  for (std::size_t i = 0; i < prefix; ++i) {
    if (out.data[i] != 'p') {
      std::fprintf(stderr, "escaper overwrote earlier output at %zu\n", i);
      std::abort();
    }
  }
  return std::string(out.data + prefix, out.len - prefix);
}

} // namespace

// First byte: prefix length (low 4 bits) and initial room (high 4 bits,
// times 8); the rest is the string.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t prefix = data[0] & 15;
  const std::size_t room = static_cast<std::size_t>(data[0] >> 4) * 8;
  const std::size_t n = size - 1;
  char *s = static_cast<char *>(std::malloc(n == 0 ? 1 : n));
  std::memcpy(s, data + 1, n);

  const std::string reference = run(&vornide::strings::write_escaped_reference, s, n, prefix, room);
  if (reference != expected_text(s, n)) {
    std::fprintf(stderr, "the reference escaper breaks the escaping rule\n");
    std::abort();
  }
  for (const Kernel &k : KERNELS) {
    if (k.available != nullptr && !k.available()) {
      continue;
    }
    const std::string got = run(k.fn, s, n, prefix, room);
    if (got != reference) {
      std::size_t at = 0;
      while (at < got.size() && at < reference.size() && got[at] == reference[at]) {
        ++at;
      }
      std::fprintf(stderr, "%s differs from the byte loop at output byte %zu (%zu vs %zu bytes)\n",
                   k.name, at, got.size(), reference.size());
      std::abort();
    }
  }
  std::free(s);
  return 0;
}
