// The cold half of the number scanner: numbers with more than 19 significant
// digits (20-digit integers included), and the rare values whose
// Eisel-Lemire product lands on a rounding boundary.
//
// Plan, for a decimal D with n significant digits:
//   1. Eisel-Lemire on the first min(n, 19) digits w. If nothing was cut off
//      and the product is clear of a boundary, that is the answer.
//   2. If digits were cut off, D lies strictly between w * 10^q and
//      (w + 1) * 10^q. Rounding is monotonic, so when both ends round to the
//      same double (and neither is ambiguous), so does D.
//   3. Otherwise decide by exact comparison (the "digit comparison" idea of
//      fast_float, done here with a plain fixed-size big integer): start from
//      the Eisel-Lemire guess b and compare D with the exact midpoints between
//      b and its neighbours, stepping until D lies between the two midpoints
//      around b. Ties go to the even mantissa.
//
// Only the first MAX_BIG_DIGITS (800) significant digits enter the
// comparison, as D'; any further ones mean D > D' (the digit range ends at
// the last non-zero digit). This is exact. A midpoint between two doubles,
// odd * 2^e, has at most 768 significant decimal digits (the worst,
// (2^54 - 1) * 2^-1075, has 752 + 16). If D' < midpoint and the midpoint is
// within a factor 10^31 of D, it is a multiple of the place value of D's
// 800th digit, so D < D' + that place value <= midpoint; if it is farther
// away, D and D' are on the same side anyway. D' > midpoint gives D >
// midpoint, and D' = midpoint gives D > midpoint exactly when digits were
// dropped.
#include "number_parse.h"

namespace vornide::decode::detail {

namespace {

constexpr std::uint64_t MAX_BIG_DIGITS = 800;

// The digits of the number as one sequence, the decimal point left out.
struct DigitString {
  const std::uint8_t *int_begin;
  std::uint64_t int_len;
  const std::uint8_t *frac_begin;
  std::uint64_t frac_len;

  [[nodiscard]] std::uint64_t size() const noexcept { return int_len + frac_len; }
  [[nodiscard]] unsigned operator[](std::uint64_t i) const noexcept {
    const std::uint8_t c = i < int_len ? int_begin[i] : frac_begin[i - int_len];
    return static_cast<unsigned>(c - '0');
  }
  // The value of digits [from, from + count), count <= 19.
  [[nodiscard]] std::uint64_t value(std::uint64_t from, std::uint64_t count) const noexcept {
    std::uint64_t v = 0;
    for (std::uint64_t i = from; i < from + count; ++i) {
      v = v * 10 + (*this)[i];
    }
    return v;
  }
};

// Unsigned integer of at most BIG_LIMBS 64-bit limbs, least significant
// first. Capacity: the largest operand built below is 5^1123 * (2^54 - 1) <
// 2^2662 (see compare_with_midpoint), well inside 48 limbs. Should a result
// ever exceed the capacity the top is dropped rather than written out of
// bounds; the bound above says it cannot happen.
constexpr unsigned BIG_LIMBS = 48;

struct BigUInt {
  std::uint64_t limb[BIG_LIMBS];
  unsigned size; // limbs in use; limb[size - 1] != 0, size == 0 for zero
};

void big_set(BigUInt &x, std::uint64_t v) noexcept {
  x.limb[0] = v;
  x.size = v != 0 ? 1 : 0;
}

// x = x * m + a
void big_mul_add(BigUInt &x, std::uint64_t m, std::uint64_t a) noexcept {
  std::uint64_t carry = a;
  for (unsigned i = 0; i < x.size; ++i) {
    const U128 t = static_cast<U128>(x.limb[i]) * m + carry;
    x.limb[i] = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
  if (carry != 0 && x.size < BIG_LIMBS) {
    x.limb[x.size++] = carry;
  }
  while (x.size != 0 && x.limb[x.size - 1] == 0) {
    --x.size;
  }
}

// x = x * 5^e
void big_mul_pow5(BigUInt &x, std::uint64_t e) noexcept {
  constexpr std::uint64_t POW5_27 = 7450580596923828125; // largest power of 5 below 2^64
  while (e >= 27) {
    big_mul_add(x, POW5_27, 0);
    e -= 27;
  }
  std::uint64_t m = 1;
  for (; e != 0; --e) {
    m *= 5;
  }
  big_mul_add(x, m, 0);
}

// x = x * 2^bits
void big_shift_left(BigUInt &x, std::uint64_t bits) noexcept {
  if (x.size == 0) {
    return;
  }
  const std::uint64_t limbs = bits / 64;
  const unsigned rest = static_cast<unsigned>(bits % 64);
  const std::uint64_t new_size = x.size + limbs + 1;
  const unsigned capped = new_size < BIG_LIMBS ? static_cast<unsigned>(new_size) : BIG_LIMBS;
  for (unsigned i = capped; i-- > 0;) {
    // limb i of the result takes the high bits of source limb i - limbs and
    // the low bits of source limb i - limbs - 1.
    std::uint64_t v = 0;
    if (i >= limbs) {
      const std::uint64_t src = i - limbs;
      if (src < x.size) {
        v = x.limb[src] << rest;
      }
      if (rest != 0 && src >= 1 && src - 1 < x.size) {
        v |= x.limb[src - 1] >> (64 - rest);
      }
    }
    x.limb[i] = v;
  }
  x.size = capped;
  while (x.size != 0 && x.limb[x.size - 1] == 0) {
    --x.size;
  }
}

[[nodiscard]] std::uint64_t big_bit_length(const BigUInt &x) noexcept {
  if (x.size == 0) {
    return 0;
  }
  return 64 * static_cast<std::uint64_t>(x.size) -
         static_cast<std::uint64_t>(std::countl_zero(x.limb[x.size - 1]));
}

[[nodiscard]] int big_compare(const BigUInt &x, const BigUInt &y) noexcept {
  if (x.size != y.size) {
    return x.size < y.size ? -1 : 1;
  }
  for (unsigned i = x.size; i-- > 0;) {
    if (x.limb[i] != y.limb[i]) {
      return x.limb[i] < y.limb[i] ? -1 : 1;
    }
  }
  return 0;
}

// D' = M * 10^k (M: the kept digits as an integer) in the form the
// comparisons need: for k >= 0 the odd-ish part M * 5^k (the 2^k is applied
// as a shift), for k < 0 just M, the midpoint being multiplied by 10^-k.
struct ExactDecimal {
  BigUInt scaled;      // M * 5^k (k >= 0) or M (k < 0)
  BigUInt pow5_neg_k;  // 5^-k for k < 0, else 1
  std::int64_t k;      // D' = M * 10^k
  bool digits_dropped; // D > D'
};

// Sign of D - H * 2^(e - 1), H = 2m + 1, where m * 2^e is the double with bit
// pattern `bits` (0 <= bits < DOUBLE_INF_BITS): the midpoint between it and
// the next double up (or 2^1024 above the largest one).
//
// Both sides become integers times powers of two:
//   k >= 0:  D' = (M * 5^k) * 2^k        midpoint = H * 2^(e-1)
//   k <  0:  D' * 10^-k = M              midpoint * 10^-k = (H * 5^-k) * 2^(e-1-k)
// Bit lengths settle almost every comparison; otherwise the side with the
// larger power of two is shifted and the integers are compared.
// Bounds: the caller only gets here with -324 <= dp <= 308 (dp: the decimal
// exponent of the leading digit) and at most 800 digits, so -k <= 1123,
// M < 10^800 < 2^2658 and H * 5^-k < 2^54 * 2^2608; for k >= 0,
// M * 5^k <= D' < 10^309 < 2^1027. A shift only happens when both sides have
// the same bit length, so no operand passes 2662 bits.
[[nodiscard]] int compare_with_midpoint(const ExactDecimal &d, std::uint64_t bits) noexcept {
  const std::uint64_t field = bits >> 52;
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const std::uint64_t m = field == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
  const std::int64_t e = (field == 0 ? 1 : static_cast<std::int64_t>(field)) - 1075;

  BigUInt mid = d.pow5_neg_k;
  big_mul_add(mid, 2 * m + 1, 0);
  std::int64_t mid_scale = e - 1;
  std::int64_t dec_scale = 0;
  if (d.k >= 0) {
    dec_scale = d.k;
  } else {
    mid_scale -= d.k;
  }

  const std::int64_t dec_len = static_cast<std::int64_t>(big_bit_length(d.scaled)) + dec_scale;
  const std::int64_t mid_len = static_cast<std::int64_t>(big_bit_length(mid)) + mid_scale;
  int c;
  if (dec_len != mid_len) {
    c = dec_len < mid_len ? -1 : 1;
  } else if (dec_scale >= mid_scale) {
    BigUInt lhs = d.scaled;
    big_shift_left(lhs, static_cast<std::uint64_t>(dec_scale - mid_scale));
    c = big_compare(lhs, mid);
  } else {
    big_shift_left(mid, static_cast<std::uint64_t>(mid_scale - dec_scale));
    c = big_compare(d.scaled, mid);
  }
  if (c == 0 && d.digits_dropped) {
    c = 1;
  }
  return c;
}

// The correctly rounded magnitude (DOUBLE_INF_BITS on overflow), starting
// from a guess within a few steps of it.
[[nodiscard]] std::uint64_t round_by_comparison(const DigitString &ds, std::uint64_t first,
                                                std::uint64_t significant, std::int64_t dp,
                                                std::uint64_t guess) noexcept {
  ExactDecimal d;
  const std::uint64_t kept = significant < MAX_BIG_DIGITS ? significant : MAX_BIG_DIGITS;
  d.digits_dropped = significant > kept;
  d.k = dp - static_cast<std::int64_t>(kept - 1);
  big_set(d.scaled, 0);
  for (std::uint64_t i = 0; i < kept; i += 19) {
    const std::uint64_t count = kept - i < 19 ? kept - i : 19;
    big_mul_add(d.scaled, POW10_U64[count], ds.value(first + i, count));
  }
  big_set(d.pow5_neg_k, 1);
  if (d.k >= 0) {
    big_mul_pow5(d.scaled, static_cast<std::uint64_t>(d.k));
  } else {
    big_mul_pow5(d.pow5_neg_k, static_cast<std::uint64_t>(-d.k));
  }

  // Step up while D is past the midpoint above (a tie goes up when the
  // current mantissa is odd); if no step up was taken, step down while D is
  // below the midpoint beneath (a tie goes down when the lower mantissa is
  // even). The bit pattern of a non-negative double counts through the
  // doubles in order, DOUBLE_INF_BITS following the largest finite one.
  std::uint64_t bits = guess;
  bool moved_up = false;
  while (bits < DOUBLE_INF_BITS) {
    const int c = compare_with_midpoint(d, bits);
    if (c > 0 || (c == 0 && (bits & 1) != 0)) {
      ++bits;
      moved_up = true;
    } else {
      break;
    }
  }
  if (!moved_up) {
    while (bits > 0) {
      const int c = compare_with_midpoint(d, bits - 1);
      if (c < 0 || (c == 0 && ((bits - 1) & 1) == 0)) {
        --bits;
      } else {
        break;
      }
    }
  }
  return bits;
}

} // namespace

NumberResult convert_number_slow(const std::uint8_t *start, const std::uint8_t *end) noexcept {
  // The text is valid, so a plain re-scan finds its parts.
  const bool negative = *start == '-';
  const std::uint8_t *p = start + (negative ? 1 : 0);
  const std::uint8_t *const int_begin = p;
  while (is_digit(*p)) {
    ++p;
  }
  const std::uint8_t *const int_end = p;
  const std::uint8_t *frac_begin = p;
  if (*p == '.') {
    frac_begin = ++p;
    while (is_digit(*p)) {
      ++p;
    }
  }
  const std::uint8_t *const frac_end = p;
  std::int64_t exponent = 0;
  const bool has_exponent = p != end;
  if (has_exponent) {
    ++p; // e or E
    const bool exponent_negative = *p == '-';
    if (*p == '-' || *p == '+') {
      ++p;
    }
    std::uint64_t e = 0; // the scanner capped it below 2^36
    for (; p != end; ++p) {
      e = e * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    exponent = exponent_negative ? -static_cast<std::int64_t>(e) : static_cast<std::int64_t>(e);
  }
  const bool is_integer = frac_begin == frac_end && !has_exponent;

  const DigitString ds{int_begin, static_cast<std::uint64_t>(int_end - int_begin), frac_begin,
                       static_cast<std::uint64_t>(frac_end - frac_begin)};
  const std::uint64_t total = ds.size();

  if (is_integer && !negative) {
    // Integer text gets here with 20 or more digits (no leading zeros), so
    // only a non-negative 20-digit one can still fit 64 bits.
    std::uint64_t v = 0;
    bool fits = true;
    for (std::uint64_t i = 0; i < total && fits; ++i) {
      fits = !__builtin_mul_overflow(v, std::uint64_t{10}, &v) &&
             !__builtin_add_overflow(v, std::uint64_t{ds[i]}, &v);
    }
    if (fits) {
      return number_unsigned(end, v);
    }
  }

  std::uint64_t first = 0;
  while (first < total && ds[first] == 0) {
    ++first;
  }
  if (first == total) {
    return number_double(end, 0, negative);
  }
  std::uint64_t last = total - 1;
  while (ds[last] == 0) {
    --last;
  }
  const std::uint64_t significant = last - first + 1;
  // D = d_first.d_(first+1)... * 10^dp. Digit counts are below 2^32 and the
  // exponent below 2^36 in magnitude, so this cannot overflow.
  const std::int64_t dp =
      exponent + static_cast<std::int64_t>(ds.int_len) - 1 - static_cast<std::int64_t>(first);
  if (dp < -324) {
    return number_double(end, 0, negative); // D < 10^-324 < 2^-1075
  }
  if (dp > 308) {
    return number_fault(start); // D >= 10^309
  }

  const std::uint64_t leading = significant < 19 ? significant : 19;
  const std::uint64_t w = ds.value(first, leading);
  const std::int64_t q = dp - static_cast<std::int64_t>(leading - 1); // within the table
  const Rounded low = eisel_lemire(w, q);
  std::uint64_t bits = low.bits;
  bool decided = !low.ambiguous;
  if (decided && significant > leading) {
    // w + 1 <= 10^19 < 2^64.
    const Rounded high = eisel_lemire(w + 1, q);
    decided = !high.ambiguous && high.bits == low.bits;
  }
  if (!decided) {
    bits = round_by_comparison(ds, first, significant, dp, low.bits);
  }
  if (bits == DOUBLE_INF_BITS) {
    return number_fault(start);
  }
  return number_double(end, bits, negative);
}

} // namespace vornide::decode::detail
