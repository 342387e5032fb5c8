#pragma once

#include <Python.h>

namespace vornide::decode {

// loads(obj, /): METH_O.
PyObject *loads(PyObject *module, PyObject *obj) noexcept;

} // namespace vornide::decode
