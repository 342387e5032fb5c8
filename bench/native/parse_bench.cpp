// Native throughput of the JSON parser (both stages, no Python objects), per
// document and per stage-1 kernel, next to memcpy of the same bytes measured
// in the same rounds.
//
// Build with the CMake option VORNIDE_NATIVE_BENCH=ON (target parse_bench,
// -O3), or by hand from the repository root:
//
//   g++ -O2 -std=c++20 -Wall -Wextra -Werror -I src src/decode/parser.cpp
//       src/decode/stage1_scalar.cpp src/decode/stage1_avx2.cpp src/decode/stage1_neon.cpp
//       src/decode/stage2.cpp src/decode/number_parse.cpp
//       bench/native/parse_bench.cpp -o /tmp/parse_bench
//
// (one command line; the line breaks are only for this comment)
//
// Run:  /tmp/parse_bench [--runs=N] [--kernel=scalar|avx2|neon] FILE...
//
// Each sample times enough back-to-back calls to last about 0.2 ms and
// divides; a round takes one sample of memcpy and one of each kernel, and the
// rounds interleave so that all columns see the same machine state. Reported:
// the median GB/s (1e9 bytes per second) over the rounds, the best round
// (useful on a shared machine, where the median moves with the neighbours'
// load), memcpy's median divided by the parse median, and the minor page
// faults per parse call over the timed rounds (0 once the buffers are warm).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include "decode/parser.h"

namespace {

using vornide::decode::Kernel;
using Clock = std::chrono::steady_clock;

bool read_file(const char *path, std::vector<std::uint8_t> &out) {
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) {
    return false;
  }
  std::uint8_t chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    out.insert(out.end(), chunk, chunk + n);
  }
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

double best(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

const char *kernel_name(Kernel k) {
  switch (k) {
  case Kernel::Scalar:
    return "scalar";
  case Kernel::Avx2:
    return "avx2";
  case Kernel::Neon:
    return "neon";
  }
  return "?";
}

// Keeps the compiler from discarding the copies.
volatile std::uint8_t sink;

} // namespace

int main(int argc, char **argv) {
  int runs = 31;
  std::vector<Kernel> kernels;
  std::vector<const char *> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, 7) == "--runs=") {
      runs = std::max(1, std::atoi(argv[i] + 7));
    } else if (arg == "--kernel=scalar") {
      kernels.push_back(Kernel::Scalar);
    } else if (arg == "--kernel=avx2") {
      kernels.push_back(Kernel::Avx2);
    } else if (arg == "--kernel=neon") {
      kernels.push_back(Kernel::Neon);
    } else {
      files.push_back(argv[i]);
    }
  }
  if (kernels.empty()) {
    kernels = {Kernel::Scalar, Kernel::Avx2, Kernel::Neon};
  }
  std::erase_if(kernels, [](Kernel k) { return !vornide::decode::kernel_available(k); });

  std::printf("%-22s %9s %-6s %10s %9s %11s %9s %6s %11s\n", "document", "bytes", "kernel",
              "parse GB/s", "(best)", "memcpy GB/s", "(best)", "ratio", "faults/call");
  for (const char *path : files) {
    std::vector<std::uint8_t> doc;
    if (!read_file(path, doc)) {
      std::fprintf(stderr, "cannot read %s\n", path);
      return 2;
    }
    std::string name = path;
    if (const auto slash = name.rfind('/'); slash != std::string::npos) {
      name = name.substr(slash + 1);
    }
    const std::size_t size = doc.size();
    std::vector<std::uint8_t> copy_target(size + 64, 0); // touched once, before timing

    vornide::decode::ParserBuffers bufs;
    // Warm up: grow the buffers, fault their pages in, check the document.
    for (Kernel k : kernels) {
      vornide::decode::force_kernel_for_testing(k);
      for (int i = 0; i < 3; ++i) {
        const auto r = vornide::decode::parse(doc.data(), size, bufs, 1024);
        if (!r.ok) {
          std::fprintf(stderr, "%s: parse fault %d at %llu\n", path, static_cast<int>(r.fault.kind),
                       static_cast<unsigned long long>(r.fault.byte_pos));
          return 1;
        }
      }
    }

    // Calls per sample: about 0.2 ms of parsing.
    const auto t0 = Clock::now();
    (void)vornide::decode::parse(doc.data(), size, bufs, 1024);
    const double one = std::chrono::duration<double>(Clock::now() - t0).count();
    const int reps = std::max(1, static_cast<int>(0.0002 / std::max(one, 1e-9)));

    std::vector<double> copy_gbs;
    std::vector<std::vector<double>> parse_gbs(kernels.size());
    std::vector<long> faults(kernels.size(), 0);
    for (int round = 0; round < runs; ++round) {
      auto start = Clock::now();
      for (int i = 0; i < reps; ++i) {
        std::memcpy(copy_target.data(), doc.data(), size);
        sink = copy_target[static_cast<std::size_t>(i) % (size + 1)];
      }
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      copy_gbs.push_back(static_cast<double>(size) * reps / secs / 1e9);

      for (std::size_t k = 0; k < kernels.size(); ++k) {
        vornide::decode::force_kernel_for_testing(kernels[k]);
        const long f0 = minor_faults();
        start = Clock::now();
        for (int i = 0; i < reps; ++i) {
          const auto r = vornide::decode::parse(doc.data(), size, bufs, 1024);
          sink = static_cast<std::uint8_t>(r.count);
        }
        secs = std::chrono::duration<double>(Clock::now() - start).count();
        faults[k] += minor_faults() - f0;
        parse_gbs[k].push_back(static_cast<double>(size) * reps / secs / 1e9);
      }
    }
    const double copy = median(copy_gbs);
    for (std::size_t k = 0; k < kernels.size(); ++k) {
      const double p = median(parse_gbs[k]);
      std::printf("%-22s %9zu %-6s %10.3f %9.3f %11.2f %9.2f %6.1f %11.2f\n", name.c_str(), size,
                  kernel_name(kernels[k]), p, best(parse_gbs[k]), copy, best(copy_gbs), copy / p,
                  static_cast<double>(faults[k]) / (static_cast<double>(runs) * reps));
    }
  }
  return 0;
}
