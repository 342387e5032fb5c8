// Stage 1, AVX2 kernel: 64 bytes per step as two 256-bit halves, every
// property of stage1.h turned into a 64-bit mask with one bit per byte.
//
// Every function here carries its own target attribute, so this file builds
// with the module's ordinary flags; nothing in it runs unless the dispatcher
// has seen AVX2, BMI1, BMI2 and PCLMULQDQ in cpuid. Standard headers are
// included before any target-specific code and no standard template is used
// inside it, so no AVX2 copy of a shared inline function can leak into the
// rest of the program through the linker.
//
// Sources of the techniques:
//   * the block-mask design and the carry-less-multiply string mask follow
//     G. Langdale, D. Lemire, "Parsing Gigabytes of JSON per Second",
//     VLDB Journal 28(6), 2019;
//   * the UTF-8 check is the three-table lookup of J. Keiser, D. Lemire,
//     "Validating UTF-8 In Less Than One Instruction Per Byte",
//     Software: Practice and Experience 51(5), 2021.
#include "decode/stage1.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(VORNIDE_HAVE_AVX2_KERNEL)

#include <immintrin.h>

// GCC's straight-line vectorizer would pack the unrolled index stores of
// flatten_bits into vector inserts, which costs more than it saves; it is
// switched off for this file's functions only.
#if defined(__clang__)
#define VORNIDE_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2,pclmul,popcnt")))
#else
#define VORNIDE_TARGET_AVX2                                                                        \
  __attribute__((target("avx2,bmi,bmi2,pclmul,popcnt"), optimize("no-tree-slp-vectorize")))
#endif
#define VORNIDE_AVX2_INLINE VORNIDE_TARGET_AVX2 __attribute__((always_inline)) inline

namespace vornide::decode::detail {
namespace {

struct Block64 {
  __m256i lo; // bytes 0..31
  __m256i hi; // bytes 32..63
};

VORNIDE_AVX2_INLINE Block64 load_block(const std::uint8_t *p) noexcept {
  return {_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32))};
}

VORNIDE_AVX2_INLINE void store_block(std::uint8_t *p, const Block64 &b) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), b.lo);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 32), b.hi);
}

// One bit per byte from the top bit of each byte of the two halves.
VORNIDE_AVX2_INLINE std::uint64_t to_mask(__m256i lo, __m256i hi) noexcept {
  const auto l = static_cast<std::uint32_t>(_mm256_movemask_epi8(lo));
  const auto h = static_cast<std::uint32_t>(_mm256_movemask_epi8(hi));
  return l | (static_cast<std::uint64_t>(h) << 32);
}

VORNIDE_AVX2_INLINE std::uint64_t eq_mask(const Block64 &b, char c) noexcept {
  const __m256i v = _mm256_set1_epi8(c);
  return to_mask(_mm256_cmpeq_epi8(b.lo, v), _mm256_cmpeq_epi8(b.hi, v));
}

// Bytes 0x00..0x1F; 0 without a look at each byte when the block has none.
VORNIDE_AVX2_INLINE std::uint64_t control_mask(const Block64 &b) noexcept {
  // Saturating x + 0x60 has its top bit clear exactly for x <= 0x1F.
  const __m256i lift = _mm256_set1_epi8(0x60);
  const __m256i lo = _mm256_adds_epu8(b.lo, lift);
  const __m256i hi = _mm256_adds_epu8(b.hi, lift);
  if (_mm256_testc_si256(_mm256_and_si256(lo, hi), _mm256_set1_epi8(static_cast<char>(0x80)))) {
    return 0;
  }
  return ~to_mask(lo, hi);
}

// ---------------------------------------------------------------------------
// Whitespace and operator classes, one table lookup each, indexed by the low
// nibble (pshufb also yields 0 for bytes >= 0x80):
//
//   ws:  WS_TABLE[x & 15] == x        with 20 at 0, 09 at 9, 0A at A, 0D at D
//                                     and 00 elsewhere (00 only sits at 0)
//   op:  OP_TABLE[x & 15] == (x | 20) with 2C at C, 3A at A, 7B at B, 7D at D
//                                     and 00 elsewhere (x | 20 is never 00)
//
// The OR folds '[' ']' onto '{' '}' so one entry serves both; it also folds
// 0C onto ',' and 1A onto ':', which is why stage1.h counts those two
// control bytes as operators.
// ---------------------------------------------------------------------------
struct Classes {
  std::uint64_t op;
  std::uint64_t ws;
};

VORNIDE_AVX2_INLINE Classes classify(const Block64 &b) noexcept {
  const __m256i ws_table = _mm256_setr_epi8(
      // 0  1  2  3  4  5  6  7  8     9     A  B  C     D  E  F
      0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x0A, 0, 0, 0x0D, 0, 0, //
      0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x0A, 0, 0, 0x0D, 0, 0);
  const __m256i op_table = _mm256_setr_epi8(
      // 0  1  2  3  4  5  6  7  8  9     A     B     C     D  E  F
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3A, 0x7B, 0x2C, 0x7D, 0, 0, //
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3A, 0x7B, 0x2C, 0x7D, 0, 0);
  const __m256i fold = _mm256_set1_epi8(0x20);
  const std::uint64_t op =
      to_mask(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(op_table, b.lo), _mm256_or_si256(b.lo, fold)),
              _mm256_cmpeq_epi8(_mm256_shuffle_epi8(op_table, b.hi), _mm256_or_si256(b.hi, fold)));
  const std::uint64_t ws = to_mask(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(ws_table, b.lo), b.lo),
                                   _mm256_cmpeq_epi8(_mm256_shuffle_epi8(ws_table, b.hi), b.hi));
  return {op, ws};
}

// ---------------------------------------------------------------------------
// Escaped bytes. In a run of backslashes that starts at s (s itself not
// escaped), the bytes at s+1, s+3, ... are escaped: the odd offsets from the
// start, which includes the byte after the run when the run has odd length.
// Adding a run's start bit to the backslash mask carries through the run and
// lands on the byte after it, so bs ^ (bs + starts) covers exactly the runs
// and the bytes after them; the escaped bytes among those are the ones of
// the other parity than the start. Runs with even and odd starts are summed
// separately so each can be masked with its own parity:
//
//   byte               a  \  \  \  "  b  \  \  "      (bit 0 on the left)
//   bs                 0  1  1  1  0  0  1  1  0
//   starts             0  1  0  0  0  0  1  0  0
//   odd starts         0  1  0  0  0  0  0  0  0   (bit 1, 3, ... positions)
//   even starts        0  0  0  0  0  0  1  0  0
//   bs ^ (bs+odd)      0  1  1  1  1  0  0  0  0   -> keep even bits
//   bs ^ (bs+even)     0  0  0  0  0  0  1  1  1   -> keep odd bits
//   escaped            0  0  1  0  1  0  0  1  0
//
// A run still open at bit 63 carries out of the addition; the carry out of
// the odd-start sum is exactly "byte 0 of the next block is escaped"
// (64 - odd start = odd length). A backslash that the previous block
// escaped does not start a run.
// ---------------------------------------------------------------------------
constexpr std::uint64_t EVEN_BITS = 0x5555555555555555ULL;

struct EscapeScanner {
  std::uint64_t next_escaped = 0; // 1 when byte 0 of the next block is escaped

  VORNIDE_AVX2_INLINE std::uint64_t escaped(std::uint64_t backslash) noexcept {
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

// Prefix XOR: bit i of the result is the parity of bits 0..i of x. A
// carry-less multiplication by all-ones is exactly that sum without carries.
VORNIDE_AVX2_INLINE std::uint64_t prefix_xor(std::uint64_t x) noexcept {
  const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                               _mm_set1_epi8(static_cast<char>(0xFF)), 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

// ---------------------------------------------------------------------------
// UTF-8 validation after Keiser and Lemire. Every pair (previous byte, byte)
// is classified by three 16-entry tables (high and low nibble of the
// previous byte, high nibble of the byte); a bit that survives the AND of
// the three lookups names an error:
//
//   TOO_SHORT  lead byte, then no continuation      11______ 0_______/11______
//   TOO_LONG   ASCII, then continuation             0_______ 10______
//   OVERLONG_3 E0 then 80..9F
//   TOO_LARGE  F4 then 90..BF, or F5..FF then 90..BF
//   SURROGATE  ED then A0..BF
//   OVERLONG_2 C0/C1 then a continuation
//   TOO_LARGE_1000 / OVERLONG_4 (one bit)  F5..FF then 80..8F / F0 then 80..8F
//   TWO_CONTS  continuation, then continuation
//
// TWO_CONTS is an error unless the byte is the third or fourth of a
// sequence, which is known from the bytes two and three back (>= E0, >= F0):
// XOR-ing that expectation into bit 7 turns both a missing and an
// unexpected continuation into an error.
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

// Bytes N places back: the last N bytes of `prev` then the first 32-N of
// `cur`. permute2x128 builds [prev.hi | cur.lo] so alignr can shift across
// the 128-bit lane boundary.
template <int N> VORNIDE_AVX2_INLINE __m256i bytes_back(__m256i cur, __m256i prev) noexcept {
  return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 16 - N);
}

// A 16-entry table in both 128-bit lanes, for _mm256_shuffle_epi8.
VORNIDE_AVX2_INLINE __m256i lane_table(const std::uint8_t (&t)[16]) noexcept {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t)));
}

// Indexed by the high nibble of the previous byte.
constexpr std::uint8_t BYTE_1_HIGH[16] = {
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG, // 0_______
    TWO_CONTS,
    TWO_CONTS,
    TWO_CONTS,
    TWO_CONTS,                                           // 10______
    TOO_SHORT | OVERLONG_2,                              // 1100____
    TOO_SHORT,                                           // 1101____
    TOO_SHORT | OVERLONG_3 | SURROGATE,                  // 1110____
    TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4, // 1111____
};

// Indexed by the low nibble of the previous byte. Every entry carries the
// errors that do not depend on it (CARRY).
constexpr std::uint8_t ABOVE_4 = CARRY | TOO_LARGE | TOO_LARGE_1000;
constexpr std::uint8_t BYTE_1_LOW[16] = {
    CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, // ____0000
    CARRY | OVERLONG_2,                           // ____0001
    CARRY,                                        // ____0010
    CARRY,                                        // ____0011
    CARRY | TOO_LARGE,                            // ____0100
    ABOVE_4,
    ABOVE_4,
    ABOVE_4,
    ABOVE_4, // ____0101 .. ____1000
    ABOVE_4,
    ABOVE_4,
    ABOVE_4,
    ABOVE_4,             // ____1001 .. ____1100
    ABOVE_4 | SURROGATE, // ____1101
    ABOVE_4,
    ABOVE_4, // ____1110 .. ____1111
};

// Indexed by the high nibble of the byte itself.
constexpr std::uint8_t CONT = TOO_LONG | OVERLONG_2 | TWO_CONTS;
constexpr std::uint8_t BYTE_2_HIGH[16] = {
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,                                       // ASCII
    CONT | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4, // 1000____
    CONT | OVERLONG_3 | TOO_LARGE,                   // 1001____
    CONT | SURROGATE | TOO_LARGE,                    // 1010____
    CONT | SURROGATE | TOO_LARGE,                    // 1011____
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT, // 11______
};

struct Utf8Checker {
  __m256i error;
  __m256i prev_incomplete; // the previous block ends inside a sequence

  // Spelled out: an implicit constructor would lack the target attribute.
  VORNIDE_AVX2_INLINE Utf8Checker() noexcept
      : error(_mm256_setzero_si256()), prev_incomplete(_mm256_setzero_si256()) {}

  // `back1`..`back3`: the 32 bytes that start one, two and three places
  // before `cur`.
  VORNIDE_AVX2_INLINE void check_half(__m256i cur, __m256i back1, __m256i back2,
                                      __m256i back3) noexcept {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i byte_1_high = _mm256_shuffle_epi8(
        lane_table(BYTE_1_HIGH), _mm256_and_si256(_mm256_srli_epi16(back1, 4), nibble));
    const __m256i byte_1_low =
        _mm256_shuffle_epi8(lane_table(BYTE_1_LOW), _mm256_and_si256(back1, nibble));
    const __m256i byte_2_high = _mm256_shuffle_epi8(
        lane_table(BYTE_2_HIGH), _mm256_and_si256(_mm256_srli_epi16(cur, 4), nibble));
    const __m256i special =
        _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);

    // Bytes two back >= E0 or three back >= F0 demand a continuation here.
    // A saturating subtraction leaves the top bit set exactly for those.
    const __m256i third = _mm256_subs_epu8(back2, _mm256_set1_epi8(0xE0 - 0x80));
    const __m256i fourth = _mm256_subs_epu8(back3, _mm256_set1_epi8(0xF0 - 0x80));
    const __m256i must_continue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    error = _mm256_or_si256(error, _mm256_xor_si256(must_continue, special));
  }

  // The bytes before `cur` come from `prev`, the 32 bytes before it, by a
  // lane permute and byte alignment per distance.
  VORNIDE_AVX2_INLINE void check_half_from(__m256i cur, __m256i prev_half) noexcept {
    check_half(cur, bytes_back<1>(cur, prev_half), bytes_back<2>(cur, prev_half),
               bytes_back<3>(cur, prev_half));
  }

  // `at` is the block's own memory, and the three bytes before it are the
  // document's previous bytes (any block but the first). Reading the
  // shifted views with unaligned loads is cheaper than building them: a
  // 256-bit lane permute is eight micro-ops on processors that split
  // 256-bit operations in two.
  VORNIDE_AVX2_INLINE void check_block_after_first(const Block64 &b,
                                                   const std::uint8_t *at) noexcept {
    if (_mm256_movemask_epi8(_mm256_or_si256(b.lo, b.hi)) == 0) {
      // All ASCII: only a sequence left open by the previous block can fail.
      error = _mm256_or_si256(error, prev_incomplete);
      prev_incomplete = _mm256_setzero_si256();
      return;
    }
    check_half(b.lo, load_back(at, 1), load_back(at, 2), load_back(at, 3));
    check_half(b.hi, load_back(at + 32, 1), load_back(at + 32, 2), load_back(at + 32, 3));
    update_incomplete(b);
  }

  // The first block: nothing lies before it, which reads as ASCII (zeros).
  VORNIDE_AVX2_INLINE void check_first_block(const Block64 &b) noexcept {
    check_half_from(b.lo, _mm256_setzero_si256());
    check_half_from(b.hi, b.lo);
    update_incomplete(b);
  }

  VORNIDE_AVX2_INLINE static __m256i load_back(const std::uint8_t *p, int n) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - n));
  }

  VORNIDE_AVX2_INLINE void update_incomplete(const Block64 &b) noexcept {
    // The last three bytes may start a sequence that needs more bytes than
    // remain in the block: last >= C0, second last >= E0, third last >= F0.
    const __m256i max_complete = _mm256_setr_epi8(
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
        static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    prev_incomplete = _mm256_subs_epu8(b.hi, max_complete);
  }

  [[nodiscard]] VORNIDE_AVX2_INLINE bool finish() noexcept {
    error = _mm256_or_si256(error, prev_incomplete);
    return _mm256_testz_si256(error, error) != 0;
  }
};

// Writes the offsets of the set bits of `bits` (plus `base`) to `out`, in
// increasing order, and returns the end of what counts. The first six (then
// twelve) are stored unconditionally, without waiting for the count: one
// well-predicted branch per block instead of one per entry. The extra stores
// (at most five past the end) land in the index slack and are overwritten by
// the next block. Six and twelve were the fastest splits on the corpus; most
// blocks of real documents have between one and twelve entries.
VORNIDE_AVX2_INLINE std::uint32_t *flatten_bits(std::uint32_t *out, std::uint64_t bits,
                                                std::uint32_t base) noexcept {
  if (bits == 0) {
    return out;
  }
  const auto count = static_cast<std::uint32_t>(_mm_popcnt_u64(bits));
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) {
    out[i] = base + static_cast<std::uint32_t>(_tzcnt_u64(bits));
    bits = _blsr_u64(bits);
  }
  if (count > 6) {
#pragma GCC unroll 6
    for (int i = 6; i < 12; ++i) {
      out[i] = base + static_cast<std::uint32_t>(_tzcnt_u64(bits));
      bits = _blsr_u64(bits);
    }
    if (count > 12) {
      std::uint32_t *p = out + 12;
      while (bits != 0) {
        *p++ = base + static_cast<std::uint32_t>(_tzcnt_u64(bits));
        bits = _blsr_u64(bits);
      }
    }
  }
  return out + count;
}

// What one block leaves for the next, and the index written so far.
struct Stage1State {
  std::uint32_t *out;
  EscapeScanner escapes;
  Utf8Checker utf8;
  std::uint64_t in_str_carry = 0;      // all ones while a string is open across blocks
  std::uint64_t after_plain_carry = 0; // byte 63 was a scalar other than '"'
  std::uint64_t control_in_string = 0;
  // Each block's index entries are written while the next block is
  // classified: the flatten's chain of dependent bit steps and its
  // mispredicted count branch then overlap with independent vector work
  // instead of holding up the loop. The pending block is always the one
  // before the current one.
  std::uint64_t pending_bits = 0;

  VORNIDE_AVX2_INLINE explicit Stage1State(std::uint32_t *index) noexcept : out(index) {}

  // The block `b` read from `src`, at offset `at` of the document.
  VORNIDE_AVX2_INLINE void step(const Block64 &b, const std::uint8_t *src,
                                std::size_t at) noexcept {
    if (at != 0) [[likely]] {
      utf8.check_block_after_first(b, src);
    } else {
      utf8.check_first_block(b);
    }

    const std::uint64_t quotes = eq_mask(b, '"');
    const std::uint64_t backslashes = eq_mask(b, '\\');
    const std::uint64_t escaped = escapes.escaped(backslashes);
    const std::uint64_t quote = quotes & ~escaped;
    const std::uint64_t in_str = prefix_xor(quote) ^ in_str_carry;
    in_str_carry = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_str) >> 63);
    control_in_string |= control_mask(b) & in_str;

    const Classes cls = classify(b);
    const std::uint64_t scalar = ~(cls.op | cls.ws);
    const std::uint64_t plain = scalar & ~quotes;
    const std::uint64_t start = scalar & ~((plain << 1) | after_plain_carry);
    after_plain_carry = plain >> 63;
    const std::uint64_t string_tail = in_str ^ quote;
    const std::uint64_t string_marks = (quote & ~in_str) | (backslashes & ~escaped & in_str);
    const std::uint64_t bits = ((cls.op | start) & ~string_tail) | string_marks;
    // At the first block nothing is pending, and the base is not used.
    out = flatten_bits(out, pending_bits, static_cast<std::uint32_t>(at - BLOCK_SIZE));
    pending_bits = bits;
  }
};

} // namespace

VORNIDE_TARGET_AVX2 Stage1Outcome stage1_avx2(const std::uint8_t *doc, std::uint8_t *buf,
                                              std::size_t len, std::uint32_t *index) noexcept {
  const std::size_t whole = round_down_to_block(len);
  const std::size_t end = round_up_to_block(len);
  Stage1State st(index);
  // Copy while reading: the scratch copy costs no extra pass. Whole blocks
  // come from the caller's document, the last partial one from the scratch
  // copy, where it already is.
  for (std::size_t at = 0; at < whole; at += BLOCK_SIZE) {
    const Block64 b = load_block(doc + at);
    store_block(buf + at, b);
    st.step(b, doc + at, at);
  }
  if (whole != end) {
    st.step(load_block(buf + whole), buf + whole, whole);
  }
  std::uint32_t *const out =
      flatten_bits(st.out, st.pending_bits, static_cast<std::uint32_t>(end - BLOCK_SIZE));
  const auto count = static_cast<std::uint32_t>(out - index);
  index[count] = static_cast<std::uint32_t>(len);

  if (!st.utf8.finish()) {
    return {0, FaultKind::invalid_utf8, false};
  }
  if (st.in_str_carry != 0 || st.control_in_string != 0) {
    return {0, FaultKind::syntax, false};
  }
  return {count, FaultKind::syntax, true};
}

} // namespace vornide::decode::detail

#endif // VORNIDE_HAVE_AVX2_KERNEL
