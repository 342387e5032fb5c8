// numpy datetime64 values as the date-time text of a naive datetime.
//
// A datetime64 is a signed 64-bit count of units since 1970-01-01T00:00:00;
// the unit lives in the dtype ("<M8[ns]", "<M8[10us]", "<M8" for the generic
// unit), not in the value. Counts are converted with integer arithmetic only
// (128-bit where a product or quotient can leave 64 bits) and written through
// write_datetime_text, so the text and the options that shape it are those of
// datetime.datetime.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datetime/date_time.h"
#include "dumps/encode_context.h"

namespace vornide::datetime {

// In the order of numpy's own unit codes; the names are those used in
// messages.
enum class Datetime64UnitCode : std::uint8_t {
  years,
  months,
  weeks,
  days,
  hours,
  minutes,
  seconds,
  milliseconds,
  microseconds,
  nanoseconds,
  picoseconds,
  femtoseconds,
  attoseconds,
  generic,
};

struct Datetime64Unit {
  std::int64_t multiplier; // >= 1: the "10" of "[10us]"
  Datetime64UnitCode unit;
};

// Not-a-Time: the smallest count. Written as null whatever the unit.
inline constexpr std::int64_t DATETIME64_NAT = INT64_MIN;

// Representable days since 1970-01-01: 0000-01-01 to 9999-12-31 in the
// proleptic Gregorian calendar with astronomical years (year 0 is a leap year).
inline constexpr std::int64_t DATETIME64_MIN_DAYS = -719528;
inline constexpr std::int64_t DATETIME64_MAX_DAYS = 2932896;

// "years", "months", ..., "attoseconds", "generic".
[[nodiscard]] const char *datetime64_unit_name(Datetime64UnitCode unit) noexcept;

// Reads the unit of a datetime64 dtype code: one of '<', '=', '>', '|', then
// "M8", then nothing (generic) or "[" an optional decimal multiplier (>= 1,
// fitting signed 64 bits) and one unit's letters "]". Letters are
// case-sensitive ("M" months, "m" minutes). False when the text is not such a
// code; *out is then unchanged.
[[nodiscard]] bool parse_datetime64_unit(const char *text, std::size_t len,
                                         Datetime64Unit *out) noexcept;

enum class Datetime64Conversion { fields, nat, generic_unit, unrepresentable };

// Calendar fields of count units. Sub-microsecond digits are cut off towards
// minus infinity (the instant's microsecond, never rounded). `fields` fills
// *out; every other result leaves it unchanged.
[[nodiscard]] Datetime64Conversion datetime64_to_fields(std::int64_t count, Datetime64Unit unit,
                                                        DateTimeFields *out) noexcept;

enum class Datetime64Outcome { written, failed, generic_unit, unrepresentable };

// Appends the value's text: null for NaT, else the quoted naive date-time
// ("+00:00" or "Z" only under OPT_NAIVE_UTC). `failed` means MemoryError is
// set; on the two refusals nothing is appended.
[[nodiscard]] Datetime64Outcome write_datetime64(dumps::EncodeContext *ctx, std::int64_t count,
                                                 Datetime64Unit unit) noexcept;

} // namespace vornide::datetime
