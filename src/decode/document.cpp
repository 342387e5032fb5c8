// The document builder: parse the whole document first, then walk the tape
// once with an explicit stack of open containers (no recursion).

#include "decode/document.h"

#include "decode/decode_error.h"
#include "decode/make_str.h"
#include "decode/parser.h"
#include "module/module_state.h"
#include "module/py_ref.h"
#include "module/thread_scratch.h"

#include <cstdlib>
#include <new>
#include <utility>

namespace vornide::decode {

namespace {

constexpr std::uint32_t MAX_DEPTH = 1024;

// One open container. The frame owns the container and, between a key and
// its value, the key; destroying a frame releases both (the key first).
struct BuildFrame {
  Ref container;
  Ref pending_key; // empty while the next record is a key
  std::uint32_t filled;
  std::uint32_t expected;
  bool is_list;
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
  [[nodiscard]] bool push(Ref container, std::uint32_t filled, std::uint32_t expected,
                          bool is_list) noexcept {
    if (size_ == cap_ && !grow()) [[unlikely]] {
      return false;
    }
    new (&frames_[size_]) BuildFrame{std::move(container), Ref(), filled, expected, is_list};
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
    return PyFloat_FromDouble(n.f64);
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

// The same for the members of `dict` whose values are scalars: stops before
// the key of the first member whose value is a container.
template <bool DirectLayout>
[[nodiscard]] inline bool fill_scalar_members(PyObject *dict, const Node *&node, const Node *end,
                                              std::uint32_t &filled, std::uint32_t expected,
                                              KeyCache *key_cache) noexcept {
  while (filled < expected && end - node >= 2 && !is_container(node[1].kind)) {
    const Ref key = Ref::steal(make_key<DirectLayout>(node->str, node->len, key_cache));
    if (!key) {
      return false;
    }
    const Ref value = Ref::steal(make_scalar<DirectLayout>(node[1]));
    if (!value || PyDict_SetItem(dict, key.get(), value.get()) < 0) {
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
  BuildStack stack;
  for (;;) {
    // A dict frame without a pending key expects a key next.
    if (!stack.empty()) {
      BuildFrame &frame = stack.top();
      if (!frame.is_list && !frame.pending_key) {
        frame.pending_key = Ref::steal(make_key<DirectLayout>(node->str, node->len, key_cache));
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
        if (!stack.push(std::move(value), filled, n.len, true)) {
          return nullptr;
        }
        continue;
      }
    } else if (n.kind == NodeKind::Object) {
      // The tape knows the member count: a dict made at its final size is
      // never resized while it is filled (records of a dozen keys would
      // otherwise grow it twice). A repeated key only leaves room unused.
      // Up to five members fit the smallest table, which PyDict_New gives.
      value = Ref::steal(n.len > 5 ? _PyDict_NewPresized(n.len) : PyDict_New());
      if (!value) {
        return nullptr;
      }
      std::uint32_t filled = 0;
      if (!fill_scalar_members<DirectLayout>(value.get(), node, end, filled, n.len, key_cache)) {
        return nullptr;
      }
      if (filled < n.len) {
        if (!stack.push(std::move(value), filled, n.len, false)) {
          return nullptr;
        }
        continue;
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
        const int rc = PyDict_SetItem(frame.container.get(), frame.pending_key.get(), value.get());
        value.reset();
        frame.pending_key.reset();
        if (rc < 0) {
          return nullptr;
        }
      }
      // Carry on with the scalars that follow the nested value.
      ++frame.filled;
      const bool filled_ok =
          frame.is_list
              ? fill_scalars<DirectLayout>(frame.container.get(), node, end, frame.filled,
                                           frame.expected)
              : fill_scalar_members<DirectLayout>(frame.container.get(), node, end, frame.filled,
                                                  frame.expected, key_cache);
      if (!filled_ok) {
        return nullptr;
      }
      if (frame.filled < frame.expected) {
        break;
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
  PyObject *result = direct_str_layout() ? build<true>(outcome.nodes, end, key_cache)
                                         : build<false>(outcome.nodes, end, key_cache);
  if (gc_was_enabled) {
    PyGC_Enable();
  }
  return result;
}

} // namespace vornide::decode
