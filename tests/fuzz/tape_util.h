// Helpers shared by the parser harnesses: comparing two parse outcomes and
// writing a tape back out as JSON text.
//
// A harness that finds a difference prints both sides and aborts, so that
// libFuzzer records the input as a crash and keeps it for replay.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode/parser.h"
#include "numbers/float_format.h"

namespace fuzz {

using vornide::decode::FaultKind;
using vornide::decode::Node;
using vornide::decode::NodeKind;
using vornide::decode::ParseOutcome;

[[noreturn]] inline void fail(const char *what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

// A parse outcome copied out of the buffers that produced it (the tape
// points into those buffers and dies with the next parse).
struct Snapshot {
  bool ok = false;
  FaultKind fault = FaultKind::syntax;
  std::uint64_t fault_pos = 0;
  struct Record {
    NodeKind kind;
    std::uint32_t len;
    std::uint64_t bits; // payload bits (numbers) or 0
    std::string text;   // String records
    bool operator==(const Record &) const = default;
  };
  std::vector<Record> records;
};

inline Snapshot snapshot(const ParseOutcome &o) {
  Snapshot s;
  s.ok = o.ok;
  if (!o.ok) {
    s.fault = o.fault.kind;
    s.fault_pos = o.fault.byte_pos;
    return s;
  }
  s.records.reserve(o.count);
  for (std::size_t i = 0; i < o.count; ++i) {
    const Node &n = o.nodes[i];
    Snapshot::Record r{n.kind, n.len, 0, {}};
    switch (n.kind) {
    case NodeKind::String:
      r.text.assign(n.str, n.len);
      break;
    case NodeKind::Int64:
    case NodeKind::UInt64:
      std::memcpy(&r.bits, &n.u64, sizeof r.bits);
      break;
    case NodeKind::Float64: {
      const double d = vornide::decode::record_double(n);
      std::memcpy(&r.bits, &d, sizeof r.bits);
      break;
    }
    default:
      break;
    }
    s.records.push_back(std::move(r));
  }
  return s;
}

inline void print(const char *label, const Snapshot &s) {
  if (!s.ok) {
    std::fprintf(stderr, "%s: fault %d at %llu\n", label, static_cast<int>(s.fault),
                 static_cast<unsigned long long>(s.fault_pos));
    return;
  }
  std::fprintf(stderr, "%s: %zu records\n", label, s.records.size());
  for (std::size_t i = 0; i < s.records.size() && i < 64; ++i) {
    const auto &r = s.records[i];
    std::fprintf(stderr, "  %zu kind=%d len=%u bits=%016llx text=%zu bytes\n", i,
                 static_cast<int>(r.kind), r.len, static_cast<unsigned long long>(r.bits),
                 r.text.size());
  }
}

inline void expect_same(const Snapshot &a, const Snapshot &b, const char *what) {
  if (a.ok == b.ok &&
      (a.ok ? a.records == b.records : (a.fault == b.fault && a.fault_pos == b.fault_pos))) {
    return;
  }
  print("first", a);
  print("second", b);
  fail(what);
}

// JSON string text of raw UTF-8 bytes, escaped by the plainest rule (quote,
// backslash and bytes below 0x20 as \u00XX): deliberately not the library's
// escaper, so a round trip does not depend on the code under test twice.
inline void append_string(std::string &out, const char *s, std::size_t n) {
  static const char HEX[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Writes the tape back out as one JSON document. `spaced` puts a line feed and
// a tab between tokens, so the second parse sees other block boundaries.
// Checks the tape's shape on the way: every container's count matches the
// records after it, object keys are strings, and nothing is left over.
inline std::string write_tape(const ParseOutcome &o, bool spaced) {
  std::string out;
  struct Open {
    bool is_object;
    std::uint32_t left;
    bool expect_key;
  };
  std::vector<Open> stack;
  const char *gap = spaced ? "\n\t" : "";
  std::size_t i = 0;
  for (;;) {
    if (i >= o.count) {
      fail("tape ends inside a container");
    }
    const Node &n = o.nodes[i++];
    bool key = !stack.empty() && stack.back().is_object && stack.back().expect_key;
    if (key && n.kind != NodeKind::String) {
      fail("object key record is not a string");
    }
    char num[64];
    switch (n.kind) {
    case NodeKind::String:
      append_string(out, n.str, n.len);
      break;
    case NodeKind::Int64:
      // Int64 holds negative values and the integer "-0", which must keep
      // its sign to stay Int64.
      if (n.i64 > 0) {
        fail("Int64 record holds a positive value");
      }
      std::snprintf(num, sizeof num, "%s%lld", n.i64 == 0 ? "-" : "",
                    static_cast<long long>(n.i64));
      out += num;
      break;
    case NodeKind::UInt64:
      std::snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(n.u64));
      out += num;
      break;
    case NodeKind::Float64: {
      char text[vornide::numbers::FLOAT_TEXT_MAX];
      char *end = vornide::numbers::write_f64(vornide::decode::record_double(n), text);
      out.append(text, static_cast<std::size_t>(end - text));
      break;
    }
    case NodeKind::True:
      out += "true";
      break;
    case NodeKind::False:
      out += "false";
      break;
    case NodeKind::Null:
      out += "null";
      break;
    case NodeKind::Object:
    case NodeKind::Array: {
      const bool obj = n.kind == NodeKind::Object;
      out += obj ? '{' : '[';
      if (n.len == 0) {
        out += obj ? '}' : ']';
        break;
      }
      out += gap;
      stack.push_back({obj, n.len, obj});
      continue;
    }
    default:
      fail("unknown record kind");
    }
    // A complete value (or key) was written.
    for (;;) {
      if (stack.empty()) {
        if (i != o.count) {
          fail("records left after the root value");
        }
        return out;
      }
      Open &top = stack.back();
      if (top.is_object && top.expect_key) {
        out += gap;
        out += ':';
        out += gap;
        top.expect_key = false;
        break;
      }
      if (--top.left > 0) {
        out += gap;
        out += ',';
        out += gap;
        top.expect_key = top.is_object;
        break;
      }
      out += gap;
      out += top.is_object ? '}' : ']';
      stack.pop_back();
    }
  }
}

} // namespace fuzz
