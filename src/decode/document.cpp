// The document builder: parse the whole document first, then walk the tape
// once with an explicit stack of open containers (no recursion).

#include "decode/document.h"

#include "decode/decode_error.h"
#include "decode/make_str.h"
#include "decode/parser.h"
#include "module/dict_layout.h"
#include "module/module_state.h"
#include "module/py_ref.h"
#include "module/thread_scratch.h"

#include <cstdlib>
#include <new>
#include <utility>

namespace vornide::decode {

namespace {

constexpr std::uint32_t MAX_DEPTH = 1024;

struct DictShape;

// One open container. The frame owns the container and, between a key and
// its value, the key; destroying a frame releases both (the key first). A
// dict that follows a recorded shape (see DictShapes) may not exist yet: it
// is made when its first member is added.
struct BuildFrame {
  Ref container;
  Ref pending_key; // empty while the next record is a key
  std::uint32_t filled;
  std::uint32_t expected;
  bool is_list;
  const DictShape *shape; // the dict is a copy of this shape's template
};

// Heap stack of open containers; releases every partial result it still
// holds when destroyed, bottom frame first.
class BuildStack {
public:
  BuildStack() noexcept = default;
  BuildStack(const BuildStack &) = delete;
  BuildStack &operator=(const BuildStack &) = delete;
  ~BuildStack() {
    for (std::size_t i = 0; i < size_; ++i) {
      frames_[i].~BuildFrame();
    }
    std::free(frames_);
  }

  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] BuildFrame &top() noexcept { return frames_[size_ - 1]; }

  // Takes over `container`. False with MemoryError set (the container is
  // then released with the argument).
  [[nodiscard]] bool push(Ref container, std::uint32_t filled, std::uint32_t expected, bool is_list,
                          const DictShape *shape) noexcept {
    if (size_ == cap_ && !grow()) [[unlikely]] {
      return false;
    }
    new (&frames_[size_]) BuildFrame{std::move(container), Ref(), filled, expected, is_list, shape};
    ++size_;
    return true;
  }

  // Removes the top frame and hands its container to the caller. The frame
  // is complete, so its key was attached and both its references are empty
  // once the container is moved out: there is nothing for its destructor to
  // release, and the slot is simply reused by the next push.
  [[nodiscard]] Ref pop() noexcept { return std::move(frames_[--size_].container); }

private:
  // Twice the room (4 frames the first time). Frames are moved, not copied
  // bytewise: they hold owning references.
  [[nodiscard]] bool grow() noexcept {
    const std::size_t cap = cap_ == 0 ? 4 : cap_ * 2;
    auto *frames = static_cast<BuildFrame *>(std::malloc(cap * sizeof(BuildFrame)));
    if (frames == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    for (std::size_t i = 0; i < size_; ++i) {
      new (&frames[i]) BuildFrame(std::move(frames_[i]));
      frames_[i].~BuildFrame();
    }
    std::free(frames_);
    frames_ = frames;
    cap_ = cap;
    return true;
  }

  BuildFrame *frames_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// Records of one kind repeat the same keys in the same order (API
// responses, log lines, rows). Their dicts are copied from a template of
// that key order, each key mapped to None, and the values then replace the
// Nones: PyDict_Copy clones the template's table in one allocation, where a
// dict filled from empty is allocated three times on its way to a dozen
// members. The copy is the same dict a member-by-member fill makes (the
// template was made that way): a table of str keys at the size CPython
// grows it to, which is smaller and faster to look up than a table
// allocated up front for the member count, whose entries CPython makes
// general (any key type) and which holds a dozen members in 632 bytes
// instead of 464.
//
// A key order is recorded as a shape when a second complete dict of 6 to
// 64 distinct members with that (first key, member count) finds a free
// slot, and is found by that pair. The first such dict only leaves a
// sighting (the pair's hash and count) in the slot: a template costs an
// allocation and a dict's worth of inserts, which a key order seen once
// (nested objects of one-off keys) would never pay back. While a dict
// follows its shape, each key is checked against the shape's by length and
// bytes and the shape's own key object is used, without the key cache's
// hash and lookup. A dict whose key at some
// position differs from the shape's (an optional field, a repeated key) is
// rebuilt from empty with the members added so far and goes on without a
// shape. Smaller dicts fit the first table PyDict_New allocates; larger
// ones rarely repeat. Shapes live for one call, and a slot, once filled, is
// never replaced, so an open frame's shape stays valid.
constexpr std::uint32_t SHAPE_MIN_MEMBERS = 6;
constexpr std::uint32_t SHAPE_MAX_MEMBERS = 64;
constexpr std::size_t SHAPE_SLOTS = 64;

[[nodiscard]] inline bool may_have_shape(std::uint32_t members) noexcept {
  return members - SHAPE_MIN_MEMBERS <= SHAPE_MAX_MEMBERS - SHAPE_MIN_MEMBERS;
}

// Two keys (exact str) with the same text. Usually the same object.
[[nodiscard]] inline bool same_key(PyObject *a, PyObject *b) noexcept {
  return a == b || PyUnicode_Compare(a, b) == 0;
}

struct DictShape {
  PyObject *templ = nullptr; // owned; null: the slot is free
  PyObject **keys = nullptr; // owned array of `size` keys (the template holds them)
  std::uint32_t size = 0;
};

// A key order seen once: the hash of its first key and its member count.
struct ShapeSighting {
  Py_hash_t first_hash = 0;
  std::uint32_t size = 0; // 0: none
};

class DictShapes {
public:
  DictShapes() noexcept = default;
  DictShapes(const DictShapes &) = delete;
  DictShapes &operator=(const DictShapes &) = delete;
  ~DictShapes() {
    for (DictShape &shape : slots_) {
      Py_XDECREF(shape.templ);
      PyMem_Free(shape.keys);
    }
  }

  // A shape sits in the slot its (first key, member count) selects or in
  // the next one.
  [[nodiscard]] const DictShape *find(PyObject *first_key, std::uint32_t size) const noexcept {
    const std::size_t slot = slot_of(PyObject_Hash(first_key), size); // a str's cannot fail
    for (std::size_t probe = 0; probe < 2; ++probe) {
      const DictShape &shape = slots_[(slot + probe) & (SHAPE_SLOTS - 1)];
      if (shape.templ != nullptr && shape.size == size && same_key(shape.keys[0], first_key)) {
        return &shape;
      }
    }
    return nullptr;
  }

  // Records the key order of `dict`, complete with `size` members, when
  // its slot is free, no key was repeated and the order was sighted
  // before; else may note a sighting. False with MemoryError set.
  [[nodiscard]] bool record(PyObject *dict, std::uint32_t size) noexcept {
    if (static_cast<std::size_t>(PyDict_GET_SIZE(dict)) != size) {
      return true; // a repeated key: nothing to copy
    }
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    if (!PyDict_Next(dict, &pos, &key, &value)) {
      return true;
    }
    const Py_hash_t hash = PyObject_Hash(key); // a str's cannot fail
    const std::size_t slot = slot_of(hash, size);
    DictShape *free_slot = nullptr;
    for (std::size_t probe = 0; probe < 2 && free_slot == nullptr; ++probe) {
      DictShape &candidate = slots_[(slot + probe) & (SHAPE_SLOTS - 1)];
      if (candidate.templ == nullptr) {
        free_slot = &candidate;
      }
    }
    if (free_slot == nullptr) {
      return true;
    }
    // The first sighting of this pair is only noted. A hash shared by two
    // first keys of one count at most records a template too early.
    ShapeSighting &sighting = sightings_[slot];
    if (sighting.size != size || sighting.first_hash != hash) {
      sighting = ShapeSighting{hash, size};
      return true;
    }
    DictShape &shape = *free_slot;
    auto *keys = static_cast<PyObject **>(PyMem_Malloc(size * sizeof(PyObject *)));
    if (keys == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    Ref templ = Ref::steal(PyDict_New());
    pos = 0;
    for (std::uint32_t i = 0; templ && PyDict_Next(dict, &pos, &key, &value); ++i) {
      keys[i] = key;
      if (PyDict_SetItem(templ.get(), key, Py_None) < 0) {
        templ.reset();
      }
    }
    if (!templ) {
      PyMem_Free(keys);
      return false;
    }
    shape.templ = templ.release();
    shape.keys = keys;
    shape.size = size;
    return true;
  }

private:
  // By the first key's text (its hash), not its object: the key cache may
  // have made the same key anew (another key took its slot in between). A
  // str's hash is stored in it, and the cache has already computed it.
  [[nodiscard]] static std::size_t slot_of(Py_hash_t first_hash, std::uint32_t size) noexcept {
    const auto hash = static_cast<std::size_t>(first_hash);
    return (hash ^ (hash >> 11) ^ (size * 0x9E3779B9u)) & (SHAPE_SLOTS - 1);
  }

  DictShape slots_[SHAPE_SLOTS];
  ShapeSighting sightings_[SHAPE_SLOTS];
};

// The dict `dict` was copied from `shape` and its member `filled` has
// another key: a new dict from empty with the members 0 .. filled - 1,
// which then goes on without a shape. False with an exception set.
[[nodiscard, gnu::noinline]] bool leave_shape(Ref &dict, const DictShape *&shape,
                                              std::uint32_t filled) noexcept {
  Ref plain = Ref::steal(PyDict_New());
  for (std::uint32_t i = 0; plain && i < filled; ++i) {
    PyObject *const key = shape->keys[i];
    PyObject *const value = PyDict_GetItemWithError(dict.get(), key); // borrowed
    if (value == nullptr) {
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "vornide: dict lost a member");
      }
      return false;
    }
    if (PyDict_SetItem(plain.get(), key, value) < 0) {
      return false;
    }
  }
  if (!plain) {
    return false;
  }
  dict = std::move(plain);
  shape = nullptr;
  return true;
}

// Adds member number `filled` of `size` to a dict under construction:
// makes the dict at its first member when it may follow a shape (`dict`
// still empty), leaves the shape when the key differs from the shape's.
// False with an exception set.
[[nodiscard]] inline bool put_member(Ref &dict, const DictShape *&shape, std::uint32_t filled,
                                     std::uint32_t size, PyObject *key, PyObject *value,
                                     const DictShapes &shapes) noexcept {
  if (!dict) {
    shape = shapes.find(key, size);
    dict = Ref::steal(shape != nullptr ? PyDict_Copy(shape->templ) : PyDict_New());
    if (!dict) {
      return false;
    }
  } else if (shape != nullptr && !same_key(shape->keys[filled], key)) [[unlikely]] {
    if (!leave_shape(dict, shape, filled)) {
      return false;
    }
  }
  // A copy of the shape's template holds the shape's key objects in member
  // order: the value goes straight into its entry.
  if (shape != nullptr &&
      module::replace_entry_value(dict.get(), filled, shape->keys[filled], value)) {
    return true;
  }
  return PyDict_SetItem(dict.get(), key, value) == 0;
}

// A dict is complete: records its shape when it was made without one.
[[nodiscard]] inline bool dict_complete(PyObject *dict, const DictShape *shape, std::uint32_t size,
                                        DictShapes &shapes) noexcept {
  return shape != nullptr || !may_have_shape(size) || shapes.record(dict, size);
}

// The float of a Float64 record whose division the parser left to us. Out of
// line where a float comes alone: the division would grow every inlined
// copy of make_scalar for the few documents that have such floats outside
// arrays of them.
[[nodiscard, gnu::noinline]] PyObject *make_fraction_float(const Node &n) noexcept {
  return PyFloat_FromDouble(record_double(n));
}

// The object of a string, number or literal record: a new reference, or null
// with an exception set.
template <bool DirectLayout> [[nodiscard]] inline PyObject *make_scalar(const Node &n) noexcept {
  switch (n.kind) {
  case NodeKind::String:
    return make_str<DirectLayout>(n.str, n.len);
  case NodeKind::UInt64:
    return PyLong_FromUnsignedLongLong(n.u64);
  case NodeKind::Int64:
    return PyLong_FromLongLong(n.i64);
  case NodeKind::Float64:
    return n.flag == 0 ? PyFloat_FromDouble(n.f64) : make_fraction_float(n);
  case NodeKind::True:
    return Py_NewRef(Py_True);
  case NodeKind::False:
    return Py_NewRef(Py_False);
  case NodeKind::Null:
    return Py_NewRef(Py_None);
  default:
    PyErr_SetString(PyExc_SystemError, "vornide: bad tape record");
    return nullptr;
  }
}

[[nodiscard]] inline bool is_container(NodeKind kind) noexcept {
  return kind == NodeKind::Object || kind == NodeKind::Array;
}

// The most elements a nested list may have to be built by
// make_short_scalar_list: coordinate pairs and triples, quaternions.
constexpr std::uint32_t SHORT_SCALAR_LIST_MAX = 4;

// The list of the array record at `node` when it has one to
// SHORT_SCALAR_LIST_MAX elements and all of them are scalars; `node` then
// moves past them. Null with nothing consumed for any other record, and
// null with an exception set when building failed (`*failed`). Geometry is
// made of little else than such lists inside lists, and each would
// otherwise take a turn of the walk: a frame pushed and popped, and the
// attachment to its parent.
template <bool DirectLayout>
[[nodiscard]] inline PyObject *make_short_scalar_list(const Node *&node, const Node *end,
                                                      bool *failed) noexcept {
  const std::uint32_t n = node->len;
  if (node->kind != NodeKind::Array || n - 1 >= SHORT_SCALAR_LIST_MAX ||
      static_cast<std::size_t>(end - node) <= n) {
    return nullptr;
  }
  for (std::uint32_t k = 1; k <= n; ++k) {
    if (is_container(node[k].kind)) {
      return nullptr;
    }
  }
  Ref list = Ref::steal(PyList_New(n));
  if (!list) {
    *failed = true;
    return nullptr;
  }
  for (std::uint32_t k = 0; k < n; ++k) {
    PyObject *item = make_scalar<DirectLayout>(node[k + 1]);
    if (item == nullptr) {
      *failed = true;
      return nullptr; // the list releases the items set so far
    }
    PyList_SET_ITEM(list.get(), k, item);
  }
  node += n + 1;
  return list.release();
}

// Fills the slots of `list` from `filled` on while the records are scalars
// or short lists of scalars (make_short_scalar_list), and stops at any other
// container record, at the list's end or at the tape's. Rows of numbers are
// most of a numeric document: taking them here spares each element the
// walk's stack and key bookkeeping. False with an exception set; the slots
// filled so far belong to the list.
template <bool DirectLayout>
[[nodiscard]] inline bool fill_scalars(PyObject *list, const Node *&node, const Node *end,
                                       std::uint32_t &filled, std::uint32_t expected) noexcept {
  while (filled < expected && node != end) {
    // Runs of doubles (coordinates, samples, matrices) without the scalar
    // switch.
    while (node->kind == NodeKind::Float64) {
      PyObject *const number = PyFloat_FromDouble(record_double(*node));
      if (number == nullptr) {
        return false;
      }
      PyList_SET_ITEM(list, filled, number);
      ++node;
      if (++filled == expected || node == end) {
        return true;
      }
    }
    PyObject *item;
    if (!is_container(node->kind)) {
      item = make_scalar<DirectLayout>(*node);
      if (item == nullptr) {
        return false;
      }
      ++node;
    } else {
      bool failed = false;
      item = make_short_scalar_list<DirectLayout>(node, end, &failed);
      if (item == nullptr) {
        return !failed;
      }
    }
    PyList_SET_ITEM(list, filled, item);
    ++filled;
  }
  return true;
}

// The shape's key object for member number `filled` when the record holds
// its text (a length and byte comparison instead of the key cache's hash
// and lookup), borrowed from the shape; else null.
template <bool DirectLayout>
[[nodiscard]] inline PyObject *shape_key(const DictShape *shape, std::uint32_t filled,
                                         const Node &record) noexcept {
  if (shape == nullptr) {
    return nullptr;
  }
  PyObject *const known = shape->keys[filled];
  return PyUnicode_IS_COMPACT_ASCII(known) &&
                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(known)) == record.len &&
                 same_bytes(ascii_chars<DirectLayout>(known), record.str, record.len)
             ? known
             : nullptr;
}

// A new reference to the key of member number `filled`: the shape's, or one
// from make_key. Null with an exception set.
template <bool DirectLayout>
[[nodiscard]] inline PyObject *member_key(const DictShape *shape, std::uint32_t filled,
                                          const Node &record, KeyCache *key_cache) noexcept {
  PyObject *const known = shape_key<DirectLayout>(shape, filled, record);
  return known != nullptr ? Py_NewRef(known) : make_key<DirectLayout>(record, key_cache);
}

// The same for the members of `dict` whose values are scalars: stops before
// the key of the first member whose value is a container.
template <bool DirectLayout>
[[nodiscard]] inline bool fill_scalar_members(Ref &dict, const DictShape *&shape, const Node *&node,
                                              const Node *end, std::uint32_t &filled,
                                              std::uint32_t expected, KeyCache *key_cache,
                                              const DictShapes &shapes) noexcept {
  while (filled < expected && end - node >= 2 && !is_container(node[1].kind)) {
    // The shape keeps its keys alive: one of them is used without a
    // reference of its own.
    PyObject *key = shape_key<DirectLayout>(shape, filled, *node);
    Ref made;
    if (key == nullptr) {
      made = Ref::steal(make_key<DirectLayout>(*node, key_cache));
      if (!made) {
        return false;
      }
      key = made.get();
    }
    const Ref value = Ref::steal(make_scalar<DirectLayout>(node[1]));
    if (!value || !put_member(dict, shape, filled, expected, key, value.get(), shapes)) {
      return false;
    }
    ++filled;
    node += 2;
  }
  return true;
}

// New reference to the root value, or null with an exception set; every
// partial result is released on failure. Kept out of line so that the walk
// has the registers to itself (the caller's lease stays live around it).
// DirectLayout: see direct_str_layout() (make_str.h).
template <bool DirectLayout>
[[nodiscard, gnu::noinline]] PyObject *build(const Node *node, const Node *end,
                                             KeyCache *key_cache) noexcept {
  // Declared before the stack: open frames point into it.
  DictShapes shapes;
  BuildStack stack;
  for (;;) {
    // A dict frame without a pending key expects a key next.
    if (!stack.empty()) {
      BuildFrame &frame = stack.top();
      if (!frame.is_list && !frame.pending_key) {
        frame.pending_key =
            Ref::steal(member_key<DirectLayout>(frame.shape, frame.filled, *node, key_cache));
        ++node;
        if (!frame.pending_key) {
          return nullptr;
        }
      }
    }
    if (node == end) [[unlikely]] {
      // A well-formed tape never ends here.
      PyErr_SetString(PyExc_SystemError, "vornide: truncated tape");
      return nullptr;
    }
    Ref value;
    const Node &n = *node++;
    if (n.kind == NodeKind::Array) {
      value = Ref::steal(PyList_New(n.len));
      if (!value) {
        return nullptr;
      }
      std::uint32_t filled = 0;
      if (!fill_scalars<DirectLayout>(value.get(), node, end, filled, n.len)) {
        return nullptr;
      }
      if (filled < n.len) {
        if (!stack.push(std::move(value), filled, n.len, true, nullptr)) {
          return nullptr;
        }
        continue;
      }
    } else if (n.kind == NodeKind::Object) {
      // A dict that may follow a shape is made with its first member.
      const DictShape *shape = nullptr;
      if (!may_have_shape(n.len)) {
        value = Ref::steal(PyDict_New());
        if (!value) {
          return nullptr;
        }
      }
      std::uint32_t filled = 0;
      if (!fill_scalar_members<DirectLayout>(value, shape, node, end, filled, n.len, key_cache,
                                             shapes)) {
        return nullptr;
      }
      if (filled < n.len) {
        if (!stack.push(std::move(value), filled, n.len, false, shape)) {
          return nullptr;
        }
        continue;
      }
      if (!dict_complete(value.get(), shape, n.len, shapes)) {
        return nullptr;
      }
    } else {
      value = Ref::steal(make_scalar<DirectLayout>(n));
    }
    if (!value) {
      return nullptr;
    }
    // Attach the complete value; closing a container may complete its parent.
    for (;;) {
      if (stack.empty()) {
        return value.release();
      }
      BuildFrame &frame = stack.top();
      if (frame.is_list) {
        // The list's empty slot takes over the reference.
        PyList_SET_ITEM(frame.container.get(), frame.filled, value.release());
      } else {
        const bool put = put_member(frame.container, frame.shape, frame.filled, frame.expected,
                                    frame.pending_key.get(), value.get(), shapes);
        value.reset();
        frame.pending_key.reset();
        if (!put) {
          return nullptr;
        }
      }
      // Carry on with the scalars that follow the nested value.
      ++frame.filled;
      const bool filled_ok =
          frame.is_list
              ? fill_scalars<DirectLayout>(frame.container.get(), node, end, frame.filled,
                                           frame.expected)
              : fill_scalar_members<DirectLayout>(frame.container, frame.shape, node, end,
                                                  frame.filled, frame.expected, key_cache, shapes);
      if (!filled_ok) {
        return nullptr;
      }
      if (frame.filled < frame.expected) {
        break;
      }
      if (!frame.is_list &&
          !dict_complete(frame.container.get(), frame.shape, frame.expected, shapes)) {
        return nullptr;
      }
      value = stack.pop();
    }
  }
}

[[nodiscard]] bool is_blank(const std::uint8_t *data, std::size_t length) noexcept {
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t c = data[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return false;
    }
  }
  return true;
}

} // namespace

PyObject *decode_document(PyObject *module, const std::uint8_t *data, std::size_t length,
                          PyObject *doc_str) noexcept {
  if (is_blank(data, length)) {
    raise_decode_error(module, "Input is a zero-length, empty document", data, length, doc_str, 0);
    return nullptr;
  }
  if (length > MAX_DOCUMENT_BYTES) {
    raise_parse_fault(module, ParseFault{FaultKind::document_too_large, 0}, data, length,
                      doc_str);
    return nullptr;
  }
  KeyCache *key_cache = module::get_state(module)->key_cache;
  // Held until the objects are built: the tape and its strings live in the
  // buffers. Giving them back trims what the thread keeps.
  module::ScratchLease<ParserBuffers> lease;
  ParserBuffers *buffers = lease.acquire();
  if (buffers == nullptr) {
    return PyErr_NoMemory();
  }
  const ParseOutcome outcome = parse(data, length, *buffers, MAX_DEPTH);
  if (!outcome.ok) {
    raise_parse_fault(module, outcome.fault, data, length, doc_str);
    return nullptr;
  }
  // Every container built here stays reachable from the result, so a
  // collection scheduled by their allocations can free nothing of it. With
  // the collector paused they schedule none; the young generation's count
  // still grows, so if the result survives, the program's next allocation
  // starts the same collection as before, and if the caller drops it at once
  // (loads(msg)["id"]), no collection walks it at all.
  const int gc_was_enabled = PyGC_Disable();
  const Node *const end = outcome.nodes + outcome.count;
  // The long-key window is this build's own, lent through the interpreter's
  // key cache for as long as the build runs: a decode nested in it (from a
  // finalizer, say) lends its own and then puts this one back.
  LongKeys long_keys(end);
  LongKeys *const outer_long_keys = key_cache != nullptr ? key_cache->long_keys : nullptr;
  if (key_cache != nullptr && module::str_hash_ok.load(std::memory_order_relaxed) != 0) {
    key_cache->long_keys = &long_keys;
  }
  PyObject *result = direct_str_layout() ? build<true>(outcome.nodes, end, key_cache)
                                         : build<false>(outcome.nodes, end, key_cache);
  if (key_cache != nullptr) {
    key_cache->long_keys = outer_long_keys;
  }
  if (gc_was_enabled) {
    PyGC_Enable();
  }
  return result;
}

} // namespace vornide::decode
