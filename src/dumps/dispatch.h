// Value dispatch: picks the writer for a value by its exact type.
#pragma once

#include <Python.h>

#include "dumps/encode_context.h"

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

} // namespace vornide::dumps
