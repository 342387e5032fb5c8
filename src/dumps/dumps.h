#pragma once

#include <Python.h>

namespace vornide::dumps {

// dumps(obj, /, default=None, option=None) -> bytes, fast-call with keywords.
[[nodiscard]] PyObject *dumps(PyObject *module, PyObject *const *args, Py_ssize_t nargsf,
                              PyObject *kwnames) noexcept;

} // namespace vornide::dumps
