// The JSON parser: one whole UTF-8 document in, a tape of value records out.
//
// Two passes over a private, padded copy of the document:
//   stage 1 (stage1.h)  copies the document while it validates UTF-8, finds
//                       every string and checks it for raw control bytes, and
//                       indexes the offsets of the structural characters, of
//                       the first byte of every scalar and of each string's
//                       closing quote and escapes, 64 bytes per step;
//   stage 2 (stage2.h)  walks that index with an explicit container stack,
//                       checks the grammar and writes the tape (tape.h),
//                       decoding string escapes and numbers on the way.
// TAPE.md, next to this file, describes the tape and the padding contract.
//
// All memory lives in a ParserBuffers that the caller keeps per thread and
// reuses; a parse allocates only when a document needs more room than the
// buffers kept from earlier ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/parse_fault.h"
#include "decode/tape.h"

namespace vornide::decode {

// Processor-specific implementations of stage 1. The scalar kernel is built
// everywhere and is the reference the others are tested against.
enum class Kernel : std::uint8_t {
  Scalar,
  Avx2, // x86-64 with AVX2, BMI1/BMI2 and PCLMULQDQ
  Neon, // aarch64 (Advanced SIMD is always there)
};

namespace detail {

// One heap block that grows on demand and is freed by clear(). Growing drops
// the old contents: every user rewrites its block from the start on each
// parse.
class ScratchBlock {
public:
  ScratchBlock() noexcept = default;
  ~ScratchBlock();
  ScratchBlock(const ScratchBlock &) = delete;
  ScratchBlock &operator=(const ScratchBlock &) = delete;
  ScratchBlock(ScratchBlock &&other) noexcept;
  ScratchBlock &operator=(ScratchBlock &&other) noexcept;

  // Makes at least `bytes` bytes available, 64-byte aligned. On failure the
  // old block (and its capacity) is kept and false is returned.
  [[nodiscard]] bool reserve(std::size_t bytes) noexcept;
  // Frees the block; the next reserve allocates afresh.
  void clear() noexcept;
  [[nodiscard]] void *data() const noexcept { return data_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

private:
  void *data_ = nullptr;
  std::size_t capacity_ = 0;
};

} // namespace detail

// Reusable working memory of the parser, one per thread. Default-constructed
// it holds nothing and allocates nothing; each block grows on demand, and
// trim() frees blocks between parses. After a parse of an n-byte document
// whose index has s entries it holds about 6n + 16s bytes: the copy (n), the
// index (4n reserved, 4s written), the string area (n) and the tape (16s).
// Movable, not copyable.
struct ParserBuffers {
  detail::ScratchBlock input;   // the document, then at least 64 bytes of 0x20;
                                // the tape points here for strings without escapes
  detail::ScratchBlock index;   // stage 1 output: uint32 offsets, then a sentinel
  detail::ScratchBlock strings; // decoded text of strings with escapes
  detail::ScratchBlock tape;    // Node records
  detail::ScratchBlock stack;   // open containers during stage 2

  // Frees blocks, largest first, until at most `keep` bytes of capacity
  // remain. Blocks that stay keep their capacity, so a stream of documents
  // of similar size still allocates nothing.
  void trim(std::size_t keep) noexcept;
};

struct ParseOutcome {
  const Node *nodes; // the tape when ok; owned by the ParserBuffers
  std::size_t count; // number of Node records when ok, else 0
  ParseFault fault;  // meaningful when !ok
  bool ok;
};

// Parses the `len` bytes at `doc` as exactly one JSON document.
//
// The document is copied into `bufs` first; the caller's memory is only read.
// On success the tape and every string it points to live in `bufs` and stay
// valid until the next parse with the same buffers (or their destruction).
// On failure `fault` says what and where (a byte offset into the document):
// stage-1 faults (invalid UTF-8, an unterminated string, a raw control byte
// in a string) are reported at offset 0 ahead of any grammar fault; all
// others are the first fault in document order. Running out of memory gives
// FaultKind::out_of_memory at 0 and leaves `bufs` usable. A document longer
// than MAX_DOCUMENT_BYTES gives FaultKind::document_too_large at 0 without
// touching `doc`. An empty or all-whitespace document gives FaultKind::syntax
// at 0 (callers are expected to have rejected it already). `max_depth` is
// the number of containers that may be open at once.
[[nodiscard]] ParseOutcome parse(const std::uint8_t *doc, std::size_t len, ParserBuffers &bufs,
                                 std::uint32_t max_depth) noexcept;

// The kernel stage 1 uses in this process: the best one the processor
// supports, chosen on first use, unless a test forced another.
[[nodiscard]] Kernel active_kernel() noexcept;
// Whether this build contains `kernel` and this processor can run it.
[[nodiscard]] bool kernel_available(Kernel kernel) noexcept;
// Test hook: makes every later parse in the process use `kernel`. A kernel
// that is not available leaves the current choice unchanged.
void force_kernel_for_testing(Kernel kernel) noexcept;

} // namespace vornide::decode
