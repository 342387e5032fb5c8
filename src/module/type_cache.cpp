#include "module/type_cache.h"

#include "module/py_ref.h"

// datetime.h defines a static PyDateTimeAPI pointer for PyDateTime_IMPORT,
// which this module never uses: the capsule is read from sys.modules instead.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

namespace vornide::module {

namespace {

// Attribute names of the numpy types, in the order of the TypeCache words.
constexpr const char *kNumpyTypeNames[TypeCache::NUMPY_TYPE_COUNT] = {
    "ndarray", "float64", "float32", "float16", "int8",   "int16", "int32",
    "int64",   "uint8",   "uint16",  "uint32",  "uint64", "bool_", "datetime64",
};

// sys.modules[name] without importing anything. `found` stores a new
// reference in *out.
[[nodiscard]] TypeLookup registered_module(PyObject *name, Ref *out) noexcept {
  PyObject *modules = PyImport_GetModuleDict(); // borrowed
  PyObject *entry = nullptr;
  int rc = PyDict_GetItemRef(modules, name, &entry);
  if (rc < 0) {
    return TypeLookup::error;
  }
  if (rc == 0) {
    return TypeLookup::absent;
  }
  *out = Ref::steal(entry);
  return TypeLookup::found;
}

} // namespace

TypeLookup lookup_datetime_types(ModuleState *state) noexcept {
  TypeCache *cache = &state->type_cache;
  if (state->interned_datetime_module == nullptr || state->interned_datetime_capi == nullptr) {
    return TypeLookup::absent;
  }
  Ref module;
  TypeLookup found = registered_module(state->interned_datetime_module, &module);
  if (found != TypeLookup::found) {
    return found;
  }
  // Only a real module's own dictionary is read: no attribute protocol, so a
  // stand-in object in sys.modules cannot run code here.
  if (!PyModule_Check(module.get())) {
    return TypeLookup::absent;
  }
  PyObject *dict = PyModule_GetDict(module.get()); // borrowed
  PyObject *capsule_obj = nullptr;
  int rc = PyDict_GetItemRef(dict, state->interned_datetime_capi, &capsule_obj);
  module.reset();
  if (rc < 0) {
    return TypeLookup::error;
  }
  if (rc == 0) {
    return TypeLookup::absent;
  }
  Ref capsule = Ref::steal(capsule_obj);
  auto *capi = static_cast<PyDateTime_CAPI *>(
      PyCapsule_GetPointer(capsule.get(), PyDateTime_CAPSULE_NAME));
  if (capi == nullptr) {
    PyErr_Clear();
    return TypeLookup::absent;
  }
  // Each word of the block owns the reference handed to it here; the module's
  // clear hook drops them.
  Ref datetime_type = Ref::borrow(reinterpret_cast<PyObject *>(capi->DateTimeType));
  Ref date_type = Ref::borrow(reinterpret_cast<PyObject *>(capi->DateType));
  Ref time_type = Ref::borrow(reinterpret_cast<PyObject *>(capi->TimeType));
  Ref timedelta_type = Ref::borrow(reinterpret_cast<PyObject *>(capi->DeltaType));
  cache->datetime_type = datetime_type.release();
  cache->date_type = date_type.release();
  cache->time_type = time_type.release();
  cache->timedelta_type = timedelta_type.release();
  cache->datetime_capi = capsule.release();
  return TypeLookup::found;
}

PyObject *cached_utc_singleton(TypeCache *cache) noexcept {
  auto *capi = static_cast<PyDateTime_CAPI *>(
      PyCapsule_GetPointer(cache->datetime_capi, PyDateTime_CAPSULE_NAME));
  if (capi == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return capi->TimeZone_UTC;
}

void release_numpy_block(TypeCache *cache) noexcept {
  Ref::clear_word(&cache->numpy_module);
  PyObject **types = cache->numpy_types();
  for (std::size_t i = 0; i < TypeCache::NUMPY_TYPE_COUNT; ++i) {
    Ref::clear_word(&types[i]);
  }
}

TypeLookup lookup_numpy_types(ModuleState *state) noexcept {
  TypeCache *cache = &state->type_cache;
  if (state->interned_numpy == nullptr) {
    return TypeLookup::absent;
  }
  Ref module;
  TypeLookup found = registered_module(state->interned_numpy, &module);
  if (found != TypeLookup::found) {
    return found;
  }
  if (module.get() == cache->numpy_module) {
    return TypeLookup::absent; // nothing can have changed
  }
  release_numpy_block(cache);
  if (!PyModule_Check(module.get())) {
    return TypeLookup::absent;
  }
  PyObject *dict = PyModule_GetDict(module.get()); // borrowed
  Ref types[TypeCache::NUMPY_TYPE_COUNT];
  for (std::size_t i = 0; i < TypeCache::NUMPY_TYPE_COUNT; ++i) {
    Ref name = Ref::steal(PyUnicode_InternFromString(kNumpyTypeNames[i]));
    if (!name) {
      return TypeLookup::error;
    }
    PyObject *type = nullptr;
    int rc = PyDict_GetItemRef(dict, name.get(), &type);
    if (rc < 0) {
      return TypeLookup::error;
    }
    if (rc == 0) {
      return TypeLookup::absent;
    }
    types[i] = Ref::steal(type);
  }
  PyObject **words = cache->numpy_types();
  for (std::size_t i = 0; i < TypeCache::NUMPY_TYPE_COUNT; ++i) {
    words[i] = types[i].release();
  }
  cache->numpy_module = module.release();
  return TypeLookup::found;
}

} // namespace vornide::module
