// Standalone driver for vornide::decode::parse_number (no Python headers).
//
//   number_parse_check [--hex] < cases.txt
//       One number text per line; the line is the whole document, followed by
//       the 64 space bytes the scanner's padding contract asks for. With --hex
//       each line is the document's bytes in hexadecimal, so any byte value
//       (line feed included) can be tested. Prints one line per case:
//         u <decimal> <end>      UInt64
//         i <decimal> <end>      Int64
//         f <16 hex digits> <end> Float64, the IEEE bit pattern
//         x <offset>             fault at that byte offset
//       where <end> is the offset of the first byte after the number.
//
//   number_parse_check --bench <label> < numbers.txt
//       Times parse_number over the lines (joined with commas into one padded
//       document) and prints "<label> <ns per number> <count>": the best of
//       15 rounds of at least 0.05 s of thread CPU time each. That figure
//       chains the calls (each number starts after the previous one's end),
//       so it includes the scan's latency; "independent" after it is the same
//       with the start offsets known in advance, as the parser has them from
//       its structural index, so calls can overlap.
#include "decode/number_parse.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using vornide::decode::NumberKind;
using vornide::decode::NumberResult;
using vornide::decode::parse_number;

constexpr std::size_t PADDING = 64;

bool read_line(std::string &line) {
  line.clear();
  int c;
  while ((c = std::getchar()) != EOF) {
    if (c == '\n') {
      return true;
    }
    line.push_back(static_cast<char>(c));
  }
  return !line.empty();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool decode_hex(const std::string &text, std::vector<std::uint8_t> &out) {
  out.clear();
  if (text.size() % 2 != 0) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

int run_cases(bool hex) {
  std::string line;
  std::vector<std::uint8_t> doc;
  std::string out;
  while (read_line(line)) {
    if (hex) {
      if (!decode_hex(line, doc)) {
        std::fprintf(stderr, "bad hex line: %s\n", line.c_str());
        return 2;
      }
    } else {
      doc.assign(line.begin(), line.end());
    }
    if (doc.empty() || !(doc[0] == '-' || (doc[0] >= '0' && doc[0] <= '9'))) {
      std::fprintf(stderr, "a case must start with '-' or a digit\n");
      return 2;
    }
    // An exactly sized block, so that a sanitizer build catches any read
    // past the padding the scanner is promised.
    const std::size_t len = doc.size();
    const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[len + PADDING]);
    std::memcpy(block.get(), doc.data(), len);
    std::memset(block.get() + len, ' ', PADDING);
    const std::uint8_t *begin = block.get();
    const NumberResult r = parse_number(begin, begin + len);
    // The fast scanners must agree with the general one, the reference, on
    // every case they take: the same value, kind and end.
    const NumberResult reference = vornide::decode::detail::parse_number_general(begin);
    if (r.ok != reference.ok || r.end != reference.end ||
        (r.ok && (r.kind != reference.kind || r.u64 != reference.u64))) {
      std::fprintf(stderr, "fast and general scanners disagree on: %s\n", line.c_str());
      return 3;
    }
    char buf[96];
    const long long at = static_cast<long long>(r.end - begin);
    if (!r.ok) {
      std::snprintf(buf, sizeof buf, "x %lld\n", at);
    } else if (r.kind == NumberKind::UInt64) {
      std::snprintf(buf, sizeof buf, "u %" PRIu64 " %lld\n", r.u64, at);
    } else if (r.kind == NumberKind::Int64) {
      std::snprintf(buf, sizeof buf, "i %" PRId64 " %lld\n", r.i64, at);
    } else {
      std::uint64_t bits;
      std::memcpy(&bits, &r.f64, sizeof bits);
      std::snprintf(buf, sizeof buf, "f %016" PRIx64 " %lld\n", bits, at);
    }
    out += buf;
    if (out.size() > (1u << 16)) {
      std::fputs(out.c_str(), stdout);
      out.clear();
    }
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

int run_bench(const char *label) {
  std::string line;
  std::vector<std::uint8_t> doc;
  std::size_t count = 0;
  while (read_line(line)) {
    if (line.empty()) {
      continue;
    }
    if (count != 0) {
      doc.push_back(',');
    }
    doc.insert(doc.end(), line.begin(), line.end());
    ++count;
  }
  if (count == 0) {
    std::fprintf(stderr, "no numbers\n");
    return 2;
  }
  const std::size_t len = doc.size();
  doc.resize(len + PADDING, ' ');
  const std::uint8_t *begin = doc.data();
  const std::uint8_t *end = begin + len;

  std::uint64_t checksum = 0;
  auto one_pass = [&]() -> bool {
    const std::uint8_t *p = begin;
    for (std::size_t i = 0; i < count; ++i) {
      const NumberResult r = parse_number(p, end);
      if (!r.ok) {
        return false;
      }
      checksum += r.u64; // the union's bits, whatever the kind
      p = r.end + 1;
    }
    return true;
  };
  if (!one_pass()) {
    std::fprintf(stderr, "benchmark input has an invalid number\n");
    return 2;
  }
  std::vector<const std::uint8_t *> starts;
  starts.reserve(count);
  for (const std::uint8_t *p = begin; starts.size() < count;) {
    starts.push_back(p);
    p = parse_number(p, end).end + 1;
  }
  auto independent_pass = [&]() -> bool {
    bool ok = true;
    for (const std::uint8_t *p : starts) {
      const NumberResult r = parse_number(p, end);
      ok &= r.ok;
      checksum += r.u64;
    }
    return ok;
  };
  // Thread CPU time, not wall time: the machine is shared, and time spent
  // descheduled is not the scanner's.
  auto cpu_seconds = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  };
  double best = 1e300;
  double best_independent = 1e300;
  for (int round = 0; round < 15; ++round) {
    for (int mode = 0; mode < 2; ++mode) {
      std::size_t passes = 0;
      const double t0 = cpu_seconds();
      double elapsed = 0;
      do {
        (void)(mode == 0 ? one_pass() : independent_pass());
        ++passes;
        elapsed = cpu_seconds() - t0;
      } while (elapsed < 0.05);
      const double ns = elapsed * 1e9 / static_cast<double>(passes * count);
      double &slot = mode == 0 ? best : best_independent;
      slot = ns < slot ? ns : slot;
    }
  }
  std::printf("%s %.2f %zu (independent %.2f, checksum %016" PRIx64 ")\n", label, best, count,
              best_independent, checksum);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--hex") == 0) {
    return run_cases(true);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--bench") == 0) {
    return run_bench(argv[2]);
  }
  if (argc >= 2) {
    std::fprintf(stderr, "usage: %s [--hex | --bench LABEL] < lines\n", argv[0]);
    return 2;
  }
  return run_cases(false);
}
