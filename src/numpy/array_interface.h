// The record that numpy publishes for its arrays: the `__array_struct__`
// attribute of an ndarray is a capsule (no capsule name) holding a pointer to
// it. The layout is numpy's documented "array interface, C side" (version 2 of
// the protocol, hence the `two` field); it is declared here so that the module
// needs neither numpy's headers nor its C API.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vornide::numpy {

// Field order and types exactly as numpy lays the record out. Owned by the
// capsule; only read, and only while the capsule is held.
struct ArrayInterface {
  int two;            // always 2 in a well-formed record
  int nd;             // number of dimensions
  char typekind;      // 'b' bool, 'i' signed, 'u' unsigned, 'f' float, 'M' datetime64, ...
  int itemsize;       // bytes per element
  int flags;          // numpy's array flag bits (see below)
  Py_intptr_t *shape; // nd lengths (null when nd is 0)
  Py_intptr_t *strides; // nd byte steps (null when nd is 0)
  void *data;         // first element
  PyObject *descr;    // field description, unused here
};

// numpy's NPY_ARRAY_C_CONTIGUOUS: the elements lie in row-major order.
inline constexpr int ARRAY_C_CONTIGUOUS = 0x1;
// numpy's NPY_ARRAY_NOTSWAPPED: the data is in the machine's byte order.
inline constexpr int ARRAY_NOTSWAPPED = 0x200;

// Number of the protocol version in `two`.
inline constexpr int ARRAY_INTERFACE_VERSION = 2;

} // namespace vornide::numpy
