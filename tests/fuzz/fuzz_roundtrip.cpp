// Property: a document the parser accepts, written back from its tape and
// parsed again, gives the same tape, record for record and bit for bit.
//
// The writer (tape_util.h) escapes strings by the plainest rule and writes
// floats with the library's own shortest formatter, so this also checks
// that every double the number parser produces comes back from the
// formatter's text unchanged, and that integers keep their class. The
// rewritten text is parsed twice more: compact on the other kernel, and
// with whitespace between all tokens, which moves every token relative to
// the 64-byte blocks of stage 1.
#include <cstddef>
#include <cstdint>

#include "decode/parser.h"
#include "tape_util.h"

namespace {

using vornide::decode::Kernel;
using vornide::decode::ParserBuffers;

Kernel other_kernel = Kernel::Scalar;

fuzz::Snapshot parse_with(Kernel kernel, const std::string &text, ParserBuffers &bufs) {
  vornide::decode::force_kernel_for_testing(kernel);
  return fuzz::snapshot(vornide::decode::parse(reinterpret_cast<const std::uint8_t *>(text.data()),
                                               text.size(), bufs, 1024));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (vornide::decode::kernel_available(Kernel::Avx2)) {
    other_kernel = Kernel::Avx2;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static ParserBuffers first;
  static ParserBuffers second;
  vornide::decode::force_kernel_for_testing(Kernel::Scalar);
  vornide::decode::ParseOutcome outcome = vornide::decode::parse(data, size, first, 1024);
  if (!outcome.ok) {
    if (outcome.fault.kind == vornide::decode::FaultKind::out_of_memory) {
      fuzz::fail("out of memory on a fuzz-sized document");
    }
    if (outcome.fault.byte_pos > size) {
      fuzz::fail("fault position past the end of the document");
    }
    return 0;
  }
  const fuzz::Snapshot original = fuzz::snapshot(outcome);
  const std::string compact = fuzz::write_tape(outcome, false);
  const std::string spaced = fuzz::write_tape(outcome, true);
  fuzz::expect_same(original, parse_with(Kernel::Scalar, compact, second),
                    "compact rewrite parses to another tape");
  fuzz::expect_same(original, parse_with(other_kernel, compact, second),
                    "compact rewrite parses to another tape (other kernel)");
  fuzz::expect_same(original, parse_with(other_kernel, spaced, second),
                    "spaced rewrite parses to another tape");
  return 0;
}
