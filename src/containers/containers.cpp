#include "containers/containers.h"

#include "containers/indent.h"
#include "dumps/dispatch-inl.h"
#include "dumps/encode_error.h"
#include "module/dict_layout.h"
#include "module/py_ref.h"
#include "swar/words.h"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

namespace vornide::containers {

using dumps::EncodeContext;
using dumps::OPT_INDENT_2;

namespace {

// What comes before an element or member: a comma unless it is the first,
// then, when indenting, a line feed and two spaces per open container.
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
  return put_line_break(ctx->out, comma, ctx->depth);
}

// Lowers the depth and writes the closing bracket of a non-empty container,
// on its own line when indenting.
[[nodiscard]] inline bool close_container(EncodeContext *ctx, char bracket) noexcept {
  ctx->depth -= 1;
  if (ctx->has(OPT_INDENT_2)) {
    // The line break reserves for the bracket too.
    if (!put_line_break(ctx->out, false, ctx->depth)) {
      return false;
    }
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
  if (!strings::write_string_bytes(ctx->out, key, len)) {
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
  std::uint64_t prefix; // first 8 key bytes, big-endian, zero-padded: orders most pairs
  const char *bytes;
  std::size_t len;
  PyObject *value;
  std::size_t index; // position in insertion order
};

inline std::uint64_t key_prefix(const char *bytes, std::size_t len) noexcept {
  std::uint64_t word = len >= 8 ? swar::load_u64(bytes) : swar::tail_word(bytes, len, len);
  return __builtin_bswap64(word); // byte order == numeric order
}

// Byte order of the UTF-8 forms (equal to code point order); a prefix sorts
// first. Zero padding can make prefixes tie for different keys, so a tie
// always falls back to the full comparison.
inline bool key_less(const KeyEntry &a, const KeyEntry &b) noexcept {
  if (a.prefix != b.prefix) {
    return a.prefix < b.prefix;
  }
  int c = std::memcmp(a.bytes, b.bytes, std::min(a.len, b.len));
  return c != 0 ? c < 0 : a.len < b.len;
}

void sort_entries(KeyEntry *entries, std::size_t count) noexcept {
  if (count <= 24) {
    // Insertion sort: the fastest for the small dicts that make up most
    // documents.
    for (std::size_t i = 1; i < count; ++i) {
      KeyEntry item = entries[i];
      std::size_t j = i;
      while (j > 0 && key_less(item, entries[j - 1])) {
        entries[j] = entries[j - 1];
        --j;
      }
      entries[j] = item;
    }
    return;
  }
  // The keys of a dict are distinct strings with distinct UTF-8 forms, so
  // no two entries compare equal and stability buys nothing; std::sort,
  // unlike std::stable_sort, needs no buffer from the heap.
  std::sort(entries, entries + count, key_less);
}

// The members of one dict in sorted key order. Every key is converted before
// any value is written. With HOLD (user code may run), the object holds a
// strong reference to every key and value until the whole dict is written;
// without it nothing can change the dict and borrowed references suffice.
template <bool HOLD> class SortedMembers {
public:
  SortedMembers() noexcept = default;
  SortedMembers(const SortedMembers &) = delete;
  SortedMembers &operator=(const SortedMembers &) = delete;
  ~SortedMembers() {
    if (entries_ != inline_entries_) {
      std::free(entries_);
    }
  }

  // With `remember`, the keys are also added to that shape, then the order.
  [[nodiscard]] bool collect(PyObject *dict, SortedShape *remember) noexcept {
    std::size_t size = static_cast<std::size_t>(PyDict_GET_SIZE(dict));
    if (size > INLINE_CAPACITY) {
      entries_ = static_cast<KeyEntry *>(std::malloc(size * sizeof(KeyEntry)));
      if (entries_ == nullptr) {
        entries_ = inline_entries_;
        PyErr_NoMemory();
        return false;
      }
    }
    if constexpr (HOLD) {
      if (!held_.reserve(2 * size)) {
        return false;
      }
    }
    // Nothing runs Python code during this loop, so the size cannot change.
    module::DictMembers members(dict);
    PyObject *key;
    PyObject *value;
    while (count_ < size && members.next(&key, &value)) {
      if constexpr (HOLD) {
        held_.push_new_ref(key);
        held_.push_new_ref(value);
      }
      if (remember != nullptr) {
        remember->add_key(key);
      }
      KeyEntry &e = entries_[count_];
      e.value = value;
      e.index = count_;
      ++count_;
      const char *bytes;
      Py_ssize_t len;
      if (!key_utf8(key, &bytes, &len)) {
        return false;
      }
      e.bytes = bytes;
      e.len = static_cast<std::size_t>(len);
      e.prefix = key_prefix(bytes, e.len);
    }
    sort_entries(entries_, count_);
    if (remember != nullptr) {
      for (std::size_t i = 0; i < count_; ++i) {
        const KeyEntry &e = entries_[i];
        remember->sorted[i] = {e.bytes, e.len, e.index};
      }
      remember->size = count_;
    }
    return true;
  }

  const KeyEntry *begin() const noexcept { return entries_; }
  const KeyEntry *end() const noexcept { return entries_ + count_; }

private:
  static constexpr std::size_t INLINE_CAPACITY = 32;
  struct NoReferences {};
  std::size_t count_ = 0;
  KeyEntry *entries_ = inline_entries_;
  KeyEntry inline_entries_[INLINE_CAPACITY];
  // A key and its value per member.
  [[no_unique_address]] std::conditional_t<HOLD, RefArray<2 * INLINE_CAPACITY>, NoReferences> held_;
};

// The values of a dict written from a remembered shape, in insertion order:
// held (HOLD) or borrowed. One array either way, to keep the frame of this
// recursive writer small.
template <bool HOLD> class ShapeValues {
public:
  void add(PyObject *value) noexcept {
    if constexpr (HOLD) {
      store_.push_new_ref(value);
    } else {
      store_[count_++] = value;
    }
  }
  PyObject *get(std::size_t i) const noexcept {
    if constexpr (HOLD) {
      return store_.get(i);
    } else {
      return store_[i];
    }
  }

private:
  struct Borrowed {};
  std::conditional_t<HOLD, RefArray<SHAPE_MAX_KEYS>, PyObject *[SHAPE_MAX_KEYS]> store_;
  [[no_unique_address]] std::conditional_t<HOLD, Borrowed, std::size_t> count_{};
};

enum class ShapeWrite { other_shape, written, failed };

// Writes the members in the order the shape remembers, if the dict has
// exactly the shape's keys in the shape's insertion order; other_shape, with
// nothing written and no error set, otherwise. With HOLD, every value is held
// until the dict is written, as SortedMembers holds them.
template <bool HOLD>
[[nodiscard]] ShapeWrite write_as_shape(EncodeContext *ctx, PyObject *dict,
                                        const SortedShape &shape) noexcept {
  const std::size_t size = shape.size;
  ShapeValues<HOLD> values;
  module::DictMembers members(dict);
  PyObject *key;
  PyObject *value;
  std::size_t count = 0;
  while (count < size && members.next(&key, &value)) {
    if (key != shape.keys[count].get()) {
      return ShapeWrite::other_shape;
    }
    values.add(value);
    ++count;
  }
  if (count != size) {
    return ShapeWrite::other_shape;
  }
  // Nested dicts sit at greater depths and use other slots, so the shape
  // cannot change while its members are written.
  for (std::size_t i = 0; i < size; ++i) {
    const SortedShape::Member &m = shape.sorted[i];
    if (!write_key(ctx, m.bytes, m.len, i == 0) ||
        !dumps::dispatch_inline(ctx, values.get(m.index))) {
      return ShapeWrite::failed;
    }
  }
  return ShapeWrite::written;
}

template <bool HOLD>
[[nodiscard]] bool write_members_sorted(EncodeContext *ctx, PyObject *dict) noexcept {
  const auto size = static_cast<std::size_t>(PyDict_GET_SIZE(dict));
  SortedShape *shape = ctx->sorted_shapes.slot(ctx->depth, size);
  if (shape != nullptr) {
    if (shape->size == size) {
      const ShapeWrite done = write_as_shape<HOLD>(ctx, dict, *shape);
      if (done != ShapeWrite::other_shape) {
        return done == ShapeWrite::written;
      }
    }
    shape->forget();
  }
  SortedMembers<HOLD> members;
  if (!members.collect(dict, shape)) {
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

[[nodiscard]] bool write_dict_sorted(EncodeContext *ctx, PyObject *dict) noexcept {
  if (ctx->may_run_user_code) {
    return write_members_sorted<true>(ctx, dict);
  }
  return write_members_sorted<false>(ctx, dict);
}

} // namespace

namespace {

// A list may change while it is written (user code run by an element can
// shrink, grow or clear it), so its size and item array are read afresh for
// every element and non-core elements are held. A tuple cannot change and
// keeps its elements alive by itself.
struct ListItems {
  static Py_ssize_t size(PyObject *o) noexcept { return PyList_GET_SIZE(o); }
  static PyObject *item(PyObject *o, Py_ssize_t i) noexcept { return PyList_GET_ITEM(o, i); }
  static PyObject *const *items(PyObject *o) noexcept {
    return reinterpret_cast<PyListObject *>(o)->ob_item;
  }
  static bool write(EncodeContext *ctx, PyObject *item) noexcept {
    return dispatch_element(ctx, item);
  }
};

struct TupleItems {
  static Py_ssize_t size(PyObject *o) noexcept { return PyTuple_GET_SIZE(o); }
  static PyObject *item(PyObject *o, Py_ssize_t i) noexcept { return PyTuple_GET_ITEM(o, i); }
  static PyObject *const *items(PyObject *o) noexcept {
    return reinterpret_cast<PyTupleObject *>(o)->ob_item;
  }
  static bool write(EncodeContext *ctx, PyObject *item) noexcept {
    return dumps::dispatch_inline(ctx, item);
  }
};

// The most elements a nested list may have to be taken by
// write_short_float_list: coordinate pairs and triples, quaternions.
constexpr Py_ssize_t SHORT_FLOAT_LIST_MAX = 4;

enum class ShortList : std::uint8_t { written, written_two, not_taken, failed };

// An element of an array that is a list of one to SHORT_FLOAT_LIST_MAX
// floats, written whole in compact mode: "[x,y]". Geometry is made of little
// else, and each such list would otherwise pay the element dispatch, the
// container's depth bookkeeping and a reservation for every bracket and
// comma. Writes nothing for any other
// list, nor for one that would pass the depth limit (the general path then
// raises the error). Floats run no user code, so the list cannot change
// while it is written. Out of line, so that the float loop of the caller
// keeps its registers.
[[nodiscard, gnu::noinline]] ShortList write_short_float_list(EncodeContext *ctx, PyObject *list,
                                                              PyObject *next) noexcept {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (n == 0 || n > SHORT_FLOAT_LIST_MAX || ctx->depth >= dumps::MAX_DEPTH) {
    return ShortList::not_taken;
  }
  PyObject *const *items = reinterpret_cast<PyListObject *>(list)->ob_item;
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (Py_TYPE(items[k]) != &PyFloat_Type) {
      return ShortList::not_taken;
    }
  }
  // Two coordinate pairs in a row, "[a,b],[c,d]": their four floats are
  // converted side by side, as in a run of floats.
  if (n == 2 && next != nullptr && Py_TYPE(next) == &PyList_Type && PyList_GET_SIZE(next) == 2) {
    PyObject *const *more = reinterpret_cast<PyListObject *>(next)->ob_item;
    if (Py_TYPE(more[0]) == &PyFloat_Type && Py_TYPE(more[1]) == &PyFloat_Type) {
      // Brackets and commas: "[", ",", "],[", ",", "]".
      if (!ctx->out.reserve(7 + 4 * numbers::FLOAT_TEXT_MAX)) {
        return ShortList::failed;
      }
      ctx->out.put_unchecked('[');
      numbers::write_float_pairs_unchecked(ctx->out, items, more);
      ctx->out.put_unchecked(']');
      return ShortList::written_two;
    }
  }
  // The brackets, and each float with the comma before it.
  if (!ctx->out.reserve(2 + static_cast<std::size_t>(n) * (1 + numbers::FLOAT_TEXT_MAX))) {
    return ShortList::failed;
  }
  ctx->out.put_unchecked('[');
  Py_ssize_t k = 0;
  for (; k + 1 < n; k += 2) {
    if (k > 0) {
      ctx->out.put_unchecked(',');
    }
    numbers::write_float_pair_unchecked(ctx->out, PyFloat_AS_DOUBLE(items[k]),
                                        PyFloat_AS_DOUBLE(items[k + 1]));
  }
  if (k < n) {
    if (k > 0) {
      ctx->out.put_unchecked(',');
    }
    numbers::write_float_unchecked(ctx->out, PyFloat_AS_DOUBLE(items[k]));
  }
  ctx->out.put_unchecked(']');
  return ShortList::written;
}

// Writes the floats at the front of items[0 .. n) in compact mode, each after
// a comma unless it opens the array (`first`), and returns how many there
// were (at least one: items[0] is a float), or -1 with an exception set.
// Four at a time where four floats follow each other: their conversions do
// not depend on one another, and converting them side by side lets the
// processor overlap their multiply chains, which one after another it can
// only partly do. Out of line, so that arrays of other values keep a small
// loop. Floats run no user code, so the array cannot change meanwhile.
[[nodiscard, gnu::noinline]] Py_ssize_t write_float_run(EncodeContext *ctx, PyObject *const *items,
                                                        Py_ssize_t n, bool first) noexcept {
  // A separator and a float, four times.
  constexpr std::size_t QUAD_ROOM = 4 * (1 + numbers::FLOAT_TEXT_MAX);
  Py_ssize_t k = 0;
  while (k + 4 <= n && Py_TYPE(items[k + 1]) == &PyFloat_Type &&
         Py_TYPE(items[k + 2]) == &PyFloat_Type && Py_TYPE(items[k + 3]) == &PyFloat_Type) {
    if (!ctx->out.reserve(QUAD_ROOM)) {
      return -1;
    }
    if (k > 0 || !first) {
      ctx->out.put_unchecked(',');
    }
    numbers::write_float_quad_unchecked(ctx->out, items + k);
    k += 4;
    if (k == n || Py_TYPE(items[k]) != &PyFloat_Type) {
      return k;
    }
  }
  // Fewer than four floats in a row: one by one.
  do {
    if (!ctx->out.reserve(1 + numbers::FLOAT_TEXT_MAX)) {
      return -1;
    }
    if (k > 0 || !first) {
      ctx->out.put_unchecked(',');
    }
    numbers::write_float_unchecked(ctx->out, PyFloat_AS_DOUBLE(items[k]));
    ++k;
  } while (k < n && Py_TYPE(items[k]) == &PyFloat_Type);
  return k;
}

template <typename Items>
[[nodiscard]] bool write_array(EncodeContext *ctx, PyObject *seq) noexcept {
  Py_ssize_t size = Items::size(seq);
  if (!dumps::enter_container(ctx)) {
    return false;
  }
  if (size == 0) {
    return write_empty(ctx, "[]");
  }
  if (!open_container(ctx, '[')) {
    return false;
  }
  const bool compact = !ctx->has(OPT_INDENT_2);
  bool datetime_runs = compact;
  for (Py_ssize_t i = 0; i < Items::size(seq); ++i) {
    PyObject *item = Items::item(seq, i);
    // Arrays of floats (coordinates, measurements) are common and each float
    // is short: one reservation covers the separator and the number.
    if (Py_TYPE(item) == &PyFloat_Type) {
      if (compact) {
        const Py_ssize_t done =
            write_float_run(ctx, Items::items(seq) + i, Items::size(seq) - i, i == 0);
        if (done < 0) {
          return false;
        }
        i += done - 1;
        continue;
      } else {
        if (!ctx->out.reserve(line_break_room(ctx->depth) + numbers::FLOAT_TEXT_MAX)) {
          return false;
        }
        put_line_break_unchecked(ctx->out, i > 0, ctx->depth);
      }
      numbers::write_float_unchecked(ctx->out, PyFloat_AS_DOUBLE(item));
      continue;
    }
    // Ints in compact arrays (indices, ids, counts) likewise, when they are
    // below 2^30 in magnitude.
    if (compact && Py_TYPE(item) == &PyLong_Type && numbers::is_compact_int(item)) {
      if (!ctx->out.reserve(1 + numbers::COMPACT_INT_TEXT_MAX)) {
        return false;
      }
      if (i > 0) {
        ctx->out.put_unchecked(',');
      }
      numbers::write_compact_int_unchecked(ctx->out, item);
      continue;
    }
    if (!put_separator(ctx, i > 0)) {
      return false;
    }
    // Lists of datetimes (time series, log stamps) go straight to the date
    // writer, past the tests for the core types, which measured about a
    // sixth of a naive datetime's time; in compact mode a run of naive or
    // UTC ones is written in one loop. The writer holds the value itself
    // while a tzinfo's utcoffset runs.
    if (dumps::is_direct_datetime(ctx, Py_TYPE(item))) {
      if (datetime_runs) {
        const Py_ssize_t done =
            datetime::write_datetime_run(ctx, Items::items(seq) + i, Items::size(seq) - i);
        if (done < 0) {
          return false;
        }
        if (done > 0) {
          i += done - 1;
          continue;
        }
        // Aware values of another zone (each needs its utcoffset): not
        // tried again in this array.
        datetime_runs = false;
      }
      if (!datetime::write_datetime(ctx, item)) {
        return false;
      }
      continue;
    }
    if (compact && Py_TYPE(item) == &PyList_Type) {
      const ShortList done = write_short_float_list(
          ctx, item, i + 1 < Items::size(seq) ? Items::item(seq, i + 1) : nullptr);
      if (done == ShortList::written) {
        continue;
      }
      if (done == ShortList::written_two) {
        ++i;
        continue;
      }
      if (done == ShortList::failed) {
        return false;
      }
    }
    if (!Items::write(ctx, item)) {
      return false;
    }
  }
  return close_container(ctx, ']');
}

} // namespace

bool write_list(EncodeContext *ctx, PyObject *list) noexcept {
  return write_array<ListItems>(ctx, list);
}

bool write_tuple(EncodeContext *ctx, PyObject *tuple) noexcept {
  return write_array<TupleItems>(ctx, tuple);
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
  module::DictMembers members(dict);
  PyObject *key;
  PyObject *value;
  bool first = true;
  while (members.next(&key, &value)) {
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
