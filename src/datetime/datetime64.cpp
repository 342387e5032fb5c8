#include "datetime/datetime64.h"

namespace vornide::datetime {

namespace {

using i128 = __int128;

constexpr std::int64_t YEAR_OF_EPOCH = 1970;
constexpr std::int64_t LAST_YEAR = 9999;

constexpr const char *UNIT_NAMES[] = {
    "years",       "months",       "weeks",        "days",        "hours",
    "minutes",     "seconds",      "milliseconds", "microseconds", "nanoseconds",
    "picoseconds", "femtoseconds", "attoseconds",  "generic",
};
static_assert(sizeof(UNIT_NAMES) / sizeof(UNIT_NAMES[0]) ==
              static_cast<std::size_t>(Datetime64UnitCode::generic) + 1);

// Quotient rounded towards minus infinity, for a positive divisor. Inline with
// a literal divisor, so that the compiler turns it into a multiplication.
template <class T> [[nodiscard]] constexpr T floor_div(T a, T b) noexcept {
  T q = a / b;
  if (a % b != 0 && a < 0) {
    q -= 1;
  }
  return q;
}

// Microseconds since the epoch of v units (a sub-second unit cut towards minus
// infinity), or false when they do not fit signed 64 bits. No representable
// instant is lost by that: 9999-12-31T23:59:59.999999 lies 2.5e17 us from the
// epoch, far inside 2^63 (9.2e18).
[[nodiscard]] bool to_microseconds(i128 v, Datetime64UnitCode unit, std::int64_t *us) noexcept {
  if (v >= INT64_MIN && v <= INT64_MAX) {
    const auto w = static_cast<std::int64_t>(v);
    switch (unit) {
    case Datetime64UnitCode::weeks:
      return !__builtin_mul_overflow(w, US_PER_WEEK, us);
    case Datetime64UnitCode::days:
      return !__builtin_mul_overflow(w, US_PER_DAY, us);
    case Datetime64UnitCode::hours:
      return !__builtin_mul_overflow(w, US_PER_HOUR, us);
    case Datetime64UnitCode::minutes:
      return !__builtin_mul_overflow(w, US_PER_MINUTE, us);
    case Datetime64UnitCode::seconds:
      return !__builtin_mul_overflow(w, US_PER_SECOND, us);
    case Datetime64UnitCode::milliseconds:
      return !__builtin_mul_overflow(w, US_PER_MS, us);
    case Datetime64UnitCode::microseconds:
      *us = w;
      return true;
    case Datetime64UnitCode::nanoseconds:
      *us = floor_div<std::int64_t>(w, 1000);
      return true;
    case Datetime64UnitCode::picoseconds:
      *us = floor_div<std::int64_t>(w, 1000000);
      return true;
    case Datetime64UnitCode::femtoseconds:
      *us = floor_div<std::int64_t>(w, 1000000000);
      return true;
    case Datetime64UnitCode::attoseconds:
      *us = floor_div<std::int64_t>(w, 1000000000000);
      return true;
    default:
      return false;
    }
  }
  // Only a multiplier carries v past 64 bits. A unit of a microsecond or more
  // then lands further out still; a finer one needs the 128-bit quotient.
  i128 q;
  switch (unit) {
  case Datetime64UnitCode::nanoseconds:
    q = floor_div<i128>(v, 1000);
    break;
  case Datetime64UnitCode::picoseconds:
    q = floor_div<i128>(v, 1000000);
    break;
  case Datetime64UnitCode::femtoseconds:
    q = floor_div<i128>(v, 1000000000);
    break;
  case Datetime64UnitCode::attoseconds:
    q = floor_div<i128>(v, 1000000000000);
    break;
  default:
    return false;
  }
  if (q < INT64_MIN || q > INT64_MAX) {
    return false;
  }
  *us = static_cast<std::int64_t>(q);
  return true;
}

// Date of a day count since 1970-01-01, for counts inside the representable
// range. H. Hinnant's civil_from_days ("chrono-Compatible Low-Level Date
// Algorithms"): days are counted from 0000-03-01, so that the leap day ends
// each year, and split into 400-year eras of 146097 days. Every operand below
// is non-negative except z, whose era is taken with floor division.
void civil_from_days(std::int64_t days, DateTimeFields *f) noexcept {
  const std::int64_t z = days + 719468;                           // days from 0000-03-01
  const std::int64_t era = floor_div<std::int64_t>(z, 146097);     // 146097 days per 400 years
  const auto doe = static_cast<std::uint32_t>(z - era * 146097);  // [0, 146096]
  const std::uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // [0, 399]
  const std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // [0, 365]
  const std::uint32_t mp = (5 * doy + 2) / 153; // month from March, [0, 11]
  const std::uint32_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint32_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  f->year = static_cast<std::uint16_t>(year);
  f->month = static_cast<std::uint8_t>(month);
  f->day = static_cast<std::uint8_t>(day);
}

[[nodiscard]] Datetime64Conversion start_of_month(i128 year, i128 month,
                                                   DateTimeFields *out) noexcept {
  if (year < 0 || year > LAST_YEAR) {
    return Datetime64Conversion::unrepresentable;
  }
  *out = DateTimeFields{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month), 1, 0, 0,
                        0, 0};
  return Datetime64Conversion::fields;
}

} // namespace

const char *datetime64_unit_name(Datetime64UnitCode unit) noexcept {
  return UNIT_NAMES[static_cast<std::size_t>(unit)];
}

bool parse_datetime64_unit(const char *s, std::size_t n, Datetime64Unit *out) noexcept {
  if (n < 3 || s[1] != 'M' || s[2] != '8') {
    return false;
  }
  if (s[0] != '<' && s[0] != '=' && s[0] != '>' && s[0] != '|') {
    return false;
  }
  if (n == 3) {
    *out = Datetime64Unit{1, Datetime64UnitCode::generic};
    return true;
  }
  // "[", at least one byte, "]"
  if (n < 6 || s[3] != '[' || s[n - 1] != ']') {
    return false;
  }
  std::size_t i = 4;
  const std::size_t close = n - 1;
  std::int64_t multiplier = 1;
  if (s[i] >= '0' && s[i] <= '9') {
    multiplier = 0;
    for (; i < close && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (__builtin_mul_overflow(multiplier, 10, &multiplier) ||
          __builtin_add_overflow(multiplier, s[i] - '0', &multiplier)) {
        return false;
      }
    }
    if (multiplier == 0) {
      return false;
    }
  }
  Datetime64UnitCode unit;
  const std::size_t letters = close - i;
  if (letters == 1) {
    switch (s[i]) {
    case 'Y':
      unit = Datetime64UnitCode::years;
      break;
    case 'M':
      unit = Datetime64UnitCode::months;
      break;
    case 'W':
      unit = Datetime64UnitCode::weeks;
      break;
    case 'D':
      unit = Datetime64UnitCode::days;
      break;
    case 'h':
      unit = Datetime64UnitCode::hours;
      break;
    case 'm':
      unit = Datetime64UnitCode::minutes;
      break;
    case 's':
      unit = Datetime64UnitCode::seconds;
      break;
    default:
      return false;
    }
  } else if (letters == 2 && s[i + 1] == 's') {
    switch (s[i]) {
    case 'm':
      unit = Datetime64UnitCode::milliseconds;
      break;
    case 'u':
      unit = Datetime64UnitCode::microseconds;
      break;
    case 'n':
      unit = Datetime64UnitCode::nanoseconds;
      break;
    case 'p':
      unit = Datetime64UnitCode::picoseconds;
      break;
    case 'f':
      unit = Datetime64UnitCode::femtoseconds;
      break;
    case 'a':
      unit = Datetime64UnitCode::attoseconds;
      break;
    default:
      return false;
    }
  } else {
    return false;
  }
  *out = Datetime64Unit{multiplier, unit};
  return true;
}

Datetime64Conversion datetime64_to_fields(std::int64_t count, Datetime64Unit unit,
                                          DateTimeFields *out) noexcept {
  // NaT is tested before the unit: a generic NaT is still just null.
  if (count == DATETIME64_NAT) {
    return Datetime64Conversion::nat;
  }
  // |count| < 2^63 and 1 <= multiplier < 2^63: the product fits 126 bits.
  const i128 v = static_cast<i128>(count) * unit.multiplier;
  switch (unit.unit) {
  case Datetime64UnitCode::generic:
    return Datetime64Conversion::generic_unit;
  case Datetime64UnitCode::years:
    return start_of_month(YEAR_OF_EPOCH + v, 1, out);
  case Datetime64UnitCode::months: {
    const i128 years = floor_div<i128>(v, 12);
    return start_of_month(YEAR_OF_EPOCH + years, v - 12 * years + 1, out);
  }
  default:
    break;
  }
  std::int64_t us;
  if (!to_microseconds(v, unit.unit, &us)) {
    return Datetime64Conversion::unrepresentable;
  }
  const std::int64_t days = floor_div(us, US_PER_DAY);
  if (days < DATETIME64_MIN_DAYS || days > DATETIME64_MAX_DAYS) {
    return Datetime64Conversion::unrepresentable;
  }
  const std::int64_t rem = us - days * US_PER_DAY; // [0, US_PER_DAY)
  civil_from_days(days, out);
  out->hour = static_cast<std::uint8_t>(rem / US_PER_HOUR);
  out->minute = static_cast<std::uint8_t>(rem / US_PER_MINUTE % 60);
  out->second = static_cast<std::uint8_t>(rem / US_PER_SECOND % 60);
  out->microsecond = static_cast<std::uint32_t>(rem % US_PER_SECOND);
  return Datetime64Conversion::fields;
}

Datetime64Outcome write_datetime64(dumps::EncodeContext *ctx, std::int64_t count,
                                   Datetime64Unit unit) noexcept {
  DateTimeFields fields;
  switch (datetime64_to_fields(count, unit, &fields)) {
  case Datetime64Conversion::fields:
    break;
  case Datetime64Conversion::nat:
    if (!ctx->out.reserve(4)) {
      return Datetime64Outcome::failed;
    }
    ctx->out.put_literal_unchecked("null");
    return Datetime64Outcome::written;
  case Datetime64Conversion::generic_unit:
    return Datetime64Outcome::generic_unit;
  case Datetime64Conversion::unrepresentable:
    return Datetime64Outcome::unrepresentable;
  }
  // Always naive: an offset appears only when naive values are declared UTC.
  const bool has_offset = ctx->has(dumps::OPT_NAIVE_UTC);
  return write_datetime_text(ctx->out, fields, has_offset, 0, ctx->opts)
             ? Datetime64Outcome::written
             : Datetime64Outcome::failed;
}

} // namespace vornide::datetime
