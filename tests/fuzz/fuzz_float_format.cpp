// Property: the shortest float formatter's text reads back, through the C
// library's correctly rounded strtod/strtof, as the very same bits, for
// binary64 and binary32; the text is a JSON number; and it has no more
// significant digits than the shortest printf precision that round-trips
// (it may have fewer at powers of two, where the interval below a value is
// half as wide as the one above and the nearest decimal of that length can
// fall outside it).
//
// The input is read as a sequence of 8-byte doubles, then the remaining
// bytes as 4-byte floats. Non-finite values are skipped: callers write
// "null" for them before reaching the formatter.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "numbers/float_format.h"

namespace {

[[noreturn]] void fail(const char *what, const char *text, std::uint64_t bits) {
  std::fprintf(stderr, "property violated: %s\n  bits %016llx text \"%s\"\n", what,
               static_cast<unsigned long long>(bits), text);
  std::abort();
}

// JSON's number grammar, and the count of significant digits (leading zeros
// of the integer and fraction parts not counted, trailing zeros counted only
// when the formatter wrote them after a nonzero digit, except the ".0" of a
// whole number).
bool json_number(const char *s, int *significant) {
  const char *p = s;
  if (*p == '-') {
    ++p;
  }
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (*p >= '0' && *p <= '9') {
      ++p;
    }
  } else {
    return false;
  }
  if (*p == '.') {
    ++p;
    if (!(*p >= '0' && *p <= '9')) {
      return false;
    }
    while (*p >= '0' && *p <= '9') {
      ++p;
    }
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') {
      ++p;
    }
    if (!(*p >= '0' && *p <= '9')) {
      return false;
    }
    while (*p >= '0' && *p <= '9') {
      ++p;
    }
  }
  if (*p != '\0') {
    return false;
  }
  // Significant digits: strip sign, exponent, point, leading and trailing zeros.
  char digits[64];
  int n = 0;
  for (const char *q = s; *q != '\0' && *q != 'e' && *q != 'E'; ++q) {
    if (*q >= '0' && *q <= '9') {
      digits[n++] = *q;
    }
  }
  int first = 0;
  while (first < n && digits[first] == '0') {
    ++first;
  }
  int last = n;
  while (last > first && digits[last - 1] == '0') {
    --last;
  }
  *significant = last > first ? last - first : 1;
  return true;
}

template <typename T> int shortest_printf_digits(T v) {
  char buf[64];
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, static_cast<double>(v));
    T back;
    if constexpr (sizeof(T) == 8) {
      back = std::strtod(buf, nullptr);
    } else {
      back = std::strtof(buf, nullptr);
    }
    if (std::memcmp(&back, &v, sizeof v) == 0) {
      return p;
    }
  }
  return 17;
}

void check_f64(double v) {
  if (!std::isfinite(v)) {
    return;
  }
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  char text[vornide::numbers::FLOAT_TEXT_MAX + 1];
  char *end = vornide::numbers::write_f64(v, text);
  if (end <= text || end > text + vornide::numbers::FLOAT_TEXT_MAX) {
    fail("binary64 text length out of range", "", bits);
  }
  *end = '\0';
  int significant = 0;
  if (!json_number(text, &significant)) {
    fail("binary64 text is not a JSON number", text, bits);
  }
  char *stop = nullptr;
  double back = std::strtod(text, &stop);
  std::uint64_t back_bits;
  std::memcpy(&back_bits, &back, 8);
  if (stop != end || back_bits != bits) {
    fail("binary64 text does not read back as the same bits", text, bits);
  }
  if (significant > shortest_printf_digits(v)) {
    fail("binary64 text is longer than the shortest round trip", text, bits);
  }
  // With the short-decimal test tried first (a fresh hint tries it), and
  // in each batched writer: the same text.
  vornide::numbers::FloatHint hint;
  char tested[vornide::numbers::FLOAT_TEXT_MAX + 1];
  char *tested_end = vornide::numbers::write_f64(v, tested, hint);
  if (tested_end - tested != end - text || std::memcmp(tested, text, end - text) != 0) {
    fail("binary64 text differs with the short-decimal test", text, bits);
  }
  const double four[4] = {v, -v, v, v};
  std::string single;
  for (int k = 0; k < 4; ++k) {
    char one[vornide::numbers::FLOAT_TEXT_MAX + 1];
    single.append(one, vornide::numbers::write_f64(four[k], one) - one);
    single += k == 1 ? "],[" : ",";
  }
  single.pop_back();
  char batch[4 * vornide::numbers::FLOAT_TEXT_MAX + 8];
  char *batch_end = vornide::numbers::write_f64_pairs(four, batch, hint);
  if (std::string(batch, batch_end) != single) {
    fail("binary64 pairs writer differs from one value at a time", text, bits);
  }
  single.replace(single.find("],["), 3, ",");
  batch_end = vornide::numbers::write_f64_quad(four, batch, hint);
  if (std::string(batch, batch_end) != single) {
    fail("binary64 quad writer differs from one value at a time", text, bits);
  }
}

// v rounded to `digits` significant digits: the short decimals of real data,
// which uniformly random bits almost never are.
void check_f64_rounded(double v, int digits) {
  if (!std::isfinite(v)) {
    return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*e", digits - 1, v);
  check_f64(std::strtod(text, nullptr));
}

void check_f32(float v) {
  if (!std::isfinite(v)) {
    return;
  }
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  char text[vornide::numbers::FLOAT_TEXT_MAX + 1];
  char *end = vornide::numbers::write_f32(v, text);
  if (end <= text || end > text + 17) {
    fail("binary32 text length out of range", "", bits);
  }
  *end = '\0';
  int significant = 0;
  if (!json_number(text, &significant)) {
    fail("binary32 text is not a JSON number", text, bits);
  }
  char *stop = nullptr;
  float back = std::strtof(text, &stop);
  std::uint32_t back_bits;
  std::memcpy(&back_bits, &back, 4);
  if (stop != end || back_bits != bits) {
    fail("binary32 text does not read back as the same bits", text, bits);
  }
  if (significant > shortest_printf_digits(v)) {
    fail("binary32 text is longer than the shortest round trip", text, bits);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    double v;
    std::memcpy(&v, data + i, 8);
    check_f64(v);
    check_f64_rounded(v, 1 + data[i] % 16);
    // The same bits as binary32 halves, so short inputs reach both writers.
    float lo;
    float hi;
    std::memcpy(&lo, data + i, 4);
    std::memcpy(&hi, data + i + 4, 4);
    check_f32(lo);
    check_f32(hi);
  }
  for (; i + 4 <= size; i += 4) {
    float v;
    std::memcpy(&v, data + i, 4);
    check_f32(v);
  }
  return 0;
}
