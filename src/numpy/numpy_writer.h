// numpy arrays and scalars, read through numpy's published interfaces only
// (the __array_struct__ capsule and the scalar objects' value slot); numpy is
// never imported or linked.
#pragma once

#include <Python.h>

#include "dumps/encode_context.h"

namespace vornide::numpy {

// Writes a value whose exact type is one of the cached numpy types. A value
// that cannot be written natively is settled here: through default() when
// present, else a TypeError with an explanatory note. False with an exception
// set; nothing of the value stays in the output on failure.
[[nodiscard]] bool write_numpy_value(dumps::EncodeContext *ctx, PyObject *value,
                                     PyTypeObject *type) noexcept;

} // namespace vornide::numpy
