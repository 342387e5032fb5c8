#include "module/dict_layout.h"

#include <initializer_list>

#include "module/py_ref.h"

namespace vornide::module {

std::atomic<std::uint8_t> dict_layout_ok{0};

namespace {

// Two runs of members, pair by pair: the same keys and values (by
// identity) in the same order, as many of each, and with `same_positions`
// the same iteration position after each. Each `next(&key, &value, &pos)`
// returns false at the end.
template <class NextA, class NextB>
[[nodiscard]] bool same_members(NextA next_a, NextB next_b, bool same_positions) noexcept {
  for (;;) {
    PyObject *key_a;
    PyObject *value_a;
    Py_ssize_t pos_a;
    PyObject *key_b;
    PyObject *value_b;
    Py_ssize_t pos_b;
    const bool more_a = next_a(&key_a, &value_a, &pos_a);
    const bool more_b = next_b(&key_b, &value_b, &pos_b);
    if (more_a != more_b) {
      return false;
    }
    if (!more_a) {
      return true;
    }
    if (key_a != key_b || value_a != value_b || (same_positions && pos_a != pos_b)) {
      return false;
    }
  }
}

// A PyDict_Next cursor over `dict` in same_members' form.
struct ApiCursor {
  PyObject *dict;
  Py_ssize_t pos = 0;
  bool operator()(PyObject **key, PyObject **value, Py_ssize_t *at) noexcept {
    const bool more = PyDict_Next(dict, &pos, key, value) != 0;
    *at = pos;
    return more;
  }
};

// The members of `dict` as PyDict_Next and as the direct walk see them, pair
// by pair. False when they differ or the table is not one the walk takes.
bool walk_agrees(PyObject *dict) noexcept {
  if (!detail::walkable(dict)) {
    return false;
  }
  Py_ssize_t walk_pos = 0;
  Py_ssize_t members = 0;
  const bool agree = same_members(
      ApiCursor{dict},
      [&](PyObject **key, PyObject **value, Py_ssize_t *at) noexcept {
        const bool more = detail::walk_entries(dict, &walk_pos, key, value);
        members += more ? 1 : 0;
        *at = walk_pos;
        return more;
      },
      true);
  return agree && members == PyDict_GET_SIZE(dict);
}

// Fills `dict` with `count` members whose keys are str (text) or int, then
// deletes every third one, so that the probes hold resized tables and
// deleted entries as well as fresh ones.
bool fill_probe(PyObject *dict, int count, bool str_keys, bool delete_some) noexcept {
  for (int i = 0; i < count; ++i) {
    Ref key = Ref::steal(str_keys ? PyUnicode_FromFormat("key-%d", i) : PyLong_FromLong(i * 7));
    Ref value = Ref::steal(PyLong_FromLong(i));
    if (!key || !value || PyDict_SetItem(dict, key.get(), value.get()) < 0) {
      return false;
    }
  }
  for (int i = 0; delete_some && i < count; i += 3) {
    Ref key = Ref::steal(str_keys ? PyUnicode_FromFormat("key-%d", i) : PyLong_FromLong(i * 7));
    if (!key || PyDict_DelItem(dict, key.get()) < 0) {
      return false;
    }
  }
  return true;
}

// A copy of `templ` (str keys, every value None) given its values by
// detail::store_entry_value, against another copy given the same values by
// PyDict_SetItem: the same members in the same order, by identity, and the
// same garbage-collector tracking (with lists among the values, a release
// that left such copies untracked would track only the API's). 1: they
// agree; 0: they differ or a store was refused; -1 with an exception set.
int stores_agree(PyObject *templ) noexcept {
  Ref direct = Ref::steal(PyDict_Copy(templ));
  Ref api = Ref::steal(PyDict_Copy(templ));
  if (!direct || !api) {
    return -1;
  }
  Py_ssize_t pos = 0;
  PyObject *key;
  PyObject *placeholder;
  for (std::uint32_t i = 0; PyDict_Next(templ, &pos, &key, &placeholder); ++i) {
    Ref value = Ref::steal(i % 3 == 1 ? PyList_New(0) : PyLong_FromLong(i));
    if (!value || PyDict_SetItem(api.get(), key, value.get()) < 0) {
      return -1;
    }
    if (!detail::store_entry_value(direct.get(), i, key, value.get())) {
      return 0;
    }
  }
  if (!same_members(ApiCursor{direct.get()}, ApiCursor{api.get()}, false)) {
    return 0;
  }
  return PyDict_GET_SIZE(direct.get()) == PyDict_GET_SIZE(api.get()) &&
                 PyObject_GC_IsTracked(direct.get()) == PyObject_GC_IsTracked(api.get())
             ? 1
             : 0;
}

} // namespace

int dict_layout_selftest() noexcept {
#if defined(Py_GIL_DISABLED) || PY_VERSION_HEX < 0x030E0000 || PY_VERSION_HEX >= 0x030F0000
  // Another table header (the free-threaded build adds a lock) or another
  // release: PyDict_Next only.
  return 0;
#else
  struct Probe {
    int count;
    bool str_keys;
    bool delete_some;
  };
  constexpr Probe probes[] = {{0, true, false},   {3, true, false},  {3, false, false},
                              {100, true, false}, {100, true, true}, {100, false, true}};
  bool all_pass = true;
  for (const Probe &probe : probes) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !fill_probe(dict.get(), probe.count, probe.str_keys, probe.delete_some)) {
      return -1;
    }
    all_pass = all_pass && walk_agrees(dict.get());
    // A key of another type turns a str-keyed table general.
    Ref mixed = Ref::steal(PyDict_Copy(dict.get()));
    Ref extra = Ref::steal(PyLong_FromLong(-1));
    if (!mixed || !extra || PyDict_SetItem(mixed.get(), extra.get(), Py_None) < 0) {
      return -1;
    }
    all_pass = all_pass && walk_agrees(mixed.get());
  }
  // Templates as the decoder makes them: str keys, None values, filled
  // member by member; one small, one past the first resizes.
  for (int count : {6, 40}) {
    Ref templ = Ref::steal(PyDict_New());
    if (!templ) {
      return -1;
    }
    for (int i = 0; i < count; ++i) {
      Ref key = Ref::steal(PyUnicode_FromFormat("field-%d", i));
      if (!key || PyDict_SetItem(templ.get(), key.get(), Py_None) < 0) {
        return -1;
      }
    }
    const int agree = stores_agree(templ.get());
    if (agree < 0) {
      return -1;
    }
    all_pass = all_pass && agree == 1;
  }
  return all_pass ? 1 : 0;
#endif
}

} // namespace vornide::module
