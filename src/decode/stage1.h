// Stage 1 of the parser: one pass over the padded document that validates the
// bytes and writes the structural index that stage 2 walks.
//
// What every kernel computes, byte by byte (the scalar kernel does literally
// this; the vector kernels compute the same thing as 64-bit masks, one bit per
// byte of a 64-byte block):
//
//   escaped[i]   byte i-1 is an active backslash: one that is not itself
//                escaped. In a run of backslashes the first, third, ... are
//                active. Runs are counted over the whole document, inside and
//                outside strings; outside a string a backslash is an error
//                anyway (see TAPE.md).
//   quote[i]     byte i is '"' and not escaped.
//   in_str[i]    an odd number of quotes lie in [0, i]: the opening quote and
//                the text of a string, but not its closing quote.
//   op[i]        byte i is one of , : [ ] { } or one of the control bytes
//                0C and 1A. Those two can only stand outside a string in an
//                invalid document, and there they make stage 2 fail at the
//                same place with the same fault whether they count as
//                operators or as scalar bytes: stage 2 either meets them as
//                a token that no state accepts, or has already failed on the
//                number, literal or junk they follow. Counting them lets the
//                vector kernels find operators with a single table lookup.
//   ws[i]        byte i is space, tab, line feed or carriage return.
//   scalar[i]    neither op nor ws (letters, digits, quotes, anything else).
//   start[i]     scalar[i] and byte i-1 is not a scalar other than '"': the
//                first byte of a number, literal or string, or of junk.
//   index        every i with
//                  (op[i] || start[i]) && !(in_str[i] ^ quote[i])
//                      outside strings, where an opening quote counts;
//                  || (quote[i] && !in_str[i])
//                      the closing quote of a string;
//                  || (byte i is '\\' && !escaped[i] && in_str[i])
//                      an active backslash inside a string.
//                So a string appears in the index as its opening quote, one
//                entry per escape sequence (a surrogate pair has two) and its
//                closing quote: stage 2 knows every string's length and
//                whether it has escapes without reading its text.
//
// Faults, all reported at offset 0 and only after the whole document has been
// read, so that the kernels agree whatever order they meet them in:
//   invalid_utf8  the document is not well-formed UTF-8 (Unicode 15, table
//                 3-7: no overlongs, no surrogates, nothing above U+10FFFF);
//   syntax        in_str is still set after the last byte, or a byte below
//                 0x20 has in_str set.
// invalid_utf8 wins when both occur.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/parse_fault.h"
#include "swar/isa.h"

namespace vornide::decode::detail {

// Input contract of every kernel (the parser's padding contract):
//   * doc[0, len) is the caller's document; the kernel reads it only below
//     round_down(len, 64), whole blocks at a time (plus, for the AVX2
//     kernel's UTF-8 check, unaligned re-reads that start up to three bytes
//     before a block other than the first), and never writes it;
//   * buf is the parser's scratch copy. On entry buf[round_down(len, 64),
//     len) already holds the document's last partial block and every byte
//     of buf[len, round_up(len, 64) + 64) is 0x20. The kernel copies the
//     whole blocks from doc into buf[0, round_down(len, 64)) as it reads
//     them, so the document is read from memory only once; afterwards buf
//     holds the document followed by at least 64 spaces, and a scan that
//     has not met its terminator runs into a space before leaving buf;
//   * index has room for round_up(len, 64) + INDEX_SLACK entries.
inline constexpr std::size_t BLOCK_SIZE = 64;
inline constexpr std::size_t INPUT_PADDING = 64;
inline constexpr std::size_t INDEX_SLACK = 64;

[[nodiscard]] constexpr std::size_t round_down_to_block(std::size_t len) noexcept {
  return len & ~(BLOCK_SIZE - 1);
}

[[nodiscard]] constexpr std::size_t round_up_to_block(std::size_t len) noexcept {
  return (len + (BLOCK_SIZE - 1)) & ~(BLOCK_SIZE - 1);
}

struct Stage1Outcome {
  std::uint32_t count; // index entries written before the sentinel
  FaultKind fault;     // invalid_utf8 or syntax when !ok
  bool ok;
};

// On success index[0, count) holds the offsets in increasing order and
// index[count] is the sentinel `len`, which points at the first padding space
// and so reads as "end of document" to stage 2. Entries past the sentinel may
// have been scribbled on. On failure the index is garbage.
using Stage1Fn = Stage1Outcome (*)(const std::uint8_t *doc, std::uint8_t *buf, std::size_t len,
                                   std::uint32_t *index) noexcept;

[[nodiscard]] Stage1Outcome stage1_scalar(const std::uint8_t *doc, std::uint8_t *buf,
                                          std::size_t len, std::uint32_t *index) noexcept;

// VORNIDE_HAVE_AVX2_KERNEL comes from swar/isa.h (off in the portable build).
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
// Only to be called when the processor has AVX2, BMI1, BMI2 and PCLMULQDQ.
[[nodiscard]] Stage1Outcome stage1_avx2(const std::uint8_t *doc, std::uint8_t *buf, std::size_t len,
                                        std::uint32_t *index) noexcept;
#endif

// VORNIDE_HAVE_NEON_KERNEL comes from swar/isa.h (aarch64, off in the
// portable build). Every aarch64 processor can run it.
#if defined(VORNIDE_HAVE_NEON_KERNEL)
[[nodiscard]] Stage1Outcome stage1_neon(const std::uint8_t *doc, std::uint8_t *buf, std::size_t len,
                                        std::uint32_t *index) noexcept;
#endif

} // namespace vornide::decode::detail
