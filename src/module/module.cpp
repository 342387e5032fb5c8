// The module frame: definition, exec slot and garbage-collector hooks.
//
// Multi-phase initialisation: PyInit_vornide only hands CPython the
// definition; CPython then creates one module object (with its own zeroed
// ModuleState) per interpreter that imports us and runs module_exec on it.

#include "decode/key_cache.h"
#include "decode/loads.h"
#include "dumps/dumps.h"
#include "dumps/options.h"
#include "module/dict_layout.h"
#include "module/module_state.h"
#include "module/py_ref.h"
#include "module/str_hash.h"
#include "module/type_cache.h"
#include "module/unicode_layout.h"

#include <atomic>
#include <cstdint>

// The version is written once, in pyproject.toml; the build passes it in.
#ifndef VORNIDE_VERSION
#error "VORNIDE_VERSION must be defined by the build (see CMakeLists.txt)"
#endif

namespace vornide::module {

namespace {

// Runs the start-up self-test of a fast path (1: confirmed, 0: not, -1: a
// Python error), keeps its verdict for the paths that read it, and shows it
// as the module attribute `name`.
int publish_selftest(PyObject *module, const char *name, int (*selftest)() noexcept,
                     std::atomic<std::uint8_t> &verdict) noexcept {
  const int ok = selftest();
  if (ok < 0) {
    return -1;
  }
  verdict.store(static_cast<std::uint8_t>(ok), std::memory_order_relaxed);
  return PyModule_AddObjectRef(module, name, ok != 0 ? Py_True : Py_False);
}

int module_exec(PyObject *module) noexcept {
  ModuleState *state = get_state(module);
  state->decode_error_type = nullptr;

  state->key_cache = decode::key_cache_new();
  if (state->key_cache == nullptr) {
    return -1;
  }

  // Stored one by one so that a failure leaves only what module_free releases.
  struct {
    PyObject **word;
    const char *text;
  } const names[] = {
      {&state->interned_datetime_module, "_datetime"},
      {&state->interned_numpy, "numpy"},
      {&state->interned_datetime_capi, "datetime_CAPI"},
      {&state->interned_utcoffset, "utcoffset"},
      {&state->interned_array_struct, "__array_struct__"},
      {&state->interned_dtype, "dtype"},
      {&state->interned_str, "str"},
      {&state->interned_add_note, "add_note"},
  };
  for (const auto &name : names) {
    *name.word = PyUnicode_InternFromString(name.text);
    if (*name.word == nullptr) {
      return -1;
    }
  }

  Ref base;
  {
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    if (!json) {
      return -1;
    }
    base = Ref::steal(PyObject_GetAttrString(json.get(), "JSONDecodeError"));
  }
  if (!base) {
    return -1;
  }
  // With json.JSONDecodeError as its base the class is also a ValueError and
  // its (msg, doc, pos) constructor computes lineno and colno for us.
  state->decode_error_type = PyErr_NewException("vornide.JSONDecodeError", base.get(), nullptr);
  base.reset();
  if (state->decode_error_type == nullptr) {
    return -1;
  }

  if (PyModule_AddObjectRef(module, "JSONDecodeError", state->decode_error_type) < 0 ||
      PyModule_AddObjectRef(module, "JSONEncodeError", PyExc_TypeError) < 0) {
    return -1;
  }

  for (const dumps::OptionEntry &option : dumps::OPTION_ENTRIES) {
    if (PyModule_AddIntConstant(module, option.name, static_cast<long>(option.value)) < 0) {
      return -1;
    }
  }

  if (publish_selftest(module, "_str_fastpath", unicode_layout_selftest, unicode_fastpath_ok) < 0 ||
      publish_selftest(module, "_dict_fastpath", dict_layout_selftest, dict_layout_ok) < 0 ||
      publish_selftest(module, "_key_hash_fastpath", str_hash_selftest, str_hash_ok) < 0) {
    return -1;
  }
  if (PyModule_AddStringConstant(module, "__version__", VORNIDE_VERSION) < 0) {
    return -1;
  }
  return 0;
}

int module_traverse(PyObject *module, visitproc visit, void *arg) noexcept {
  ModuleState *state = get_state(module);
  if (state == nullptr) {
    return 0;
  }
  Py_VISIT(state->decode_error_type);
  TypeCache &cache = state->type_cache;
  PyObject **np = cache.numpy_types();
  for (std::size_t i = 0; i < TypeCache::NUMPY_TYPE_COUNT; ++i) {
    Py_VISIT(np[i]);
  }
  Py_VISIT(cache.numpy_module);
  Py_VISIT(cache.datetime_capi);
  Py_VISIT(cache.datetime_type);
  Py_VISIT(cache.date_type);
  Py_VISIT(cache.time_type);
  Py_VISIT(cache.timedelta_type);
  Py_VISIT(state->interned_datetime_module);
  Py_VISIT(state->interned_numpy);
  Py_VISIT(state->interned_datetime_capi);
  Py_VISIT(state->interned_utcoffset);
  Py_VISIT(state->interned_array_struct);
  Py_VISIT(state->interned_dtype);
  Py_VISIT(state->interned_str);
  Py_VISIT(state->interned_add_note);
  // The key cache holds only str objects, which take no part in cycles.
  return 0;
}

int module_clear(PyObject *module) noexcept {
  ModuleState *state = get_state(module);
  if (state == nullptr) {
    return 0;
  }
  Py_CLEAR(state->decode_error_type);
  if (state->key_cache != nullptr) {
    decode::key_cache_clear(state->key_cache);
  }
  TypeCache &cache = state->type_cache;
  Py_CLEAR(cache.datetime_capi);
  Py_CLEAR(cache.datetime_type);
  Py_CLEAR(cache.date_type);
  Py_CLEAR(cache.time_type);
  Py_CLEAR(cache.timedelta_type);
  release_numpy_block(&cache);
  Py_CLEAR(state->interned_datetime_module);
  Py_CLEAR(state->interned_numpy);
  Py_CLEAR(state->interned_datetime_capi);
  Py_CLEAR(state->interned_utcoffset);
  Py_CLEAR(state->interned_array_struct);
  Py_CLEAR(state->interned_dtype);
  Py_CLEAR(state->interned_str);
  Py_CLEAR(state->interned_add_note);
  return 0;
}

void module_free(void *module) noexcept {
  PyObject *m = static_cast<PyObject *>(module);
  module_clear(m);
  ModuleState *state = get_state(m);
  if (state != nullptr && state->key_cache != nullptr) {
    decode::key_cache_free(state->key_cache);
    state->key_cache = nullptr;
  }
}

PyMethodDef module_methods[] = {
    {"dumps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dumps::dumps)),
     METH_FASTCALL | METH_KEYWORDS,
     // No return annotation on the marker line: CPython only reads a text
     // signature from a line that ends right after the closing parenthesis.
     "dumps(obj, /, default=None, option=None)\n--\n\nSerialize obj to JSON bytes."},
    {"loads", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&decode::loads)), METH_O,
     "loads(obj, /)\n--\n\nDeserialize JSON from bytes, bytearray, memoryview, or str."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(&module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vornide.vornide",
    "Fast JSON that is safe in per-interpreter-GIL sub-interpreters.",
    sizeof(ModuleState),
    module_methods,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

} // namespace

} // namespace vornide::module

PyMODINIT_FUNC PyInit_vornide(void) { return PyModuleDef_Init(&vornide::module::module_def); }
