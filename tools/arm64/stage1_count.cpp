// Calls one stage-1 kernel (or the whole parser) on one document a given
// number of times, and nothing else that depends on that number. Run twice
// under an instruction-counting emulator, with --reps=R and --reps=0, the
// difference of the two totals divided by R times the document's length is
// the kernel's instructions per byte (tools/arm64/count-insns does this).
//
//   stage1_count --kernel=scalar|neon|avx2 --what=stage1|parse --reps=N FILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "decode/parser.h"
#include "decode/stage1.h"

namespace d = vornide::decode::detail;

int main(int argc, char **argv) {
  std::string_view kernel = "scalar";
  std::string_view what = "stage1";
  long reps = 1;
  const char *path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, 9) == "--kernel=") {
      kernel = arg.substr(9);
    } else if (arg.substr(0, 7) == "--what=") {
      what = arg.substr(7);
    } else if (arg.substr(0, 7) == "--reps=") {
      reps = std::strtol(argv[i] + 7, nullptr, 10);
    } else {
      path = argv[i];
    }
  }
  d::Stage1Fn fn = &d::stage1_scalar;
  vornide::decode::Kernel k = vornide::decode::Kernel::Scalar;
  if (kernel == "neon" || kernel == "avx2") {
    k = kernel == "neon" ? vornide::decode::Kernel::Neon : vornide::decode::Kernel::Avx2;
    if (!vornide::decode::kernel_available(k)) {
      std::fprintf(stderr, "kernel %s is not available\n", argv[1]);
      return 2;
    }
#if defined(VORNIDE_HAVE_NEON_KERNEL)
    fn = &d::stage1_neon;
#elif defined(VORNIDE_HAVE_AVX2_KERNEL)
    fn = &d::stage1_avx2;
#endif
  }
  vornide::decode::force_kernel_for_testing(k);
  std::FILE *f = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (f == nullptr) {
    std::fprintf(stderr, "usage: stage1_count --kernel=K --what=stage1|parse --reps=N FILE\n");
    return 2;
  }
  std::vector<std::uint8_t> doc;
  std::uint8_t chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    doc.insert(doc.end(), chunk, chunk + n);
  }
  std::fclose(f);
  const std::size_t len = doc.size();

  // The kernel's input contract: the last partial block and the padding in
  // place; the kernel itself copies the whole blocks.
  std::vector<std::uint8_t> buf(d::round_up_to_block(len) + d::INPUT_PADDING, ' ');
  const std::size_t whole = d::round_down_to_block(len);
  std::memcpy(buf.data() + whole, doc.data() + whole, len - whole);
  std::vector<std::uint32_t> index(d::round_up_to_block(len) + d::INDEX_SLACK);
  vornide::decode::ParserBuffers bufs;
  std::uint64_t check = 0;
  for (long r = 0; r < reps; ++r) {
    if (what == "parse") {
      const auto out = vornide::decode::parse(doc.data(), len, bufs, 1024);
      check += out.ok ? out.count : 0;
    } else {
      const d::Stage1Outcome out = fn(doc.data(), buf.data(), len, index.data());
      check += out.ok ? out.count : 0;
    }
  }
  std::printf("%zu %llu\n", len, static_cast<unsigned long long>(check));
  return 0;
}
