// The per-call record every encoder writer receives.
#pragma once

#include <Python.h>

#include <cstdint>

#include "dumps/options.h"
#include "dumps/output_buffer.h"
#include "module/module_state.h"
#include "module/type_cache.h"

namespace vornide::dumps {

// Containers open at once; opening one more fails.
inline constexpr std::uint32_t MAX_DEPTH = 254;

struct EncodeContext {
  std::uint64_t datetime_known; // 1 when the four types below are valid
  PyTypeObject *datetime_type;  // borrowed from the TypeCache
  PyTypeObject *date_type;
  PyTypeObject *time_type;
  PyTypeObject *timedelta_type;
  // datetime.timezone.utc: its utcoffset() is always zero and cannot be
  // replaced, so values carrying it need no Python call. Borrowed.
  PyObject *utc_singleton;
  OutputBuffer out;
  PyObject *default_fn;           // borrowed from the caller's argument, or null
  module::TypeCache *type_cache;  // inside the module's state
  std::uint32_t opts;
  std::uint32_t depth;            // open containers; also the indentation level
  std::uint32_t default_depth;    // default() results being written
  bool may_run_user_code;         // default, tzinfo.utcoffset or numpy access can run
  bool numpy_lookup_tried;

  bool has(std::uint32_t option) const noexcept { return (opts & option) != 0; }

  // Copies the datetime types out of the cache (the capsule word is set).
  void take_datetime_types() noexcept {
    datetime_type = reinterpret_cast<PyTypeObject *>(type_cache->datetime_type);
    date_type = reinterpret_cast<PyTypeObject *>(type_cache->date_type);
    time_type = reinterpret_cast<PyTypeObject *>(type_cache->time_type);
    timedelta_type = reinterpret_cast<PyTypeObject *>(type_cache->timedelta_type);
    utc_singleton = module::cached_utc_singleton(type_cache);
    datetime_known = 1;
  }
};

} // namespace vornide::dumps
