// Standalone driver for the JSON parser, used by check_parser.py.
//
//   parser_check [--kernel=auto|scalar|avx2|neon] [--max-depth=N] [FILE]
//       parses FILE (or stdin) and prints the tape, one record a line:
//         OBJECT <count> | ARRAY <count> | STRING <hex of the bytes>
//         INT64 <v> | UINT64 <v> | FLOAT64 <C99 hex float> | TRUE | FALSE | NULL
//       or a single line "FAULT <kind> <byte offset>".
//   parser_check [...] --batch
//       reads documents from stdin, each as a 4-byte little-endian length and
//       the bytes, and prints each result followed by a line "END". One
//       ParserBuffers serves the whole batch, so reuse is exercised too.
//   parser_check [...] --batch --index
//       as --batch, but prints stage 1's output alone: "INDEX" and the
//       entries, or "STAGE1 <kind>".
//   parser_check --kernels     prints the kernels this machine can run.
//   parser_check --selftest    in-process checks that no document can reach.
//   parser_check --utf8-sweep[=exhaustive]
//       byte sequences inside a string, placed across the 32- and 64-byte
//       boundaries: every 1- and 2-byte sequence, the 3-byte sequences with
//       a lead from E0 (all 16.7 million with =exhaustive) and 4-byte
//       sequences over the class-boundary bytes. Every kernel must give the
//       scalar kernel's stage 1 verdict and index.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "decode/parser.h"
#include "decode/stage1.h"

namespace {

using vornide::decode::FaultKind;
using vornide::decode::Kernel;
using vornide::decode::Node;
using vornide::decode::NodeKind;
using vornide::decode::ParseOutcome;
using vornide::decode::ParserBuffers;

const char *fault_name(FaultKind kind) {
  switch (kind) {
  case FaultKind::document_too_large:
    return "document_too_large";
  case FaultKind::invalid_utf8:
    return "invalid_utf8";
  case FaultKind::syntax:
    return "syntax";
  case FaultKind::expected_literal:
    return "expected_literal";
  case FaultKind::bad_array_separator:
    return "bad_array_separator";
  case FaultKind::bad_object_token:
    return "bad_object_token";
  case FaultKind::missing_key:
    return "missing_key";
  case FaultKind::missing_colon:
    return "missing_colon";
  case FaultKind::trailing_content:
    return "trailing_content";
  case FaultKind::too_deep:
    return "too_deep";
  case FaultKind::invalid_number:
    return "invalid_number";
  case FaultKind::invalid_escape:
    return "invalid_escape";
  case FaultKind::invalid_unicode:
    return "invalid_unicode";
  case FaultKind::bad_value_start:
    return "bad_value_start";
  case FaultKind::out_of_memory:
    return "out_of_memory";
  }
  return "unknown";
}

void append_line(std::string &out, const Node &n) {
  char tmp[64];
  switch (n.kind) {
  case NodeKind::Object:
    std::snprintf(tmp, sizeof tmp, "OBJECT %u\n", static_cast<unsigned>(n.len));
    out += tmp;
    return;
  case NodeKind::Array:
    std::snprintf(tmp, sizeof tmp, "ARRAY %u\n", static_cast<unsigned>(n.len));
    out += tmp;
    return;
  case NodeKind::String: {
    static const char HEX[] = "0123456789abcdef";
    out += "STRING ";
    for (std::uint32_t i = 0; i < n.len; ++i) {
      const auto c = static_cast<unsigned char>(n.str[i]);
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
    out += '\n';
    return;
  }
  case NodeKind::Int64:
    std::snprintf(tmp, sizeof tmp, "INT64 %lld\n", static_cast<long long>(n.i64));
    out += tmp;
    return;
  case NodeKind::UInt64:
    std::snprintf(tmp, sizeof tmp, "UINT64 %llu\n", static_cast<unsigned long long>(n.u64));
    out += tmp;
    return;
  case NodeKind::Float64:
    std::snprintf(tmp, sizeof tmp, "FLOAT64 %a\n", vornide::decode::record_double(n));
    out += tmp;
    return;
  case NodeKind::True:
    out += "TRUE\n";
    return;
  case NodeKind::False:
    out += "FALSE\n";
    return;
  case NodeKind::Null:
    out += "NULL\n";
    return;
  }
  out += "UNKNOWN\n";
}

// The tape's own invariants: one root, counts equal to the values at the
// next level, object members start with a String key.
bool tape_is_well_formed(const ParseOutcome &r) {
  struct Frame {
    std::uint32_t left;
    bool object;
  };
  std::vector<Frame> stack;
  std::size_t i = 0;
  bool root_done = false;
  while (i < r.count) {
    if (root_done) {
      return false;
    }
    bool want_key = false;
    if (!stack.empty() && stack.back().object) {
      want_key = true;
    }
    if (want_key) {
      if (r.nodes[i].kind != NodeKind::String) {
        return false;
      }
      ++i;
      if (i >= r.count) {
        return false;
      }
    }
    const Node &n = r.nodes[i++];
    const bool container = n.kind == NodeKind::Object || n.kind == NodeKind::Array;
    if (container && n.len > 0) {
      stack.push_back({n.len, n.kind == NodeKind::Object});
      continue;
    }
    // A complete value: count it in its parent, closing finished parents.
    for (;;) {
      if (stack.empty()) {
        root_done = true;
        break;
      }
      if (--stack.back().left > 0) {
        break;
      }
      stack.pop_back();
    }
  }
  return root_done && stack.empty();
}

std::string render(const ParseOutcome &r) {
  std::string out;
  if (!r.ok) {
    out = "FAULT ";
    out += fault_name(r.fault.kind);
    out += ' ';
    out += std::to_string(r.fault.byte_pos);
    out += '\n';
    return out;
  }
  if (!tape_is_well_formed(r)) {
    return "BADTAPE\n";
  }
  for (std::size_t i = 0; i < r.count; ++i) {
    append_line(out, r.nodes[i]);
  }
  return out;
}

// Stage 1 alone, on a buffer laid out as the parser lays it out.
struct Stage1Run {
  bool ok;
  FaultKind fault;
  std::vector<std::uint32_t> entries;
};

void run_stage1(vornide::decode::detail::Stage1Fn fn, const std::uint8_t *doc, std::size_t len,
                Stage1Run &out) {
  namespace d = vornide::decode::detail;
  static std::vector<std::uint8_t> buf;
  static std::vector<std::uint32_t> index;
  const std::size_t whole = d::round_down_to_block(len);
  buf.assign(d::round_up_to_block(len) + d::INPUT_PADDING, ' ');
  if (len != whole) {
    std::memcpy(buf.data() + whole, doc + whole, len - whole);
  }
  index.resize(d::round_up_to_block(len) + d::INDEX_SLACK);
  const d::Stage1Outcome r = fn(doc, buf.data(), len, index.data());
  out.ok = r.ok;
  out.fault = r.fault;
  out.entries.clear();
  if (r.ok) { // with the sentinel
    out.entries.insert(out.entries.end(), index.begin(), index.begin() + r.count + 1);
  }
}

std::vector<vornide::decode::detail::Stage1Fn> stage1_kernels() {
  std::vector<vornide::decode::detail::Stage1Fn> fns{&vornide::decode::detail::stage1_scalar};
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
  if (vornide::decode::kernel_available(Kernel::Avx2)) {
    fns.push_back(&vornide::decode::detail::stage1_avx2);
  }
#endif
#if defined(VORNIDE_HAVE_NEON_KERNEL)
  fns.push_back(&vornide::decode::detail::stage1_neon);
#endif
  return fns;
}

vornide::decode::detail::Stage1Fn stage1_of(Kernel k) {
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
  if (k == Kernel::Avx2) {
    return &vornide::decode::detail::stage1_avx2;
  }
#endif
#if defined(VORNIDE_HAVE_NEON_KERNEL)
  if (k == Kernel::Neon) {
    return &vornide::decode::detail::stage1_neon;
  }
#endif
  (void)k;
  return &vornide::decode::detail::stage1_scalar;
}

std::string render_stage1(const Stage1Run &r) {
  if (!r.ok) {
    return std::string("STAGE1 ") + fault_name(r.fault) + "\n";
  }
  std::string out = "INDEX";
  for (const std::uint32_t e : r.entries) {
    out += ' ';
    out += std::to_string(e);
  }
  out += '\n';
  return out;
}

int utf8_sweep(bool exhaustive) {
  const auto fns = stage1_kernels();
  Stage1Run ref;
  Stage1Run got;
  // A string whose text puts the sequence at `at`; the rest is plain ASCII.
  std::uint8_t doc[160];
  long long checked = 0;
  long long mismatches = 0;
  auto check = [&](const std::uint8_t *seq, std::size_t n, std::size_t at, std::size_t len) {
    std::memset(doc, 'a', len);
    doc[0] = '"';
    doc[len - 1] = '"';
    std::memcpy(doc + at, seq, n);
    run_stage1(fns[0], doc, len, ref);
    for (std::size_t k = 1; k < fns.size(); ++k) {
      run_stage1(fns[k], doc, len, got);
      if (got.ok != ref.ok || got.fault != ref.fault || got.entries != ref.entries) {
        if (++mismatches <= 10) {
          std::fprintf(stderr, "utf8 sweep mismatch: kernel %zu, bytes", k);
          for (std::size_t i = 0; i < n; ++i) {
            std::fprintf(stderr, " %02x", seq[i]);
          }
          std::fprintf(stderr, " at %zu of %zu\n", at, len);
        }
      }
    }
    ++checked;
  };
  std::uint8_t seq[4];
  for (unsigned a = 0; a < 256; ++a) {
    seq[0] = static_cast<std::uint8_t>(a);
    for (std::size_t at : {1, 31, 63, 64}) {
      check(seq, 1, at, 70);
    }
    for (unsigned b = 0; b < 256; ++b) {
      seq[1] = static_cast<std::uint8_t>(b);
      for (std::size_t at : {30, 31, 62, 63}) {
        check(seq, 2, at, 100);
      }
      // Three-byte sequences: all of them with --exhaustive, else those
      // with a three- or four-byte lead.
      for (unsigned c = 0; c < 256 && (exhaustive || a >= 0xE0); ++c) {
        seq[2] = static_cast<std::uint8_t>(c);
        check(seq, 3, a & 1 ? 62 : 30, 100);
        if (a >= 0xE0) {
          check(seq, 3, a & 1 ? 31 : 63, 130);
        }
      }
    }
  }
  // Four-byte sequences: every lead from F0, every second byte, and third and
  // fourth bytes from the class boundaries.
  const std::uint8_t edges[] = {0x00, 0x22, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xF4, 0xFF};
  for (unsigned a = 0xE0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      for (std::uint8_t c : edges) {
        for (std::uint8_t e : edges) {
          if (!exhaustive && (a & 3) != 0 && b % 7 != 0) {
            continue;
          }
          seq[0] = static_cast<std::uint8_t>(a);
          seq[1] = static_cast<std::uint8_t>(b);
          seq[2] = c;
          seq[3] = e;
          for (std::size_t at : {29, 30, 31, 61, 62, 63}) {
            check(seq, 4, at, 100);
          }
        }
      }
    }
  }
  if (mismatches != 0) {
    std::fprintf(stderr, "UTF8 SWEEP FAILED: %lld of %lld\n", mismatches, checked);
    return 1;
  }
  std::printf("UTF8 SWEEP OK %lld\n", checked);
  return 0;
}

bool read_all(std::FILE *f, std::vector<std::uint8_t> &data) {
  std::uint8_t chunk[65536];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
    data.insert(data.end(), chunk, chunk + n);
    if (n < sizeof chunk) {
      return std::ferror(f) == 0;
    }
  }
}

int fail(const char *what) {
  std::fprintf(stderr, "SELFTEST FAILED: %s\n", what);
  return 1;
}

int selftest() {
  ParserBuffers bufs;
  if (bufs.input.data() != nullptr || bufs.tape.data() != nullptr || bufs.index.capacity() != 0) {
    return fail("default-constructed buffers allocate");
  }
  // The size limit is checked before the document is read at all.
  const std::uint8_t one = '1';
  ParseOutcome r = vornide::decode::parse(&one, std::size_t{1} << 32, bufs, 1024);
  if (r.ok || r.fault.kind != FaultKind::document_too_large || r.fault.byte_pos != 0) {
    return fail("2^32 bytes not rejected as too large");
  }
  if (bufs.input.data() != nullptr) {
    return fail("too-large document allocated");
  }
  // Empty input with a null pointer.
  r = vornide::decode::parse(nullptr, 0, bufs, 1024);
  if (r.ok || r.fault.kind != FaultKind::syntax || r.fault.byte_pos != 0) {
    return fail("empty document");
  }
  // Strings stay valid until the next parse and the caller's bytes are
  // never written.
  std::string doc = "{\"k\":\"v\\n\"}";
  const std::string copy = doc;
  r = vornide::decode::parse(reinterpret_cast<const std::uint8_t *>(doc.data()), doc.size(), bufs,
                             1024);
  if (!r.ok || r.count != 3 || doc != copy || r.nodes[2].len != 2 ||
      std::memcmp(r.nodes[2].str, "v\n", 2) != 0) {
    return fail("small object");
  }
  // Moving buffers moves the memory.
  ParserBuffers moved = std::move(bufs);
  if (moved.input.data() == nullptr || bufs.input.data() != nullptr) {
    return fail("move");
  }
  r = vornide::decode::parse(reinterpret_cast<const std::uint8_t *>(doc.data()), doc.size(), bufs,
                             1024);
  if (!r.ok) {
    return fail("parse with moved-from buffers");
  }
  // max_depth 0 rejects any container, 1 allows one level.
  r = vornide::decode::parse(reinterpret_cast<const std::uint8_t *>("[[]]"), 4, bufs, 1);
  if (r.ok || r.fault.kind != FaultKind::too_deep || r.fault.byte_pos != 1) {
    return fail("max_depth 1");
  }
  r = vornide::decode::parse(reinterpret_cast<const std::uint8_t *>("[]"), 2, bufs, 0);
  if (r.ok || r.fault.kind != FaultKind::too_deep || r.fault.byte_pos != 0) {
    return fail("max_depth 0");
  }
  std::puts("SELFTEST OK");
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  std::uint32_t max_depth = 1024;
  bool batch = false;
  bool index_only = false;
  Kernel kernel = vornide::decode::active_kernel();
  const char *path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--kernel=auto") {
      continue;
    }
    if (arg == "--kernel=scalar" || arg == "--kernel=avx2" || arg == "--kernel=neon") {
      const Kernel k = arg == "--kernel=scalar" ? Kernel::Scalar
                       : arg == "--kernel=avx2" ? Kernel::Avx2
                                                : Kernel::Neon;
      if (!vornide::decode::kernel_available(k)) {
        std::fprintf(stderr, "kernel not available: %s\n", argv[i]);
        return 2;
      }
      vornide::decode::force_kernel_for_testing(k);
      kernel = k;
      if (vornide::decode::active_kernel() != k) {
        std::fprintf(stderr, "kernel could not be forced\n");
        return 2;
      }
    } else if (arg.substr(0, 12) == "--max-depth=") {
      max_depth = static_cast<std::uint32_t>(std::strtoul(argv[i] + 12, nullptr, 10));
    } else if (arg == "--batch") {
      batch = true;
    } else if (arg == "--index") {
      index_only = true;
    } else if (arg == "--utf8-sweep") {
      return utf8_sweep(false);
    } else if (arg == "--utf8-sweep=exhaustive") {
      return utf8_sweep(true);
    } else if (arg == "--kernels") {
      std::printf("scalar%s%s\n", vornide::decode::kernel_available(Kernel::Avx2) ? " avx2" : "",
                  vornide::decode::kernel_available(Kernel::Neon) ? " neon" : "");
      return 0;
    } else if (arg == "--selftest") {
      return selftest();
    } else if (!arg.empty() && arg[0] != '-') {
      path = argv[i];
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
  }

  ParserBuffers bufs;
  if (!batch) {
    std::vector<std::uint8_t> data;
    std::FILE *f = path != nullptr ? std::fopen(path, "rb") : stdin;
    if (f == nullptr || !read_all(f, data)) {
      std::fprintf(stderr, "cannot read input\n");
      return 2;
    }
    const ParseOutcome r = vornide::decode::parse(data.data(), data.size(), bufs, max_depth);
    const std::string text = render(r);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }

  std::vector<std::uint8_t> all;
  if (!read_all(stdin, all)) {
    std::fprintf(stderr, "cannot read input\n");
    return 2;
  }
  std::size_t at = 0;
  std::string out;
  while (at + 4 <= all.size()) {
    const std::uint32_t n = static_cast<std::uint32_t>(all[at]) |
                            (static_cast<std::uint32_t>(all[at + 1]) << 8) |
                            (static_cast<std::uint32_t>(all[at + 2]) << 16) |
                            (static_cast<std::uint32_t>(all[at + 3]) << 24);
    at += 4;
    if (n > all.size() - at) {
      std::fprintf(stderr, "truncated batch\n");
      return 2;
    }
    // Parse from an exact-size heap copy so that a sanitizer sees any read
    // of the caller's memory past the document.
    std::vector<std::uint8_t> doc(all.begin() + static_cast<std::ptrdiff_t>(at),
                                  all.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    if (index_only) {
      Stage1Run r;
      run_stage1(stage1_of(kernel), doc.data(), doc.size(), r);
      out += render_stage1(r);
    } else {
      out += render(vornide::decode::parse(doc.data(), doc.size(), bufs, max_depth));
    }
    out += "END\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
