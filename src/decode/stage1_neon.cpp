// Stage 1, NEON kernel for aarch64: 64 bytes per step as four 128-bit
// registers, every property of stage1.h turned into a 64-bit mask with one
// bit per byte, exactly as the AVX2 kernel does it.
//
// Advanced SIMD is part of the aarch64 base architecture, so this file needs
// no target attributes and the dispatcher no feature test. The carry-less
// multiply the AVX2 kernel uses for the in-string mask (PMULL) is an optional
// extension on aarch64; the prefix XOR here is a shift cascade instead, which
// every aarch64 processor runs.
//
// The techniques are those of the AVX2 kernel (see there for the sources);
// what differs is how NEON does what x86 has single instructions for:
//   * no movemask: the comparison bytes are ANDed with one bit per lane and
//     folded by three rounds of pairwise addition;
//   * table lookups (TBL) give 0 for an index >= 16 instead of looking at
//     the low nibble, so the indices are masked to a nibble first;
//   * the bytes before a vector come from EXT on registers, never from
//     unaligned re-reads of memory.
#include "decode/stage1.h"

#include <cstddef>
#include <cstdint>

#if defined(VORNIDE_HAVE_NEON_KERNEL)

#include <arm_neon.h>

namespace vornide::decode::detail {
namespace {

#define VORNIDE_NEON_INLINE __attribute__((always_inline)) inline

struct Block64 {
  uint8x16_t v[4]; // bytes 0..15, 16..31, 32..47, 48..63
};

VORNIDE_NEON_INLINE Block64 load_block(const std::uint8_t *p) noexcept {
  return {{vld1q_u8(p), vld1q_u8(p + 16), vld1q_u8(p + 32), vld1q_u8(p + 48)}};
}

VORNIDE_NEON_INLINE void store_block(std::uint8_t *p, const Block64 &b) noexcept {
  vst1q_u8(p, b.v[0]);
  vst1q_u8(p + 16, b.v[1]);
  vst1q_u8(p + 32, b.v[2]);
  vst1q_u8(p + 48, b.v[3]);
}

// One bit per byte from four vectors of 0x00/0xFF lanes. Each lane keeps the
// bit of its position within 8 lanes; three pairwise additions then sum
// every 8 neighbouring lanes into one byte (the bits are distinct, so the
// sums are ORs), and the 8 bytes are the mask in little-endian order.
VORNIDE_NEON_INLINE std::uint64_t to_mask(uint8x16_t m0, uint8x16_t m1, uint8x16_t m2,
                                          uint8x16_t m3) noexcept {
  const uint8x16_t bit = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t s01 = vpaddq_u8(vandq_u8(m0, bit), vandq_u8(m1, bit));
  const uint8x16_t s23 = vpaddq_u8(vandq_u8(m2, bit), vandq_u8(m3, bit));
  const uint8x16_t s = vpaddq_u8(s01, s23);
  return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(s, s)), 0);
}

VORNIDE_NEON_INLINE std::uint64_t eq_mask(const Block64 &b, std::uint8_t c) noexcept {
  const uint8x16_t v = vdupq_n_u8(c);
  return to_mask(vceqq_u8(b.v[0], v), vceqq_u8(b.v[1], v), vceqq_u8(b.v[2], v),
                 vceqq_u8(b.v[3], v));
}

// Bytes 0x00..0x1F.
VORNIDE_NEON_INLINE std::uint64_t control_mask(const Block64 &b) noexcept {
  const uint8x16_t limit = vdupq_n_u8(0x20);
  return to_mask(vcltq_u8(b.v[0], limit), vcltq_u8(b.v[1], limit), vcltq_u8(b.v[2], limit),
                 vcltq_u8(b.v[3], limit));
}

// ---------------------------------------------------------------------------
// Whitespace and operator classes: the AVX2 kernel's two nibble tables (see
// there for why 0C and 1A come out as operators). TBL is indexed by the low
// nibble; a byte >= 0x80 cannot match either table because every entry is
// below 0x80 while the byte (and the byte | 0x20) is not.
// ---------------------------------------------------------------------------
struct Classes {
  std::uint64_t op;
  std::uint64_t ws;
};

VORNIDE_NEON_INLINE Classes classify(const Block64 &b) noexcept {
  // 0  1  2  3  4  5  6  7  8     9     A  B  C     D  E  F
  const uint8x16_t ws_table = {0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x0A, 0, 0, 0x0D, 0, 0};
  const uint8x16_t op_table = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3A, 0x7B, 0x2C, 0x7D, 0, 0};
  const uint8x16_t nibble = vdupq_n_u8(0x0F);
  const uint8x16_t fold = vdupq_n_u8(0x20);
  uint8x16_t op[4];
  uint8x16_t ws[4];
  for (int i = 0; i < 4; ++i) {
    const uint8x16_t low = vandq_u8(b.v[i], nibble);
    op[i] = vceqq_u8(vqtbl1q_u8(op_table, low), vorrq_u8(b.v[i], fold));
    ws[i] = vceqq_u8(vqtbl1q_u8(ws_table, low), b.v[i]);
  }
  return {to_mask(op[0], op[1], op[2], op[3]), to_mask(ws[0], ws[1], ws[2], ws[3])};
}

// ---------------------------------------------------------------------------
// Escaped bytes: the AVX2 kernel's run-parity addition, in plain 64-bit
// arithmetic (see there for the worked example).
// ---------------------------------------------------------------------------
constexpr std::uint64_t EVEN_BITS = 0x5555555555555555ULL;

struct EscapeScanner {
  std::uint64_t next_escaped = 0; // 1 when byte 0 of the next block is escaped

  VORNIDE_NEON_INLINE std::uint64_t escaped(std::uint64_t backslash) noexcept {
    const std::uint64_t carried = next_escaped;
    if ((backslash | carried) == 0) { // the common block: nothing to do
      return 0;
    }
    const std::uint64_t bs = backslash & ~carried;
    const std::uint64_t starts = bs & ~(bs << 1);
    const std::uint64_t even_runs = bs ^ (bs + (starts & EVEN_BITS));
    unsigned long long odd_sum;
    next_escaped =
        __builtin_uaddll_overflow(bs, starts & ~EVEN_BITS, &odd_sum) ? std::uint64_t{1} : 0;
    const std::uint64_t odd_runs = bs ^ odd_sum;
    return (even_runs & ~EVEN_BITS) | (odd_runs & EVEN_BITS) | carried;
  }
};

// Prefix XOR: bit i of the result is the parity of bits 0..i of x. Six
// shift-and-XOR steps double the span each time; they stay in the integer
// pipeline and need no optional extension.
VORNIDE_NEON_INLINE std::uint64_t prefix_xor(std::uint64_t x) noexcept {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// ---------------------------------------------------------------------------
// UTF-8 validation: the AVX2 kernel's three-table check (see there for the
// error classes), on 16-byte vectors.
// ---------------------------------------------------------------------------
constexpr std::uint8_t TOO_SHORT = 1 << 0;
constexpr std::uint8_t TOO_LONG = 1 << 1;
constexpr std::uint8_t OVERLONG_3 = 1 << 2;
constexpr std::uint8_t TOO_LARGE = 1 << 3;
constexpr std::uint8_t SURROGATE = 1 << 4;
constexpr std::uint8_t OVERLONG_2 = 1 << 5;
constexpr std::uint8_t TOO_LARGE_1000 = 1 << 6;
constexpr std::uint8_t OVERLONG_4 = 1 << 6;
constexpr std::uint8_t TWO_CONTS = 1 << 7;
constexpr std::uint8_t CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;
constexpr std::uint8_t ABOVE_4 = CARRY | TOO_LARGE | TOO_LARGE_1000;
constexpr std::uint8_t CONT = TOO_LONG | OVERLONG_2 | TWO_CONTS;

struct Utf8Checker {
  uint8x16_t error = vdupq_n_u8(0);
  uint8x16_t prev = vdupq_n_u8(0);            // the 16 bytes before the block; zeros read as ASCII
  uint8x16_t prev_incomplete = vdupq_n_u8(0); // the previous block ends inside a sequence

  // Indexed by the high nibble of the previous byte.
  static VORNIDE_NEON_INLINE uint8x16_t byte_1_high_table() noexcept {
    return uint8x16_t{TOO_LONG,
                      TOO_LONG,
                      TOO_LONG,
                      TOO_LONG,
                      TOO_LONG,
                      TOO_LONG,
                      TOO_LONG,
                      TOO_LONG,
                      TWO_CONTS,
                      TWO_CONTS,
                      TWO_CONTS,
                      TWO_CONTS,
                      TOO_SHORT | OVERLONG_2,
                      TOO_SHORT,
                      TOO_SHORT | OVERLONG_3 | SURROGATE,
                      TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4};
  }
  // Indexed by the low nibble of the previous byte.
  static VORNIDE_NEON_INLINE uint8x16_t byte_1_low_table() noexcept {
    return uint8x16_t{CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4,
                      CARRY | OVERLONG_2,
                      CARRY,
                      CARRY,
                      CARRY | TOO_LARGE,
                      ABOVE_4,
                      ABOVE_4,
                      ABOVE_4,
                      ABOVE_4,
                      ABOVE_4,
                      ABOVE_4,
                      ABOVE_4,
                      ABOVE_4,
                      ABOVE_4 | SURROGATE,
                      ABOVE_4,
                      ABOVE_4};
  }
  // Indexed by the high nibble of the byte itself.
  static VORNIDE_NEON_INLINE uint8x16_t byte_2_high_table() noexcept {
    return uint8x16_t{TOO_SHORT,
                      TOO_SHORT,
                      TOO_SHORT,
                      TOO_SHORT,
                      TOO_SHORT,
                      TOO_SHORT,
                      TOO_SHORT,
                      TOO_SHORT,
                      CONT | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,
                      CONT | OVERLONG_3 | TOO_LARGE,
                      CONT | SURROGATE | TOO_LARGE,
                      CONT | SURROGATE | TOO_LARGE,
                      TOO_SHORT,
                      TOO_SHORT,
                      TOO_SHORT,
                      TOO_SHORT};
  }

  // `before` is the 16 bytes that precede `cur` in the document.
  VORNIDE_NEON_INLINE void check_vector(uint8x16_t cur, uint8x16_t before) noexcept {
    const uint8x16_t back1 = vextq_u8(before, cur, 15);
    const uint8x16_t back2 = vextq_u8(before, cur, 14);
    const uint8x16_t back3 = vextq_u8(before, cur, 13);
    const uint8x16_t byte_1_high = vqtbl1q_u8(byte_1_high_table(), vshrq_n_u8(back1, 4));
    const uint8x16_t byte_1_low = vqtbl1q_u8(byte_1_low_table(), vandq_u8(back1, vdupq_n_u8(0x0F)));
    const uint8x16_t byte_2_high = vqtbl1q_u8(byte_2_high_table(), vshrq_n_u8(cur, 4));
    const uint8x16_t special = vandq_u8(vandq_u8(byte_1_high, byte_1_low), byte_2_high);
    // Bytes two back >= E0 or three back >= F0 demand a continuation here.
    const uint8x16_t must_continue =
        vandq_u8(vorrq_u8(vcgeq_u8(back2, vdupq_n_u8(0xE0)), vcgeq_u8(back3, vdupq_n_u8(0xF0))),
                 vdupq_n_u8(0x80));
    error = vorrq_u8(error, veorq_u8(must_continue, special));
  }

  VORNIDE_NEON_INLINE void check_block(const Block64 &b) noexcept {
    const uint8x16_t any = vorrq_u8(vorrq_u8(b.v[0], b.v[1]), vorrq_u8(b.v[2], b.v[3]));
    if (vmaxvq_u8(any) < 0x80) {
      // All ASCII: only a sequence left open by the previous block can fail.
      error = vorrq_u8(error, prev_incomplete);
      prev_incomplete = vdupq_n_u8(0);
    } else {
      check_vector(b.v[0], prev);
      check_vector(b.v[1], b.v[0]);
      check_vector(b.v[2], b.v[1]);
      check_vector(b.v[3], b.v[2]);
      // The last three bytes may start a sequence that needs more bytes
      // than remain in the block: last >= C0, second last >= E0, third
      // last >= F0.
      const uint8x16_t max_complete = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,     0xFF,     0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1};
      prev_incomplete = vqsubq_u8(b.v[3], max_complete);
    }
    prev = b.v[3];
  }

  [[nodiscard]] VORNIDE_NEON_INLINE bool finish() noexcept {
    return vmaxvq_u8(vorrq_u8(error, prev_incomplete)) == 0;
  }
};

// Writes the offsets of the set bits of `bits` (plus `base`) to `out`, in
// increasing order, and returns the end of what counts. Like the AVX2
// kernel, the first six (then twelve) are stored before the count is looked
// at; the extra stores land in the index slack.
VORNIDE_NEON_INLINE std::uint32_t *flatten_bits(std::uint32_t *out, std::uint64_t bits,
                                                std::uint32_t base) noexcept {
  if (bits == 0) {
    return out;
  }
  const auto count = static_cast<std::uint32_t>(__builtin_popcountll(bits));
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) {
    out[i] = base + static_cast<std::uint32_t>(__builtin_ctzll(bits | (1ULL << 63)));
    bits &= bits - 1;
  }
  if (count > 6) {
#pragma GCC unroll 6
    for (int i = 6; i < 12; ++i) {
      out[i] = base + static_cast<std::uint32_t>(__builtin_ctzll(bits | (1ULL << 63)));
      bits &= bits - 1;
    }
    if (count > 12) {
      std::uint32_t *p = out + 12;
      while (bits != 0) {
        *p++ = base + static_cast<std::uint32_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
      }
    }
  }
  return out + count;
}

} // namespace

Stage1Outcome stage1_neon(const std::uint8_t *doc, std::uint8_t *buf, std::size_t len,
                          std::uint32_t *index) noexcept {
  const std::size_t whole = round_down_to_block(len);
  const std::size_t end = round_up_to_block(len);
  std::uint32_t *out = index;
  EscapeScanner escapes;
  Utf8Checker utf8;
  std::uint64_t in_str_carry = 0;      // all ones while a string is open across blocks
  std::uint64_t after_plain_carry = 0; // byte 63 was a scalar other than '"'
  std::uint64_t control_in_string = 0;

  for (std::size_t at = 0; at < end; at += BLOCK_SIZE) {
    // Copy while reading, as the AVX2 kernel does.
    const std::uint8_t *const src = at < whole ? doc + at : buf + at;
    const Block64 b = load_block(src);
    if (at < whole) {
      store_block(buf + at, b);
    }
    utf8.check_block(b);

    const std::uint64_t quotes = eq_mask(b, '"');
    const std::uint64_t backslashes = eq_mask(b, '\\');
    const std::uint64_t escaped = escapes.escaped(backslashes);
    const std::uint64_t quote = quotes & ~escaped;
    const std::uint64_t in_str = prefix_xor(quote) ^ in_str_carry;
    in_str_carry = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_str) >> 63);
    if (in_str != 0) { // control bytes matter only inside strings
      control_in_string |= control_mask(b) & in_str;
    }

    const Classes cls = classify(b);
    const std::uint64_t scalar = ~(cls.op | cls.ws);
    const std::uint64_t plain = scalar & ~quotes;
    const std::uint64_t start = scalar & ~((plain << 1) | after_plain_carry);
    after_plain_carry = plain >> 63;
    const std::uint64_t string_tail = in_str ^ quote;
    const std::uint64_t string_marks = (quote & ~in_str) | (backslashes & ~escaped & in_str);
    out = flatten_bits(out, ((cls.op | start) & ~string_tail) | string_marks,
                       static_cast<std::uint32_t>(at));
  }
  const auto count = static_cast<std::uint32_t>(out - index);
  index[count] = static_cast<std::uint32_t>(len);

  if (!utf8.finish()) {
    return {0, FaultKind::invalid_utf8, false};
  }
  if (in_str_carry != 0 || control_in_string != 0) {
    return {0, FaultKind::syntax, false};
  }
  return {count, FaultKind::syntax, true};
}

} // namespace vornide::decode::detail

#endif // VORNIDE_HAVE_NEON_KERNEL
