// Standalone driver for the number formatters (no Python headers).
//
//   numbers_check              answer commands from stdin, one line per command
//   numbers_check --selftest   exhaustive checks of the digit helpers
//   numbers_check --prove-f32  every binary32's scaled interval against exact
//                              arithmetic (slow: about 2^31 values)
//   numbers_check --bench      ns per value, compared with std::to_chars
//
// Commands (hex is a raw bit pattern):
//   d <16 hex>   write_f64 text          f <8 hex>    write_f32 text
//   i <int64>    write_i64 text          u <uint64>   write_u64 text
//   s <16 hex>   binary64 scaled interval "k lower value upper"
//   S <8 hex>    binary32 scaled interval, same form
//   l <q>        "floor_log10_pow2(q) floor_log10_three_quarters_pow2(q)"
//   p <i>        floor_log2_pow10(i)
//
// Every text command also checks the writer's contract: nothing written outside
// the allowed window, and (integers) format_u64/u32/u16 agreeing with write_u64.
// A broken contract prints a line starting with "ERROR" in place of the answer,
// which the comparing script reports as a mismatch.
#include <bit>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "numbers/float_format.h"
#include "numbers/int_format.h"

namespace {

namespace num = vornide::numbers;

constexpr unsigned char CANARY = 0xA5;
constexpr std::size_t GUARD = 32; // bytes checked on each side of a window

std::string out_buffer;

void emit(std::string_view line) {
  out_buffer.append(line);
  out_buffer.push_back('\n');
  if (out_buffer.size() > (1u << 20)) {
    std::fwrite(out_buffer.data(), 1, out_buffer.size(), stdout);
    out_buffer.clear();
  }
}

bool parse_hex(std::string_view s, std::uint64_t &v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc{} && p == s.data() + s.size();
}

template <typename Int> bool parse_dec(std::string_view s, Int &v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  return ec == std::errc{} && p == s.data() + s.size();
}

// A window of `room` bytes with canaries on both sides. The writer may use the
// whole window; the check is that it touches nothing outside.
struct GuardedWindow {
  unsigned char bytes[GUARD + 64 + GUARD];
  std::size_t room;

  explicit GuardedWindow(std::size_t room_) : room(room_) {
    std::memset(bytes, CANARY, sizeof bytes);
  }
  char *start() { return reinterpret_cast<char *>(bytes + GUARD); }
  bool intact() const {
    for (std::size_t i = 0; i < GUARD; ++i) {
      if (bytes[i] != CANARY || bytes[GUARD + room + i] != CANARY) {
        return false;
      }
    }
    return true;
  }
  // For writers that promise to write exactly their text: nothing after it.
  bool untouched_after(const char *end) const {
    const auto *p = reinterpret_cast<const unsigned char *>(end);
    for (; p < bytes + sizeof bytes; ++p) {
      if (*p != CANARY) {
        return false;
      }
    }
    return true;
  }
};

void answer_float_text(bool wide, std::uint64_t bits) {
  GuardedWindow w(num::FLOAT_TEXT_MAX);
  char *end;
  if (wide) {
    end = num::write_f64(std::bit_cast<double>(bits), w.start());
    // With the short-decimal test tried first (a fresh hint tries it): the
    // same text.
    GuardedWindow t(num::FLOAT_TEXT_MAX);
    num::FloatHint hint;
    char *const tested_end = num::write_f64(std::bit_cast<double>(bits), t.start(), hint);
    if (!t.intact() ||
        std::string_view(t.start(), static_cast<std::size_t>(tested_end - t.start())) !=
            std::string_view(w.start(), static_cast<std::size_t>(end - w.start()))) {
      emit("ERROR short-decimal test disagrees");
      return;
    }
  } else {
    end = num::write_f32(std::bit_cast<float>(static_cast<std::uint32_t>(bits)), w.start());
  }
  const auto len = static_cast<std::size_t>(end - w.start());
  if (!w.intact() || len == 0 || len > (wide ? 24u : 17u)) {
    emit("ERROR window");
    return;
  }
  emit(std::string_view(w.start(), len));
}

// Integer commands: write_u64/write_i64 are the answer; the format_* family must
// agree with them.
void answer_unsigned(std::uint64_t v) {
  GuardedWindow w(20);
  char *end = num::write_u64(v, w.start());
  const std::string_view text(w.start(), static_cast<std::size_t>(end - w.start()));
  if (!w.intact() || !w.untouched_after(end)) {
    emit("ERROR write_u64 window");
    return;
  }
  char b64[20];
  const std::size_t i64 = num::format_u64(v, b64);
  if (std::string_view(b64 + i64, 20 - i64) != text) {
    emit("ERROR format_u64");
    return;
  }
  if (v <= UINT32_MAX) {
    char b32[10];
    const std::size_t i32 = num::format_u32(static_cast<std::uint32_t>(v), b32);
    if (std::string_view(b32 + i32, 10 - i32) != text) {
      emit("ERROR format_u32");
      return;
    }
  }
  if (v <= UINT16_MAX) {
    char b16[5];
    const std::size_t i16 = num::format_u16(static_cast<std::uint16_t>(v), b16);
    if (std::string_view(b16 + i16, 5 - i16) != text) {
      emit("ERROR format_u16");
      return;
    }
  }
  emit(text);
}

void answer_signed(std::int64_t v) {
  GuardedWindow w(20);
  char *end = num::write_i64(v, w.start());
  const std::string_view text(w.start(), static_cast<std::size_t>(end - w.start()));
  if (!w.intact() || !w.untouched_after(end)) {
    emit("ERROR write_i64 window");
    return;
  }
  // The scratch-area recipe: digits of the magnitude, sign in the byte before.
  char b[20];
  const std::uint64_t magnitude =
      v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::size_t i = num::format_u64(magnitude, b);
  if (v < 0) {
    b[--i] = '-';
  }
  if (std::string_view(b + i, 20 - i) != text) {
    emit("ERROR format_u64 with sign");
    return;
  }
  emit(text);
}

void answer_interval(bool wide, std::uint64_t bits) {
  num::detail::ScaledInterval r{};
  if (wide) {
    const std::uint64_t f = bits & ((std::uint64_t{1} << 52) - 1);
    const int be = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t c = be == 0 ? f : f | (std::uint64_t{1} << 52);
    const int q = be == 0 ? -1074 : be - 1075;
    r = num::detail::scaled_interval_f64(c, q, f == 0 && be > 1);
  } else {
    const auto b = static_cast<std::uint32_t>(bits);
    const std::uint32_t f = b & ((std::uint32_t{1} << 23) - 1);
    const int be = static_cast<int>((b >> 23) & 0xFF);
    const std::uint32_t c = be == 0 ? f : f | (std::uint32_t{1} << 23);
    const int q = be == 0 ? -149 : be - 150;
    r = num::detail::scaled_interval_f32(c, q, f == 0 && be > 1);
  }
  char line[96];
  std::snprintf(line, sizeof line, "%d %" PRIu64 " %" PRIu64 " %" PRIu64, r.k, r.lower, r.value,
                r.upper);
  emit(line);
}

int run_commands() {
  std::string input;
  {
    std::vector<char> chunk(1 << 20);
    std::size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), stdin)) > 0) {
      input.append(chunk.data(), got);
    }
  }
  std::size_t pos = 0;
  int bad = 0;
  while (pos < input.size()) {
    std::size_t eol = input.find('\n', pos);
    if (eol == std::string::npos) {
      eol = input.size();
    }
    std::string_view line(input.data() + pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      continue;
    }
    if (line.size() < 3 || line[1] != ' ') {
      emit("ERROR bad command");
      ++bad;
      continue;
    }
    const char cmd = line[0];
    const std::string_view arg = line.substr(2);
    std::uint64_t u = 0;
    std::int64_t i = 0;
    int n = 0;
    bool ok = true;
    switch (cmd) {
    case 'd':
      ok = arg.size() == 16 && parse_hex(arg, u);
      if (ok) {
        answer_float_text(true, u);
      }
      break;
    case 'f':
      ok = arg.size() == 8 && parse_hex(arg, u);
      if (ok) {
        answer_float_text(false, u);
      }
      break;
    case 's':
      ok = arg.size() == 16 && parse_hex(arg, u);
      if (ok) {
        answer_interval(true, u);
      }
      break;
    case 'S':
      ok = arg.size() == 8 && parse_hex(arg, u);
      if (ok) {
        answer_interval(false, u);
      }
      break;
    case 'i':
      ok = parse_dec(arg, i);
      if (ok) {
        answer_signed(i);
      }
      break;
    case 'u':
      ok = parse_dec(arg, u);
      if (ok) {
        answer_unsigned(u);
      }
      break;
    case 'l':
      ok = parse_dec(arg, n);
      if (ok) {
        char l[32];
        std::snprintf(l, sizeof l, "%d %d", num::detail::floor_log10_pow2(n),
                      num::detail::floor_log10_three_quarters_pow2(n));
        emit(l);
      }
      break;
    case 'p':
      ok = parse_dec(arg, n);
      if (ok) {
        char l[16];
        std::snprintf(l, sizeof l, "%d", num::detail::floor_log2_pow10(n));
        emit(l);
      }
      break;
    default:
      ok = false;
    }
    if (!ok) {
      emit("ERROR bad command");
      ++bad;
    }
  }
  std::fwrite(out_buffer.data(), 1, out_buffer.size(), stdout);
  return bad == 0 ? 0 : 2;
}

// ---------------------------------------------------------------------------
// --selftest

int selftest() {
  int failures = 0;
  // eight_digits_swar over its whole input range, against the pair table.
  for (std::uint32_t v = 0; v < 100000000; ++v) {
    char want[8];
    num::detail::write_8_digits_backward(v, want + 8);
    char got[8];
    num::detail::store_digit_word(got, num::detail::eight_digits_swar(v));
    if (std::memcmp(want, got, 8) != 0) {
      if (++failures < 5) {
        std::printf("eight_digits_swar(%u) = %.8s\n", v, got);
      }
    }
  }
  // sixteen_digits (the vector form where the build has one) against
  // eight_digits_swar, every eight-digit value in either lane, beside a
  // partner that runs through the range backwards.
  for (std::uint32_t v = 0; v < 100000000; ++v) {
    const std::uint32_t partner = 99999999 - v;
    const num::detail::DigitWords words = num::detail::sixteen_digits(v, partner);
    if (words.first != num::detail::eight_digits_swar(v) ||
        words.second != num::detail::eight_digits_swar(partner)) {
      if (++failures < 10) {
        std::printf("sixteen_digits(%u, %u) differs\n", v, partner);
      }
    }
  }
  // decimal_length changes value only at powers of ten and can only be wrong
  // where its estimate (a function of the bit width) changes: check both sides
  // of every power of ten and of every power of two.
  std::vector<std::uint64_t> edges{0, 1, UINT64_MAX};
  for (int p = 0; p < 20; ++p) {
    edges.push_back(num::POW10_U64[p]);
    edges.push_back(num::POW10_U64[p] - 1);
  }
  for (int b = 0; b < 64; ++b) {
    edges.push_back(std::uint64_t{1} << b);
    edges.push_back((std::uint64_t{1} << b) - 1);
  }
  for (std::uint64_t v : edges) {
    const int want = static_cast<int>(std::to_string(v).size());
    if (num::detail::decimal_length(v) != want) {
      if (++failures < 10) {
        std::printf("decimal_length(%" PRIu64 ") = %d\n", v, num::detail::decimal_length(v));
      }
    }
  }
  std::printf("selftest: %d failures\n", failures);
  return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// --prove-f32: the binary32 scaled interval computed exactly.
//
// For a binade (fixed q, hence fixed k) the exact scaled bound of an even x
// (x = 4c - 2, 4c, 4c + 2) is x * 2^(q-2) * 4 * 10^-k = x * num / den with
// num and den powers of 2 and 5. The stepper keeps floor(x * num / den) and the
// remainder and walks x upwards by 2, so every value costs a few additions.

using u128 = unsigned __int128;

u128 pow5_128(int n) {
  u128 r = 1;
  for (int i = 0; i < n; ++i) {
    r *= 5;
  }
  return r;
}

struct ExactStepper {
  u128 num = 0; // x * num / den is the exact scaled value
  u128 den = 1;
  int den_log2 = -1; // r when den = 2^r > 1
  std::uint64_t floor = 0;
  u128 rem = 0;
  std::uint64_t step_q = 0; // 2 * num = step_q * den + step_r
  u128 step_r = 0;

  // Sets the state for x directly; x < 2^27, num < 2^106, so x * num needs up to
  // 133 bits: three limbs.
  void start(std::uint64_t x) {
    const u128 a = static_cast<u128>(x) * static_cast<std::uint64_t>(num);
    const u128 b = static_cast<u128>(x) * static_cast<std::uint64_t>(num >> 64);
    std::uint64_t limb[4];
    limb[0] = static_cast<std::uint64_t>(a);
    const u128 mid = (a >> 64) + static_cast<std::uint64_t>(b);
    limb[1] = static_cast<std::uint64_t>(mid);
    limb[2] = static_cast<std::uint64_t>(b >> 64) + static_cast<std::uint64_t>(mid >> 64);
    limb[3] = 0;
    if (den == 1) {
      floor = limb[0];
      rem = 0;
    } else if (den_log2 >= 0) {
      // den = 2^r, r < 128: floor is bits r .. r + 63, rem the bits below r.
      const int i = den_log2 / 64;
      const int b = den_log2 % 64;
      floor = b == 0 ? limb[i] : (limb[i] >> b) | (limb[i + 1] << (64 - b));
      rem = ((static_cast<u128>(limb[1]) << 64) | limb[0]) & (den - 1);
    } else {
      // den = 5^k with num = 2^j: x * num < 2^100 fits in 128 bits.
      const u128 n = (static_cast<u128>(limb[1]) << 64) | limb[0];
      floor = static_cast<std::uint64_t>(n / den);
      rem = n % den;
    }
  }
  void prepare_steps() {
    step_q = static_cast<std::uint64_t>((2 * num) / den);
    step_r = (2 * num) % den;
  }
  void step() {
    floor += step_q;
    rem += step_r;
    if (rem >= den) {
      rem -= den;
      ++floor;
    }
  }
  std::uint64_t rounded_to_odd() const { return floor | static_cast<std::uint64_t>(rem != 0); }
};

// num / den = 2^(q-2) * 4 * 10^-k = 2^(q-k) * 5^-k.
ExactStepper stepper_for(int q, int k) {
  ExactStepper s;
  const int two = q - k;
  const u128 five = pow5_128(k < 0 ? -k : k);
  s.num = k <= 0 ? five : 1;
  s.den = k <= 0 ? 1 : five;
  if (two >= 0) {
    s.num <<= two;
  } else {
    s.den <<= -two; // only with k <= 0, where den was 1
    s.den_log2 = -two;
  }
  s.prepare_steps();
  return s;
}

int prove_f32() {
  long long checked = 0;
  long long failures = 0;
  auto compare = [&](std::uint32_t c, int q, int part, std::uint64_t got, std::uint64_t want) {
    ++checked;
    if (got != want && ++failures < 10) {
      std::printf("c=%u q=%d part %d: got %" PRIu64 " want %" PRIu64 "\n", c, q, part, got, want);
    }
  };
  for (int be = 0; be < 255; ++be) {
    const int q = be == 0 ? -149 : be - 150;
    std::uint32_t c = be == 0 ? 1 : std::uint32_t{1} << 23;
    const std::uint32_t c_end = be == 0 ? (std::uint32_t{1} << 23) : (std::uint32_t{1} << 24);
    if (be > 1) {
      // The power of two: asymmetric interval, its own k; checked directly.
      const num::detail::ScaledInterval got = num::detail::scaled_interval_f32(c, q, true);
      ExactStepper e = stepper_for(q, got.k);
      const std::uint64_t cb = std::uint64_t{c} << 2;
      e.start(cb - 1);
      compare(c, q, 0, got.lower, e.rounded_to_odd());
      e.start(cb);
      compare(c, q, 1, got.value, e.rounded_to_odd());
      e.start(cb + 2);
      compare(c, q, 2, got.upper, e.rounded_to_odd());
      ++c;
    }
    const int k = num::detail::scaled_interval_f32(c, q, false).k;
    ExactStepper e = stepper_for(q, k);
    e.start((std::uint64_t{c} << 2) - 2);
    for (; c < c_end; ++c) {
      const num::detail::ScaledInterval got = num::detail::scaled_interval_f32(c, q, false);
      if (got.k != k) {
        compare(c, q, 3, static_cast<std::uint64_t>(got.k), static_cast<std::uint64_t>(k));
      }
      compare(c, q, 0, got.lower, e.rounded_to_odd());
      e.step();
      compare(c, q, 1, got.value, e.rounded_to_odd());
      e.step();
      compare(c, q, 2, got.upper, e.rounded_to_odd());
    }
  }
  std::printf("prove-f32: %lld scaled bounds checked, %lld wrong\n", checked, failures);
  return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// --bench

constexpr int BENCH_ROUNDS = 40; // the minimum filters out interference

struct Rng {
  std::uint64_t s = 0x9E3779B97F4A7C15ULL;
  std::uint64_t next() {
    // xorshift64*
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  }
};

template <typename F> double ns_per_value(std::size_t count, int rounds, F &&body) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / count;
    best = ns < best ? ns : best;
  }
  return best;
}

template <typename T> void bench_floats(const char *name, const std::vector<T> &values) {
  volatile std::size_t sink = 0;
  char buf[64];
  const double ours = ns_per_value(values.size(), BENCH_ROUNDS, [&] {
    std::size_t total = 0;
    for (T v : values) {
      char *end;
      if constexpr (sizeof(T) == 8) {
        end = num::write_f64(v, buf);
      } else {
        end = num::write_f32(v, buf);
      }
      total += static_cast<std::size_t>(end - buf) + static_cast<unsigned char>(buf[1]);
    }
    sink = sink + total;
  });
  // As an encoder writes an array: each text starts where the previous one
  // ended, so that the end pointer is a dependency from value to value, and
  // a value's stores land on the bytes the previous one left as scratch.
  std::vector<char> text(values.size() * (num::FLOAT_TEXT_MAX + 1));
  const double chained = ns_per_value(values.size(), BENCH_ROUNDS, [&] {
    char *out = text.data();
    for (T v : values) {
      if constexpr (sizeof(T) == 8) {
        out = num::write_f64(v, out);
      } else {
        out = num::write_f32(v, out);
      }
      *out++ = ',';
    }
    sink = sink + static_cast<std::size_t>(out - text.data());
  });
  const double ref = ns_per_value(values.size(), BENCH_ROUNDS, [&] {
    std::size_t total = 0;
    for (T v : values) {
      const auto r = std::to_chars(buf, buf + sizeof buf, v);
      total += static_cast<std::size_t>(r.ptr - buf) + static_cast<unsigned char>(buf[1]);
    }
    sink = sink + total;
  });
  std::printf("%-36s ours %6.1f ns   chained %6.1f ns   std::to_chars %6.1f ns\n", name, ours,
              chained, ref);
}

void bench_ints(const char *name, const std::vector<std::int64_t> &values) {
  volatile std::size_t sink = 0;
  char buf[64];
  const double ours = ns_per_value(values.size(), BENCH_ROUNDS, [&] {
    std::size_t total = 0;
    for (std::int64_t v : values) {
      total += static_cast<std::size_t>(num::write_i64(v, buf) - buf) +
               static_cast<unsigned char>(buf[0]);
    }
    sink = sink + total;
  });
  const double ref = ns_per_value(values.size(), BENCH_ROUNDS, [&] {
    std::size_t total = 0;
    for (std::int64_t v : values) {
      const auto r = std::to_chars(buf, buf + sizeof buf, v);
      total += static_cast<std::size_t>(r.ptr - buf) + static_cast<unsigned char>(buf[0]);
    }
    sink = sink + total;
  });
  std::printf("%-34s ours %6.1f ns   std::to_chars %6.1f ns\n", name, ours, ref);
}

int bench() {
  constexpr std::size_t N = 1 << 16; // 512 KiB of doubles: stays in cache
  Rng rng;
  std::vector<double> random_bits;
  std::vector<double> geo;
  std::vector<double> short_decimals;
  std::vector<double> integers;
  std::vector<float> random_f32;
  std::vector<std::int64_t> small_ints;
  std::vector<std::int64_t> big_ints;
  while (random_bits.size() < N) {
    const double d = std::bit_cast<double>(rng.next());
    if (d == d && d - d == 0) { // finite
      random_bits.push_back(d);
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    // Coordinates with 6 decimals, as in GeoJSON: -65.613617, 47.295868
    const auto micro = static_cast<std::int64_t>(rng.next() % 360000000ULL) - 180000000;
    geo.push_back(static_cast<double>(micro) / 1e6);
    integers.push_back(static_cast<double>(rng.next() % 100000));
    float f;
    do {
      f = std::bit_cast<float>(static_cast<std::uint32_t>(rng.next()));
    } while (!(f == f && f - f == 0));
    random_f32.push_back(f);
    small_ints.push_back(static_cast<std::int64_t>(rng.next() % 2000) - 1000);
    big_ints.push_back(static_cast<std::int64_t>(rng.next()));
  }
  for (std::size_t i = 0; i < N; ++i) {
    // 1.2345, 45.678: up to 5 significant digits, 1 to 4 decimals
    static constexpr double SCALE[] = {10.0, 100.0, 1000.0, 10000.0};
    short_decimals.push_back(static_cast<double>(rng.next() % 100000ULL) / SCALE[rng.next() % 4]);
  }
  // Full-precision coordinates in [-180, 180), sorted by the length of their
  // shortest digits (std::to_chars gives the same digits). GeoJSON files such
  // as canada.json are mostly 16 and 17 digits, a few 15, and some 7 to 9.
  std::vector<double> digits15;
  std::vector<double> digits16;
  std::vector<double> digits17;
  while (digits15.size() < N || digits16.size() < N || digits17.size() < N) {
    const double d = static_cast<double>(rng.next() >> 11) * 0x1p-53 * 360.0 - 180.0;
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, d, std::chars_format::scientific);
    const std::string_view mantissa(text, static_cast<std::size_t>(r.ptr - text));
    const std::size_t e_at = mantissa.find('e');
    const std::size_t sign = text[0] == '-' ? 1 : 0;
    // "d.ddde+01": digits are everything before 'e' except the sign and point
    const std::size_t n = e_at - sign - (e_at - sign > 1 ? 1 : 0);
    std::vector<double> *set = n == 15 ? &digits15 : n == 16 ? &digits16 : n == 17 ? &digits17
                                                                             : nullptr;
    if (set != nullptr && set->size() < N) {
      set->push_back(d);
    }
  }
  // Measurements in [0, 1) with 12 decimals, as in numbers.json: 0.696468466152
  std::vector<double> fractions;
  for (std::size_t i = 0; i < N; ++i) {
    fractions.push_back(static_cast<double>(rng.next() % 1000000000000ULL) / 1e12);
  }
  // 68 % 16 digits, 18 % 17, 3 % 15, 11 % six-decimal coordinates
  std::vector<double> geo_mix;
  for (std::size_t i = 0; i < N; ++i) {
    const std::uint64_t pick = rng.next() % 100;
    const std::vector<double> &from = pick < 68   ? digits16
                                      : pick < 86 ? digits17
                                      : pick < 89 ? digits15
                                                  : geo;
    geo_mix.push_back(from[rng.next() % N]);
  }
  std::printf("%zu values per set, best of %d rounds, ns per value\n", N, BENCH_ROUNDS);
  bench_floats("f64 random bit patterns", random_bits);
  bench_floats("f64 geo coordinates (6 decimals)", geo);
  bench_floats("f64 |x| < 180, 15 digits", digits15);
  bench_floats("f64 |x| < 180, 16 digits", digits16);
  bench_floats("f64 |x| < 180, 17 digits", digits17);
  bench_floats("f64 GeoJSON mix (15-17, 6 decimals)", geo_mix);
  bench_floats("f64 short decimals (1.2345, 45.678)", short_decimals);
  bench_floats("f64 [0, 1), 12 decimals", fractions);
  bench_floats("f64 integers below 10^5", integers);
  bench_floats("f32 random bit patterns", random_f32);
  bench_ints("i64 in [-1000, 1000)", small_ints);
  bench_ints("i64 random 64-bit", big_ints);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--selftest") == 0) {
    return selftest();
  }
  if (argc == 2 && std::strcmp(argv[1], "--prove-f32") == 0) {
    return prove_f32();
  }
  if (argc == 2 && std::strcmp(argv[1], "--bench") == 0) {
    return bench();
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--selftest | --prove-f32 | --bench] < commands\n", argv[0]);
    return 2;
  }
  return run_commands();
}
