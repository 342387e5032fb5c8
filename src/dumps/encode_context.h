// The per-call record every encoder writer receives.
#pragma once

#include <Python.h>

#include <cstdint>

#include "dumps/output_buffer.h"
#include "module/module_state.h"
#include "module/type_cache.h"

namespace vornide::dumps {

// Option bits of dumps().
inline constexpr std::uint32_t OPT_INDENT_2 = 1;
inline constexpr std::uint32_t OPT_NAIVE_UTC = 2;
inline constexpr std::uint32_t OPT_NON_STR_KEYS = 4;
inline constexpr std::uint32_t OPT_OMIT_MICROSECONDS = 8;
inline constexpr std::uint32_t OPT_SERIALIZE_NUMPY = 16;
inline constexpr std::uint32_t OPT_SORT_KEYS = 32;
inline constexpr std::uint32_t OPT_STRICT_INTEGER = 64;
inline constexpr std::uint32_t OPT_UTC_Z = 128;
inline constexpr std::uint32_t OPT_PASSTHROUGH_SUBCLASS = 256;
inline constexpr std::uint32_t OPT_PASSTHROUGH_DATETIME = 512;
inline constexpr std::uint32_t OPT_APPEND_NEWLINE = 1024;
inline constexpr std::uint32_t OPT_PASSTHROUGH_DATACLASS = 2048;
inline constexpr std::uint32_t OPT_ALL_BITS = 4095;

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
