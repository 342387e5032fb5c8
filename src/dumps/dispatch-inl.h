// The hot part of the dispatch, inlined into the container loops.
#pragma once

#include "containers/containers.h"
#include "datetime/date_time.h"
#include "dumps/dispatch.h"
#include "numbers/write_number.h"
#include "strings/write_str.h"

namespace vornide::dumps {

// The date writer's verdict as the dispatch uses it: true when it settled the
// value (*ok then says whether it was written), false to go on with the next
// step. Every place that offers a value to the date writer goes through here.
[[nodiscard, gnu::always_inline]] inline bool
settled_as_date_time(EncodeContext *ctx, PyObject *value, PyTypeObject *type, bool *ok) noexcept {
  const datetime::Outcome done = datetime::write_date_time(ctx, value, type);
  *ok = done == datetime::Outcome::written;
  return done != datetime::Outcome::not_handled;
}

// An exact datetime.datetime that the date writer takes itself (not passed
// through to `default`): written by datetime::write_datetime directly, past
// write_date_time's option and type tests.
[[nodiscard, gnu::always_inline]] inline bool is_direct_datetime(const EncodeContext *ctx,
                                                                 PyTypeObject *type) noexcept {
  return type == ctx->datetime_type && ctx->datetime_known && !ctx->has(OPT_PASSTHROUGH_DATETIME);
}

// Most frequent first; float, bool and None are written inline.
[[nodiscard, gnu::always_inline]] inline bool dispatch_inline(EncodeContext *ctx,
                                                              PyObject *value) noexcept {
  PyTypeObject *type = Py_TYPE(value);
  if (type == &PyUnicode_Type) {
    return strings::write_str(ctx, value);
  }
  if (type == &PyLong_Type) {
    return numbers::write_int(ctx, value);
  }
  if (type == &PyFloat_Type) {
    return numbers::write_float(ctx, PyFloat_AS_DOUBLE(value));
  }
  if (type == &PyBool_Type) {
    if (!ctx->out.reserve(5)) {
      return false;
    }
    if (value == Py_True) {
      ctx->out.put_literal_unchecked("true");
    } else {
      ctx->out.put_literal_unchecked("false");
    }
    return true;
  }
  if (value == Py_None) {
    if (!ctx->out.reserve(4)) {
      return false;
    }
    ctx->out.put_literal_unchecked("null");
    return true;
  }
  if (type == &PyDict_Type) {
    return containers::write_dict(ctx, value);
  }
  if (type == &PyList_Type) {
    return containers::write_list(ctx, value);
  }
  if (type == &PyTuple_Type) {
    return containers::write_tuple(ctx, value);
  }
  // Straight to the date writer for the most common non-core value; the
  // fallback's first step would write it the same way.
  if (is_direct_datetime(ctx, type)) {
    return datetime::write_datetime(ctx, value);
  }
  return dispatch_fallback(ctx, value, type);
}

// Whether handling a value can never call back into Python code.
[[nodiscard]] inline bool is_core_value(PyObject *value) noexcept {
  PyTypeObject *type = Py_TYPE(value);
  return value == Py_None || type == &PyUnicode_Type || type == &PyLong_Type ||
         type == &PyFloat_Type || type == &PyBool_Type;
}

} // namespace vornide::dumps
