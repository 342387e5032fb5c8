// Per-interpreter module state.
//
// Every Python object the module keeps lives here, one copy per module object
// (so one per interpreter that imports the module). Nothing Python-visible is
// ever stored in a process-wide variable; that is what makes the module safe
// in sub-interpreters that each own their GIL. CPython zero-fills the block
// before the exec slot runs, so a null word always means "not set".
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace vornide::decode {
struct KeyCache;
}

namespace vornide::module {

// Types of modules the encoder writes natively but never imports: found in
// sys.modules once the program has loaded them. Every non-null word is a
// strong reference. The datetime block (first five words) is all-or-nothing
// and never refreshed; the numpy block (last fifteen) is all-or-nothing and
// may be released and refilled when sys.modules["numpy"] changes.
struct TypeCache {
  PyObject *datetime_capi;
  PyObject *datetime_type;
  PyObject *date_type;
  PyObject *time_type;
  PyObject *timedelta_type;
  PyObject *numpy_module;
  // In the order of kNumpyTypeNames (type_cache.cpp).
  PyObject *np_ndarray;
  PyObject *np_float64;
  PyObject *np_float32;
  PyObject *np_float16;
  PyObject *np_int8;
  PyObject *np_int16;
  PyObject *np_int32;
  PyObject *np_int64;
  PyObject *np_uint8;
  PyObject *np_uint16;
  PyObject *np_uint32;
  PyObject *np_uint64;
  PyObject *np_bool;
  PyObject *np_datetime64;

  PyObject **numpy_types() noexcept { return &np_ndarray; }
  static constexpr std::size_t NUMPY_TYPE_COUNT = 14;
};

struct ModuleState {
  PyObject *decode_error_type;
  decode::KeyCache *key_cache;
  TypeCache type_cache;
  PyObject *interned_datetime_module; // "_datetime"
  PyObject *interned_numpy;           // "numpy"
  PyObject *interned_datetime_capi;   // "datetime_CAPI"
  PyObject *interned_utcoffset;       // "utcoffset"
  PyObject *interned_array_struct;    // "__array_struct__"
  PyObject *interned_dtype;           // "dtype"
  PyObject *interned_str;             // "str"
  PyObject *interned_add_note;        // "add_note"
};

static_assert(sizeof(ModuleState) == 30 * sizeof(void *), "the state is 30 pointer-sized words");
static_assert(offsetof(ModuleState, type_cache) == 2 * sizeof(void *));
static_assert(offsetof(ModuleState, interned_datetime_module) == 22 * sizeof(void *));

inline ModuleState *get_state(PyObject *module) noexcept {
  return static_cast<ModuleState *>(PyModule_GetState(module));
}

} // namespace vornide::module
