// Property: every stage-1 kernel this processor runs gives the scalar
// kernel's result on every input, both for stage 1 alone (fault, or the
// structural index including its sentinel) and for the whole parse (the same
// tape, or the same fault at the same byte).
//
// Stage 1 is fed exactly as the parser feeds it (see the input contract in
// stage1.h), with the caller's document in a block of exactly its size so
// that AddressSanitizer sees any read past its end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "decode/parser.h"
#include "decode/stage1.h"
#include "tape_util.h"

namespace {

using vornide::decode::Kernel;
using vornide::decode::ParserBuffers;
namespace d = vornide::decode::detail;

struct Stage1Result {
  d::Stage1Outcome outcome;
  std::vector<std::uint32_t> index;
};

Stage1Result run_stage1(d::Stage1Fn fn, const std::uint8_t *doc, std::size_t len) {
  const std::size_t whole = d::round_down_to_block(len);
  std::vector<std::uint8_t> buf(d::round_up_to_block(len) + d::INPUT_PADDING, 0x20);
  std::memcpy(buf.data() + whole, doc + whole, len - whole);
  std::vector<std::uint32_t> index(d::round_up_to_block(len) + d::INDEX_SLACK + 1, 0xdeadbeef);
  Stage1Result r{fn(doc, buf.data(), len, index.data()), {}};
  if (r.outcome.ok) {
    if (r.outcome.count >= index.size()) {
      fuzz::fail("stage 1 wrote more entries than its room");
    }
    r.index.assign(index.begin(), index.begin() + r.outcome.count + 1);
    if (std::memcmp(buf.data(), doc, len) != 0) {
      fuzz::fail("stage 1 did not copy the document into its buffer");
    }
  }
  return r;
}

void compare_stage1(const Stage1Result &a, const Stage1Result &b) {
  if (a.outcome.ok != b.outcome.ok || (!a.outcome.ok && a.outcome.fault != b.outcome.fault) ||
      (a.outcome.ok && (a.outcome.count != b.outcome.count || a.index != b.index))) {
    std::fprintf(stderr, "scalar: ok=%d fault=%d count=%u\nvector: ok=%d fault=%d count=%u\n",
                 a.outcome.ok, static_cast<int>(a.outcome.fault), a.outcome.count, b.outcome.ok,
                 static_cast<int>(b.outcome.fault), b.outcome.count);
    for (std::size_t i = 0; i < a.index.size() && i < b.index.size(); ++i) {
      if (a.index[i] != b.index[i]) {
        std::fprintf(stderr, "first index difference at entry %zu: %u vs %u\n", i, a.index[i],
                     b.index[i]);
        break;
      }
    }
    fuzz::fail("stage-1 kernels disagree");
  }
}

bool have_avx2 = false;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  have_avx2 = vornide::decode::kernel_available(Kernel::Avx2);
  if (!have_avx2) {
    std::fprintf(stderr, "fuzz_stage1_kernels: this processor runs no vector kernel; "
                         "only the scalar kernel's own checks run\n");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Stage1Result scalar = run_stage1(&d::stage1_scalar, data, size);
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
  if (have_avx2) {
    compare_stage1(scalar, run_stage1(&d::stage1_avx2, data, size));
  }
#endif

  // The whole parse under each kernel, each with fresh buffers and with
  // buffers that already held this document (reuse must not change a thing).
  static ParserBuffers reused;
  vornide::decode::force_kernel_for_testing(Kernel::Scalar);
  fuzz::Snapshot reference = fuzz::snapshot(vornide::decode::parse(data, size, reused, 1024));
  if (have_avx2) {
    vornide::decode::force_kernel_for_testing(Kernel::Avx2);
    ParserBuffers fresh;
    fuzz::expect_same(reference, fuzz::snapshot(vornide::decode::parse(data, size, fresh, 1024)),
                      "scalar and vector parses disagree");
    fuzz::expect_same(reference, fuzz::snapshot(vornide::decode::parse(data, size, reused, 1024)),
                      "scalar and vector parses disagree (reused buffers)");
  }
  if (reference.ok && !scalar.outcome.ok) {
    fuzz::fail("stage 1 rejected a document that the parser accepted");
  }
  return 0;
}
