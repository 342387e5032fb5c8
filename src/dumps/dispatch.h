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

enum class DefaultCall { result, failed_in_callable, failed_depth };

// default(value). On `result`, *out owns the returned object. A failure of
// the callable itself is reported as TypeError "Type is not JSON
// serializable: {type}" caused by what it raised; hitting the depth limit as
// "default serializer exceeds recursion limit".
[[nodiscard]] DefaultCall call_default(EncodeContext *ctx, PyObject *value, Ref *out) noexcept;

// Writes what default() returned, one default level deeper.
[[nodiscard]] bool write_default_result(EncodeContext *ctx, PyObject *result) noexcept;

} // namespace vornide::dumps
