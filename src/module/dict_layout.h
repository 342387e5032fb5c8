// Direct iteration over a dict's entries, and direct stores into a fresh
// copy's, guarded by a start-up self-test.
//
// PyDict_Next costs a call, a type check and a recomputation of where the
// entries start for every member, and the encoder spends more time in it
// than in writing an integer member. A dict whose table is combined (keys and
// values in one block, as every dict built by item assignment has) keeps its
// entries in an array right after its hash index; DictMembers reads that
// array directly. The layout is CPython's internal one, so the module checks
// it at exec time against PyDict_Next on dicts of every table kind and only
// walks tables directly when every probe agrees; otherwise, and for split
// tables (instance dicts), DictMembers calls PyDict_Next.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vornide::module {

// Set once the self-test has confirmed the layout. Every exec computes the
// same result from the same runtime, so relaxed accesses suffice.
extern std::atomic<std::uint8_t> dict_layout_ok;

namespace detail {

// The header of a combined table as CPython 3.14 lays it out in its default
// (GIL) build: a reference count, the log2 of the index size, the log2 of the
// index's byte size, the kind of keys, a version word, then the usable and
// used entry counts. The hash index follows, then the entries.
struct DictKeysHeader {
  Py_ssize_t refcnt;
  std::uint8_t log2_size;
  std::uint8_t log2_index_bytes;
  std::uint8_t kind;
  std::uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
};

inline constexpr std::uint8_t DICT_KEYS_GENERAL = 0; // entries: hash, key, value
inline constexpr std::uint8_t DICT_KEYS_UNICODE = 1; // entries: key, value

struct GeneralEntry {
  Py_hash_t hash;
  PyObject *key;
  PyObject *value;
};

struct UnicodeEntry {
  PyObject *key;
  PyObject *value;
};

// PyDict_Next's contract read off the entries themselves: the member at or
// after entry *pos whose value is set. The table is looked up again on every
// call, as PyDict_Next does, so a dict that changed meanwhile is read as it
// now is.
[[nodiscard]] inline bool walk_entries(PyObject *dict, Py_ssize_t *pos, PyObject **key,
                                       PyObject **value) noexcept {
  const auto *d = reinterpret_cast<const PyDictObject *>(dict);
  const auto *keys = reinterpret_cast<const DictKeysHeader *>(d->ma_keys);
  const Py_ssize_t n = keys->nentries;
  Py_ssize_t i = *pos;
  const char *entries = reinterpret_cast<const char *>(keys + 1) +
                        (std::size_t{1} << keys->log2_index_bytes);
  if (keys->kind == DICT_KEYS_UNICODE) {
    const auto *e = reinterpret_cast<const UnicodeEntry *>(entries);
    while (i < n && e[i].value == nullptr) {
      ++i;
    }
    if (i >= n) {
      return false;
    }
    *key = e[i].key;
    *value = e[i].value;
  } else {
    const auto *e = reinterpret_cast<const GeneralEntry *>(entries);
    while (i < n && e[i].value == nullptr) {
      ++i;
    }
    if (i >= n) {
      return false;
    }
    *key = e[i].key;
    *value = e[i].value;
  }
  *pos = i + 1;
  return true;
}

// Whether the entries of `dict` (an exact dict or a subclass) may be read
// directly: a combined table of one of the two kinds above.
[[nodiscard]] inline bool walkable(PyObject *dict) noexcept {
  const auto *d = reinterpret_cast<const PyDictObject *>(dict);
  if (d->ma_values != nullptr) {
    return false;
  }
  const std::uint8_t kind = reinterpret_cast<const DictKeysHeader *>(d->ma_keys)->kind;
  return kind == DICT_KEYS_GENERAL || kind == DICT_KEYS_UNICODE;
}

} // namespace detail

// Iterates a dict's members in PyDict_Next's order with its contract
// (borrowed key and value; the dict must not be resized between calls by
// the caller, and a change by user code is read as PyDict_Next would).
//
// Whether the table is walked is decided once: a combined table stays
// combined whatever a callback does to the dict (CPython never gives an
// existing dict split values), and the two kinds it can take meanwhile
// (a str key table turned general by another key) are both walked, since
// walk_entries reads the kind on every call.
class DictMembers {
public:
  explicit DictMembers(PyObject *dict) noexcept
      : dict_(dict),
        direct_(dict_layout_ok.load(std::memory_order_relaxed) != 0 && detail::walkable(dict)) {}

  [[nodiscard]] bool next(PyObject **key, PyObject **value) noexcept {
    if (direct_) [[likely]] {
      return detail::walk_entries(dict_, &pos_, key, value);
    }
    return PyDict_Next(dict_, &pos_, key, value) != 0;
  }

private:
  PyObject *dict_;
  Py_ssize_t pos_ = 0;
  bool direct_;
};

namespace detail {

// replace_entry_value's store, whatever the self-test said (the self-test
// runs it to check it).
[[nodiscard]] inline bool store_entry_value(PyObject *dict, std::uint32_t index, PyObject *key,
                                            PyObject *value) noexcept {
  auto *d = reinterpret_cast<PyDictObject *>(dict);
  auto *keys = reinterpret_cast<DictKeysHeader *>(d->ma_keys);
  if (d->ma_values != nullptr || keys->kind != DICT_KEYS_UNICODE || keys->refcnt != 1 ||
      static_cast<Py_ssize_t>(index) >= keys->nentries) {
    return false;
  }
  auto *entries = reinterpret_cast<UnicodeEntry *>(reinterpret_cast<char *>(keys + 1) +
                                                   (std::size_t{1} << keys->log2_index_bytes));
  UnicodeEntry &e = entries[index];
  if (e.key != key || e.value == nullptr) {
    return false;
  }
  PyObject *const old = e.value;
  e.value = Py_NewRef(value);
  Py_DECREF(old);
  return true;
}

} // namespace detail

// Gives entry `index` of `dict` the value `value` (a new reference is taken;
// the old value is released) when the entry holds `key`: the store that
// PyDict_SetItem makes for a key the dict already has, without its lookup.
// Only for a dict the caller has just made with PyDict_Copy and no one else
// has seen: nothing watches it, and its table is its own. False, with the
// dict untouched, when the layout is not confirmed or the table is not a
// combined str-keyed one whose entry `index` holds `key`; the caller then
// stores through the API.
//
// The garbage collector's tracking needs nothing here: CPython 3.14 tracks
// every dict from its creation, copies included, and the self-test compares
// the tracking of a copy filled this way with one filled through the API.
//
// Out of line: inlined, it made the dict fill of every record larger, and
// documents whose dicts never follow a template lost 2 % to the extra code.
[[nodiscard, gnu::noinline]] inline bool
replace_entry_value(PyObject *dict, std::uint32_t index, PyObject *key, PyObject *value) noexcept {
  return dict_layout_ok.load(std::memory_order_relaxed) != 0 &&
         detail::store_entry_value(dict, index, key, value);
}

// Runs the probes. Returns 1 (layout confirmed), 0 (not confirmed) or -1 with a
// Python exception set when a probe cannot be built.
[[nodiscard]] int dict_layout_selftest() noexcept;

} // namespace vornide::module
