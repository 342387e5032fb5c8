#include "datetime/date_time.h"

#include "dumps/encode_error.h"
#include "module/py_ref.h"
#include "numbers/digits.h"

// Only the object layout macros are used; the C-API pointer that
// PyDateTime_IMPORT would fill is not (types come from the TypeCache).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

namespace vornide::datetime {

using dumps::OutputBuffer;

namespace {

inline char *put2(char *p, unsigned v) noexcept {
  numbers::copy_digit_pair(p, v);
  return p + 2;
}

inline char *put4(char *p, unsigned v) noexcept {
  p = put2(p, v / 100);
  return put2(p, v % 100);
}

inline char *put6(char *p, std::uint32_t v) noexcept {
  p = put2(p, v / 10000);
  p = put2(p, (v / 100) % 100);
  return put2(p, v % 100);
}

// "HH:MM:SS" and, unless suppressed or zero, ".ffffff".
inline char *put_clock(char *p, const DateTimeFields &f, std::uint32_t opts) noexcept {
  p = put2(p, f.hour);
  *p++ = ':';
  p = put2(p, f.minute);
  *p++ = ':';
  p = put2(p, f.second);
  if (f.microsecond != 0 && !(opts & dumps::OPT_OMIT_MICROSECONDS)) {
    *p++ = '.';
    p = put6(p, f.microsecond);
  }
  return p;
}

[[nodiscard]] std::int64_t delta_microseconds(PyObject *delta) noexcept {
  return static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(delta)) * US_PER_DAY +
         static_cast<std::int64_t>(PyDateTime_DELTA_GET_SECONDS(delta)) * US_PER_SECOND +
         PyDateTime_DELTA_GET_MICROSECONDS(delta);
}

enum class Offset { none, offset, failed };

// The UTC offset from any other tzinfo than None and UTC: one direct
// tzinfo.utcoffset(arg) call, and the value's own utcoffset() only when the
// result needs the interpreter's validation (and its error message).
// tzinfo.utcoffset as the attribute lookup would find it, found once per
// call and tzinfo type instead of by name for every value (the lookup was a
// fifth of a zoneinfo datetime's time). Only for types whose instances have
// no __dict__ that could shadow the method and that use the generic lookup,
// and only while the type's version tag, which CPython renews whenever the
// type or one of its bases changes, is the one seen at the lookup. Null:
// call by name.
[[nodiscard]] PyObject *resolved_utcoffset(dumps::EncodeContext *ctx, PyObject *tzinfo) noexcept {
  PyTypeObject *type = Py_TYPE(tzinfo);
  if (ctx->utcoffset_type.get() == reinterpret_cast<PyObject *>(type) &&
      type->tp_version_tag == ctx->utcoffset_version) [[likely]] {
    return ctx->utcoffset_function.get();
  }
  if (type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) ||
      type->tp_getattro != PyObject_GenericGetAttr) {
    return nullptr;
  }
  Ref function = Ref::steal(_PyType_LookupRef(type, ctx->state->interned_utcoffset));
  const unsigned int version = type->tp_version_tag;
  // A plain method: looked up on an instance, it would bind to it.
  if (!function || version == 0 ||
      !(Py_IS_TYPE(function.get(), &PyMethodDescr_Type) || PyFunction_Check(function.get()))) {
    return nullptr;
  }
  ctx->utcoffset_type = Ref::borrow(reinterpret_cast<PyObject *>(type));
  ctx->utcoffset_function = std::move(function);
  ctx->utcoffset_version = version;
  return ctx->utcoffset_function.get();
}

[[nodiscard]] Offset call_utcoffset(dumps::EncodeContext *ctx, PyObject *value, PyObject *tzinfo,
                                    PyObject *arg, const char *kind,
                                    std::int64_t *offset_us) noexcept {
  // Only datetime.timezone's own utcoffset is known to run no Python code.
  // Any other may, and nothing is held yet: ask dumps() to start over.
  if (!ctx->may_run_user_code &&
      (ctx->utc_singleton == nullptr || !Py_IS_TYPE(tzinfo, Py_TYPE(ctx->utc_singleton)))) {
    ctx->needs_holding = true;
    return Offset::failed;
  }
  PyObject *name = ctx->state->interned_utcoffset;
  PyObject *args[2] = {tzinfo, arg};
  PyObject *function = resolved_utcoffset(ctx, tzinfo);
  Ref result = Ref::steal(function != nullptr ? PyObject_Vectorcall(function, args, 2, nullptr)
                                              : PyObject_VectorcallMethod(name, args, 2, nullptr));
  if (!result) {
    dumps::raise_utcoffset_error(kind);
    return Offset::failed;
  }
  if (result.get() == Py_None) {
    return Offset::none;
  }
  if (PyObject_TypeCheck(result.get(), ctx->timedelta_type)) {
    int days = PyDateTime_DELTA_GET_DAYS(result.get());
    bool inside_day = days == 0 || (days == -1 && (PyDateTime_DELTA_GET_SECONDS(result.get()) != 0 ||
                                                   PyDateTime_DELTA_GET_MICROSECONDS(result.get()) != 0));
    if (inside_day) {
      *offset_us = delta_microseconds(result.get());
      return Offset::offset;
    }
  }
  result.reset();
  PyObject *self[1] = {value};
  Ref checked = Ref::steal(PyObject_VectorcallMethod(name, self, 1, nullptr));
  if (!checked) {
    dumps::raise_utcoffset_error(kind);
    return Offset::failed;
  }
  if (checked.get() == Py_None) {
    return Offset::none;
  }
  *offset_us = delta_microseconds(checked.get());
  return Offset::offset;
}

// The value's UTC offset. The two answers that need no call, naive and
// UTC, are settled in line.
[[nodiscard]] inline Offset utc_offset_of(dumps::EncodeContext *ctx, PyObject *value,
                                          PyObject *tzinfo, PyObject *arg, const char *kind,
                                          std::int64_t *offset_us) noexcept {
  if (tzinfo == Py_None) {
    return Offset::none;
  }
  if (tzinfo == ctx->utc_singleton) {
    *offset_us = 0;
    return Offset::offset;
  }
  return call_utcoffset(ctx, value, tzinfo, arg, kind, offset_us);
}

inline PyObject *tzinfo_of_datetime(PyObject *value) noexcept {
  return _PyDateTime_HAS_TZINFO(value) ? reinterpret_cast<PyDateTime_DateTime *>(value)->tzinfo
                                       : Py_None;
}

inline PyObject *tzinfo_of_time(PyObject *value) noexcept {
  return _PyDateTime_HAS_TZINFO(value) ? reinterpret_cast<PyDateTime_Time *>(value)->tzinfo
                                       : Py_None;
}

} // namespace

namespace {

// Longest offset text: "+HH:MM:SS.ffffff".
constexpr std::size_t MAX_OFFSET_TEXT = 16;

// "+HH:MM" and longer forms for an offset other than zero.
[[nodiscard]] char *put_nonzero_offset(char *p, std::int64_t offset_us) noexcept {
  *p++ = offset_us > 0 ? '+' : '-';
  std::int64_t m = offset_us > 0 ? offset_us : -offset_us;
  p = put2(p, static_cast<unsigned>(m / US_PER_HOUR));
  *p++ = ':';
  p = put2(p, static_cast<unsigned>((m % US_PER_HOUR) / US_PER_MINUTE));
  std::int64_t rest = m % US_PER_MINUTE;
  if (rest != 0) {
    *p++ = ':';
    p = put2(p, static_cast<unsigned>(rest / US_PER_SECOND));
    if (rest % US_PER_SECOND != 0) {
      *p++ = '.';
      p = put6(p, static_cast<std::uint32_t>(rest % US_PER_SECOND));
    }
  }
  return p;
}

// "Z" / "+00:00" (UTC, in line) / "+HH:MM" / "+HH:MM:SS" / "+HH:MM:SS.ffffff".
[[nodiscard]] inline char *put_utc_offset(char *p, std::int64_t offset_us,
                                          std::uint32_t opts) noexcept {
  if (offset_us != 0) {
    return put_nonzero_offset(p, offset_us);
  }
  if (opts & dumps::OPT_UTC_Z) {
    *p++ = 'Z';
    return p;
  }
  std::memcpy(p, "+00:00", 6);
  return p + 6;
}

// '"' + date (10) + 'T' + clock (<= 15) + offset (<= 16) + '"'
constexpr std::size_t MAX_DATETIME_TEXT = 1 + 10 + 1 + 15 + MAX_OFFSET_TEXT + 1;

// The quoted text at p, which has room for MAX_DATETIME_TEXT bytes; returns
// its end. With `ctx`, a nonzero offset is written through the context's
// last offset text.
[[gnu::always_inline]] inline char *put_datetime_unchecked(char *p, const DateTimeFields &f,
                                                           bool has_offset, std::int64_t offset_us,
                                                           std::uint32_t opts,
                                                           dumps::EncodeContext *ctx) noexcept {
  *p++ = '"';
  p = put4(p, f.year);
  *p++ = '-';
  p = put2(p, f.month);
  *p++ = '-';
  p = put2(p, f.day);
  *p++ = 'T';
  p = put_clock(p, f, opts);
  if (has_offset) {
    if (offset_us == 0 || ctx == nullptr) {
      p = put_utc_offset(p, offset_us, opts);
    } else if (offset_us == ctx->offset_text_us) {
      // The reservation's room for the longest offset covers the padding.
      std::memcpy(p, ctx->offset_text, sizeof ctx->offset_text);
      p += 6;
    } else {
      char *start = p;
      p = put_nonzero_offset(p, offset_us);
      if (p - start == 6) {
        std::memcpy(ctx->offset_text, start, 6);
        ctx->offset_text_us = offset_us;
      }
    }
  }
  *p++ = '"';
  return p;
}

// The body of write_datetime_text, also in line in write_datetime, which
// writes every datetime.datetime: there, a call with the fields passed
// through memory took about a sixth of the time of a naive datetime.
[[gnu::always_inline]] inline bool put_datetime(OutputBuffer &out, const DateTimeFields &f,
                                                bool has_offset, std::int64_t offset_us,
                                                std::uint32_t opts,
                                                dumps::EncodeContext *ctx) noexcept {
  if (!out.reserve(MAX_DATETIME_TEXT)) {
    return false;
  }
  out.set_end(put_datetime_unchecked(out.cursor(), f, has_offset, offset_us, opts, ctx));
  return true;
}

// The calendar and clock fields of a datetime.datetime.
[[gnu::always_inline]] inline DateTimeFields datetime_fields(PyObject *value) noexcept {
  return {
      static_cast<std::uint16_t>(PyDateTime_GET_YEAR(value)),
      static_cast<std::uint8_t>(PyDateTime_GET_MONTH(value)),
      static_cast<std::uint8_t>(PyDateTime_GET_DAY(value)),
      static_cast<std::uint8_t>(PyDateTime_DATE_GET_HOUR(value)),
      static_cast<std::uint8_t>(PyDateTime_DATE_GET_MINUTE(value)),
      static_cast<std::uint8_t>(PyDateTime_DATE_GET_SECOND(value)),
      static_cast<std::uint32_t>(PyDateTime_DATE_GET_MICROSECOND(value)),
  };
}

} // namespace

bool write_datetime_text(OutputBuffer &out, const DateTimeFields &f, bool has_offset,
                         std::int64_t offset_us, std::uint32_t opts) noexcept {
  return put_datetime(out, f, has_offset, offset_us, opts, nullptr);
}

bool write_datetime(dumps::EncodeContext *ctx, PyObject *value) noexcept {
  PyObject *tzinfo = tzinfo_of_datetime(value);
  // A tzinfo's utcoffset may run code that drops the last other reference
  // to the value (by emptying the list it is in), so the value is held
  // across the call. Naive and UTC values, the common case, need no call
  // and are not held: a reference count change writes to every value's
  // memory, which for a long list is memory traffic of its own.
  Ref hold;
  if (tzinfo != Py_None && tzinfo != ctx->utc_singleton) {
    hold = Ref::borrow(value);
  }
  std::int64_t offset = 0;
  Offset found = utc_offset_of(ctx, value, tzinfo, value, "datetime", &offset);
  if (found == Offset::failed) {
    return false;
  }
  bool has_offset = found == Offset::offset || ctx->has(dumps::OPT_NAIVE_UTC);
  return put_datetime(ctx->out, datetime_fields(value), has_offset, offset, ctx->opts, ctx);
}

// Aligned to a cache line: its loop is short enough that where it falls
// relative to a 32-byte fetch block decides its speed, and unrelated code
// growing elsewhere in the module moved it onto a slow offset (naive
// datetimes 9 % slower) without a change to the loop itself.
[[gnu::aligned(64)]] Py_ssize_t write_datetime_run(dumps::EncodeContext *ctx,
                                                   PyObject *const *items, Py_ssize_t n) noexcept {
  // Time series and log stamps come as long lists of datetimes that share
  // one zone: one loop here instead of a round through the array writer's
  // type tests, a separator reservation and a call for every value.
  PyObject *const utc = ctx->utc_singleton;
  const std::uint32_t opts = ctx->opts;
  const bool naive_utc = ctx->has(dumps::OPT_NAIVE_UTC);
  Py_ssize_t k = 0;
  for (; k < n; ++k) {
    PyObject *value = items[k];
    if (Py_TYPE(value) != ctx->datetime_type) {
      break;
    }
    PyObject *tzinfo = tzinfo_of_datetime(value);
    const bool aware = tzinfo != Py_None;
    if (aware && tzinfo != utc) {
      break;
    }
    if (!ctx->out.reserve(1 + MAX_DATETIME_TEXT)) {
      return -1;
    }
    if (k > 0) {
      ctx->out.put_unchecked(',');
    }
    ctx->out.set_end(put_datetime_unchecked(ctx->out.cursor(), datetime_fields(value),
                                            aware || naive_utc, 0, opts, nullptr));
  }
  return k;
}

Outcome write_date_time(dumps::EncodeContext *ctx, PyObject *value, PyTypeObject *type) noexcept {
  if (ctx->has(dumps::OPT_PASSTHROUGH_DATETIME)) {
    return Outcome::not_handled;
  }
  if (type == ctx->datetime_type) {
    return write_datetime(ctx, value) ? Outcome::written : Outcome::failed;
  }
  if (type == ctx->date_type) {
    if (!ctx->out.reserve(12)) {
      return Outcome::failed;
    }
    char *p = ctx->out.cursor();
    *p++ = '"';
    p = put4(p, static_cast<unsigned>(PyDateTime_GET_YEAR(value)));
    *p++ = '-';
    p = put2(p, PyDateTime_GET_MONTH(value));
    *p++ = '-';
    p = put2(p, PyDateTime_GET_DAY(value));
    *p++ = '"';
    ctx->out.set_end(p);
    return Outcome::written;
  }
  if (type == ctx->time_type) {
    std::int64_t offset = 0;
    Offset found = utc_offset_of(ctx, value, tzinfo_of_time(value), Py_None, "time", &offset);
    if (found == Offset::failed) {
      return Outcome::failed;
    }
    DateTimeFields f{0,
                     1,
                     1,
                     static_cast<std::uint8_t>(PyDateTime_TIME_GET_HOUR(value)),
                     static_cast<std::uint8_t>(PyDateTime_TIME_GET_MINUTE(value)),
                     static_cast<std::uint8_t>(PyDateTime_TIME_GET_SECOND(value)),
                     static_cast<std::uint32_t>(PyDateTime_TIME_GET_MICROSECOND(value))};
    if (!ctx->out.reserve(1 + 15 + MAX_OFFSET_TEXT + 1)) {
      return Outcome::failed;
    }
    char *p = ctx->out.cursor();
    *p++ = '"';
    p = put_clock(p, f, ctx->opts);
    if (found == Offset::offset) {
      // A time's offset ignores the naive/Z options: "+00:00" is always explicit.
      p = put_utc_offset(p, offset, ctx->opts & ~(dumps::OPT_NAIVE_UTC | dumps::OPT_UTC_Z));
    }
    *p++ = '"';
    ctx->out.set_end(p);
    return Outcome::written;
  }
  return Outcome::not_handled;
}

} // namespace vornide::datetime
