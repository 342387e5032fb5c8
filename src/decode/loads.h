#pragma once

#include <Python.h>

namespace vornide::decode {

// loads(obj, /): METH_O. New reference, or null with an exception set.
[[nodiscard]] PyObject *loads(PyObject *module, PyObject *obj) noexcept;

} // namespace vornide::decode
