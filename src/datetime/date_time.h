// datetime.datetime, datetime.date and datetime.time as RFC 3339 text.
#pragma once

#include <Python.h>

#include <cstdint>

#include "dumps/encode_context.h"
#include "dumps/output_buffer.h"

namespace vornide::datetime {

// Microseconds per unit of time: UTC offsets and datetime64 counts are
// carried in microseconds.
inline constexpr std::int64_t US_PER_MS = 1000;
inline constexpr std::int64_t US_PER_SECOND = 1000 * US_PER_MS;
inline constexpr std::int64_t US_PER_MINUTE = 60 * US_PER_SECOND;
inline constexpr std::int64_t US_PER_HOUR = 60 * US_PER_MINUTE;
inline constexpr std::int64_t US_PER_DAY = 24 * US_PER_HOUR;
inline constexpr std::int64_t US_PER_WEEK = 7 * US_PER_DAY;

// Calendar and clock fields; shared with the numpy datetime64 writer, which
// can produce year 0.
struct DateTimeFields {
  std::uint16_t year;
  std::uint8_t month;
  std::uint8_t day;
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
  std::uint32_t microsecond;
};

enum class Outcome { written, failed, not_handled };

// Exact datetime, date or time (never subclasses). `failed` has a Python
// exception set and nothing appended.
[[nodiscard]] Outcome write_date_time(dumps::EncodeContext *ctx, PyObject *value,
                                      PyTypeObject *type) noexcept;

// An exact datetime.datetime, whatever OPT_PASSTHROUGH_DATETIME says (the
// caller has looked). False with a Python exception set and nothing appended.
// The caller need not hold the value: it is held while user code may run.
[[nodiscard]] bool write_datetime(dumps::EncodeContext *ctx, PyObject *value) noexcept;

// Writes the run of exact, naive or UTC datetimes that starts at items[0]
// (at most n of them), in compact mode, with a comma before each but the
// first. Stops at the first item of any other kind, which
// it leaves to the caller, and returns how many it wrote, or -1 with
// MemoryError set. No user code runs, so the items cannot change meanwhile.
// The caller has checked that datetimes are written directly (no
// OPT_PASSTHROUGH_DATETIME) and that items[0] is an exact datetime.
[[nodiscard]] Py_ssize_t write_datetime_run(dumps::EncodeContext *ctx, PyObject *const *items,
                                            Py_ssize_t n) noexcept;

// Appends the quoted date-time text; `offset_us` (strictly inside one day) is
// written only when `has_offset`. False only on memory exhaustion.
[[nodiscard]] bool write_datetime_text(dumps::OutputBuffer &out, const DateTimeFields &fields,
                                       bool has_offset, std::int64_t offset_us,
                                       std::uint32_t opts) noexcept;

} // namespace vornide::datetime
