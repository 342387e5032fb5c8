#include "containers/containers.h"

#include "dumps/dispatch-inl.h"
#include "dumps/encode_error.h"
#include "module/py_ref.h"

#include <algorithm>
#include <cstdlib>

namespace vornide::containers {

using dumps::EncodeContext;
using dumps::OPT_INDENT_2;

namespace {

// Line feed and two spaces per open container, after `extra` bytes the caller
// writes first (a comma). Reserves for both.
[[nodiscard]] inline bool put_separator(EncodeContext *ctx, bool comma) noexcept {
  if (!ctx->has(OPT_INDENT_2)) {
    if (comma) {
      if (!ctx->out.reserve(1)) {
        return false;
      }
      ctx->out.put_unchecked(',');
    }
    return true;
  }
  std::size_t spaces = 2 * static_cast<std::size_t>(ctx->depth);
  if (!ctx->out.reserve(2 + spaces)) {
    return false;
  }
  if (comma) {
    ctx->out.put_unchecked(',');
  }
  ctx->out.put_unchecked('\n');
  std::memset(ctx->out.cursor(), ' ', spaces);
  ctx->out.advance(spaces);
  return true;
}

// Lowers the depth and writes the closing bracket of a non-empty container,
// on its own line when indenting.
[[nodiscard]] inline bool close_container(EncodeContext *ctx, char bracket) noexcept {
  ctx->depth -= 1;
  if (ctx->has(OPT_INDENT_2)) {
    std::size_t spaces = 2 * static_cast<std::size_t>(ctx->depth);
    if (!ctx->out.reserve(2 + spaces)) {
      return false;
    }
    ctx->out.put_unchecked('\n');
    std::memset(ctx->out.cursor(), ' ', spaces);
    ctx->out.advance(spaces);
  } else if (!ctx->out.reserve(1)) {
    return false;
  }
  ctx->out.put_unchecked(bracket);
  return true;
}

[[nodiscard]] inline bool write_empty(EncodeContext *ctx, const char (&text)[3]) noexcept {
  ctx->depth -= 1;
  if (!ctx->out.reserve(2)) {
    return false;
  }
  ctx->out.put_literal_unchecked(text);
  return true;
}

[[nodiscard]] inline bool open_container(EncodeContext *ctx, char bracket) noexcept {
  if (!ctx->out.reserve(1)) {
    return false;
  }
  ctx->out.put_unchecked(bracket);
  return true;
}

// Element dispatch under the reference rule: while user code may run, a
// non-core element is kept alive by its own reference for as long as it is
// being written, whatever that code does to its container.
[[nodiscard]] inline bool dispatch_element(EncodeContext *ctx, PyObject *item) noexcept {
  if (ctx->may_run_user_code && !dumps::is_core_value(item)) {
    Ref hold = Ref::borrow(item);
    return dumps::dispatch_inline(ctx, hold.get());
  }
  return dumps::dispatch_inline(ctx, item);
}

[[nodiscard]] inline bool write_key(EncodeContext *ctx, const char *key, std::size_t len,
                                    bool first) noexcept {
  if (!put_separator(ctx, !first)) {
    return false;
  }
  if (!strings::write_escaped(ctx->out, key, len)) {
    return false;
  }
  if (ctx->has(OPT_INDENT_2)) {
    if (!ctx->out.reserve(2)) {
      return false;
    }
    ctx->out.put_literal_unchecked(": ");
  } else {
    if (!ctx->out.reserve(1)) {
      return false;
    }
    ctx->out.put_unchecked(':');
  }
  return true;
}

struct KeyEntry {
  const char *bytes;
  std::size_t len;
  PyObject *value;
};

struct Pair {
  PyObject *key;
  PyObject *value;
};

// Owns the strong references of the sorted-keys path and both vectors.
class SortedMembers {
public:
  SortedMembers() noexcept = default;
  SortedMembers(const SortedMembers &) = delete;
  SortedMembers &operator=(const SortedMembers &) = delete;
  ~SortedMembers() {
    for (std::size_t i = 0; i < count_; ++i) {
      Ref::steal(pairs_[i].key).reset();
      Ref::steal(pairs_[i].value).reset();
    }
    std::free(pairs_);
    std::free(entries_);
  }

  [[nodiscard]] bool collect(PyObject *dict) noexcept {
    std::size_t cap = static_cast<std::size_t>(PyDict_GET_SIZE(dict));
    if (!reserve(cap)) {
      return false;
    }
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (count_ == cap_ && !reserve(cap_ * 2 + 4)) {
        return false;
      }
      pairs_[count_].key = Ref::borrow(key).release();
      pairs_[count_].value = Ref::borrow(value).release();
      ++count_;
    }
    return true;
  }

  // Converts every key before any value is written, then sorts by UTF-8 bytes.
  [[nodiscard]] bool sort_keys() noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
      const char *bytes;
      Py_ssize_t len;
      if (!key_utf8(pairs_[i].key, &bytes, &len)) {
        return false;
      }
      entries_[i] = KeyEntry{bytes, static_cast<std::size_t>(len), pairs_[i].value};
    }
    if (count_ >= 2) {
      std::stable_sort(entries_, entries_ + count_, [](const KeyEntry &a, const KeyEntry &b) {
        int c = std::memcmp(a.bytes, b.bytes, std::min(a.len, b.len));
        return c != 0 ? c < 0 : a.len < b.len;
      });
    }
    return true;
  }

  const KeyEntry *begin() const noexcept { return entries_; }
  const KeyEntry *end() const noexcept { return entries_ + count_; }

private:
  [[nodiscard]] bool reserve(std::size_t cap) noexcept {
    if (cap == 0) {
      cap = 1;
    }
    auto *pairs = static_cast<Pair *>(std::realloc(pairs_, cap * sizeof(Pair)));
    if (pairs == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    pairs_ = pairs;
    auto *entries = static_cast<KeyEntry *>(std::realloc(entries_, cap * sizeof(KeyEntry)));
    if (entries == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    entries_ = entries;
    cap_ = cap;
    return true;
  }

  Pair *pairs_ = nullptr;
  KeyEntry *entries_ = nullptr;
  std::size_t count_ = 0;
  std::size_t cap_ = 0;
};

[[nodiscard]] bool write_dict_sorted(EncodeContext *ctx, PyObject *dict) noexcept {
  SortedMembers members;
  if (!members.collect(dict) || !members.sort_keys()) {
    return false;
  }
  bool first = true;
  for (const KeyEntry &entry : members) {
    if (!write_key(ctx, entry.bytes, entry.len, first) ||
        !dumps::dispatch_inline(ctx, entry.value)) {
      return false;
    }
    first = false;
  }
  return true;
}

} // namespace

bool key_utf8(PyObject *key, const char **data, Py_ssize_t *len) noexcept {
  if (!PyUnicode_Check(key)) [[unlikely]] {
    dumps::raise_type_error("Dict key must be str");
    return false;
  }
  return strings::utf8_view(key, data, len);
}

bool write_list(EncodeContext *ctx, PyObject *list) noexcept {
  Py_ssize_t size = PyList_GET_SIZE(list);
  if (!dumps::enter_container(ctx)) {
    return false;
  }
  if (size == 0) {
    return write_empty(ctx, "[]");
  }
  if (!open_container(ctx, '[')) {
    return false;
  }
  // The size and the item array are read afresh for every element: user code
  // run by an element may shrink, grow or clear the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    if (!put_separator(ctx, i > 0) || !dispatch_element(ctx, PyList_GET_ITEM(list, i))) {
      return false;
    }
  }
  return close_container(ctx, ']');
}

bool write_tuple(EncodeContext *ctx, PyObject *tuple) noexcept {
  Py_ssize_t size = PyTuple_GET_SIZE(tuple);
  if (!dumps::enter_container(ctx)) {
    return false;
  }
  if (size == 0) {
    return write_empty(ctx, "[]");
  }
  if (!open_container(ctx, '[')) {
    return false;
  }
  // A tuple cannot change and keeps its elements alive by itself.
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (!put_separator(ctx, i > 0) || !dumps::dispatch_inline(ctx, PyTuple_GET_ITEM(tuple, i))) {
      return false;
    }
  }
  return close_container(ctx, ']');
}

bool write_dict(EncodeContext *ctx, PyObject *dict) noexcept {
  if (!dumps::enter_container(ctx)) {
    return false;
  }
  if (PyDict_GET_SIZE(dict) == 0) {
    return write_empty(ctx, "{}");
  }
  if (!open_container(ctx, '{')) {
    return false;
  }
  if (ctx->has(dumps::OPT_SORT_KEYS)) {
    if (!write_dict_sorted(ctx, dict)) {
      return false;
    }
    return close_container(ctx, '}');
  }
  Py_ssize_t pos = 0;
  PyObject *key;
  PyObject *value;
  bool first = true;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    const char *bytes;
    Py_ssize_t len;
    if (!key_utf8(key, &bytes, &len) ||
        !write_key(ctx, bytes, static_cast<std::size_t>(len), first)) {
      return false;
    }
    first = false;
    if (ctx->may_run_user_code && !dumps::is_core_value(value)) {
      // The key too: user code may drop the member while its value is written.
      Ref hold_key = Ref::borrow(key);
      Ref hold_value = Ref::borrow(value);
      if (!dumps::dispatch_inline(ctx, hold_value.get())) {
        return false;
      }
    } else if (!dumps::dispatch_inline(ctx, value)) {
      return false;
    }
  }
  return close_container(ctx, '}');
}

} // namespace vornide::containers
