// Value dispatch: picks the writer for a value by its exact type.
#pragma once

#include <Python.h>

#include "dumps/encode_context.h"
#include "module/py_ref.h"

namespace vornide::dumps {

// Appends the JSON text of `value` (borrowed). False with an exception set;
// the caller then stops writing at once.
[[nodiscard]] bool dispatch(EncodeContext *ctx, PyObject *value) noexcept;

// Everything that is not an exact core type: dates, subclasses, numpy,
// default(). Out of line on purpose: it is the uncommon path.
[[nodiscard]] bool dispatch_fallback(EncodeContext *ctx, PyObject *value,
                                     PyTypeObject *type) noexcept;

// Depth check for every dict, list and tuple, empty ones included.
[[nodiscard]] bool enter_container(EncodeContext *ctx) noexcept;

enum class DefaultOutcome {
  written,        // default(value) returned an object, and it was written
  failed,         // an exception is set
  default_raised, // failed because default() itself raised
};

// The last step for a value no writer takes: the object default(value)
// returns is written in its place, one default level deeper. Without default,
// TypeError "Type is not JSON serializable: {type}"; when default() raises,
// the same TypeError caused by what it raised (`default_raised`, so that the
// numpy writer can add its note); beyond the default depth limit,
// "default serializer exceeds recursion limit".
[[nodiscard]] DefaultOutcome default_step(EncodeContext *ctx, PyObject *value,
                                          PyTypeObject *type) noexcept;

} // namespace vornide::dumps
