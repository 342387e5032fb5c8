// Lazy lookup of the datetime and numpy types in sys.modules.
//
// The module never imports either: importing costs time and memory for
// programs that use neither, and numpy cannot even load in an interpreter
// with its own GIL. The types are found only once the program has loaded the
// modules, and are kept in the per-interpreter TypeCache.
#pragma once

#include "module/module_state.h"

namespace vornide::module {

enum class TypeLookup { found, absent, error };

// Fills the datetime block of the state's TypeCache from the `_datetime`
// module's C-API capsule. `absent` leaves the cache untouched (the lookup is
// tried again on later calls); `error` leaves it untouched with a Python
// exception set.
[[nodiscard]] TypeLookup lookup_datetime_types(ModuleState *state) noexcept;

// (Re)fills the numpy block of the state's TypeCache from
// sys.modules["numpy"]. Returns `absent` without touching the block when the
// registered module is the one already cached. Any other outcome than `found`
// leaves the block empty.
[[nodiscard]] TypeLookup lookup_numpy_types(ModuleState *state) noexcept;

// Identity test against the fourteen cached numpy types (never subclasses).
[[nodiscard]] inline bool is_numpy_type(TypeCache *cache, PyTypeObject *type) noexcept {
  PyObject **types = cache->numpy_types();
  PyObject *t = reinterpret_cast<PyObject *>(type);
  for (std::size_t i = 0; i < TypeCache::NUMPY_TYPE_COUNT; ++i) {
    if (types[i] == t) {
      return true;
    }
  }
  return false;
}

// The datetime module's timezone.utc object (borrowed; the cached capsule
// keeps the module's C API alive), or null. The datetime block must be set.
[[nodiscard]] PyObject *cached_utc_singleton(TypeCache *cache) noexcept;

// Drops numpy_module, then the fourteen types, leaving the words null.
void release_numpy_block(TypeCache *cache) noexcept;

} // namespace vornide::module
