// The per-call record every encoder writer receives.
#pragma once

#include <Python.h>

#include <cstdint>

#include "containers/sorted_shapes.h"
#include "dumps/options.h"
#include "dumps/output_buffer.h"
#include "module/module_state.h"
#include "module/py_ref.h"
#include "module/type_cache.h"

namespace vornide::dumps {

// Containers open at once; opening one more fails.
inline constexpr std::uint32_t MAX_DEPTH = 254;

// Filled by dumps() on its stack and passed by pointer to every writer. Every
// field has its starting value here, so that a new field cannot be left unset.
struct EncodeContext {
  std::uint64_t datetime_known = 0;      // 1 when the four types below are valid
  PyTypeObject *datetime_type = nullptr; // borrowed from the TypeCache
  PyTypeObject *date_type = nullptr;
  PyTypeObject *time_type = nullptr;
  PyTypeObject *timedelta_type = nullptr;
  // datetime.timezone.utc: its utcoffset() is always zero and cannot be
  // replaced, so values carrying it need no Python call. Borrowed.
  PyObject *utc_singleton = nullptr;
  OutputBuffer out;
  PyObject *default_fn = nullptr; // borrowed from the caller's argument, or null
  // The state of the module whose dumps() runs: its TypeCache and interned
  // names. Borrowed; the module object outlives the call.
  module::ModuleState *state = nullptr;
  std::uint32_t opts = 0;
  std::uint32_t depth = 0;         // open containers; also the indentation level
  std::uint32_t default_depth = 0; // default() results being written
  // Members are held while written, because default, numpy access or a
  // tzinfo's utcoffset can run Python code during this pass.
  bool may_run_user_code = false;
  // Set, with no exception, when a tzinfo's utcoffset had to be called while
  // may_run_user_code was false: dumps() then starts over with it set.
  bool needs_holding = false;
  bool numpy_lookup_tried = false;
  // The last nonzero UTC offset written as "+HH:MM" and its text (6 bytes
  // and 2 of padding): the datetimes of one list mostly share a zone and an
  // offset, whose text then costs a compare and a copy. 0: none yet.
  std::int64_t offset_text_us = 0;
  char offset_text[8] = {};
  containers::SortedShapesLease sorted_shapes; // OPT_SORT_KEYS: dict shapes seen in this call
  // A tzinfo type and its utcoffset as resolved for this call, valid while
  // the type's version tag is unchanged (see datetime::call_utcoffset).
  Ref utcoffset_type;
  Ref utcoffset_function;
  unsigned int utcoffset_version = 0;

  bool has(std::uint32_t option) const noexcept { return (opts & option) != 0; }

  module::TypeCache *type_cache() const noexcept { return &state->type_cache; }

  // Copies the datetime types out of the cache (the capsule word is set).
  void take_datetime_types() noexcept {
    module::TypeCache *cache = type_cache();
    datetime_type = reinterpret_cast<PyTypeObject *>(cache->datetime_type);
    date_type = reinterpret_cast<PyTypeObject *>(cache->date_type);
    time_type = reinterpret_cast<PyTypeObject *>(cache->time_type);
    timedelta_type = reinterpret_cast<PyTypeObject *>(cache->timedelta_type);
    utc_singleton = module::cached_utc_singleton(cache);
    datetime_known = 1;
  }

  // The datetime types for this call: from the TypeCache, after looking them
  // up in sys.modules when the cache does not hold them yet. datetime_known
  // stays 0 while the program has not loaded the datetime module. False with
  // the lookup's exception set.
  [[nodiscard]] bool find_datetime_types() noexcept {
    if (type_cache()->datetime_capi == nullptr) {
      const module::TypeLookup found = module::lookup_datetime_types(state);
      if (found != module::TypeLookup::found) {
        return found != module::TypeLookup::error;
      }
    }
    take_datetime_types();
    return true;
  }
};

} // namespace vornide::dumps
