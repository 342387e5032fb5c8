// The document builder: parse the whole document first, then walk the tape
// once with an explicit stack of open containers (no recursion).

#include "decode/document.h"

#include "decode/decode_error.h"
#include "decode/make_str.h"
#include "decode/parser.h"
#include "module/module_state.h"
#include "module/py_ref.h"

#include <cstdlib>
#include <new>

namespace vornide::decode {

namespace {

constexpr std::uint32_t MAX_DEPTH = 1024;
constexpr std::size_t MAX_DOCUMENT = 0xFFFFFFFFull;

// The thread's reusable parser memory. It holds no Python object, so every
// interpreter running on the thread may use it, one decode at a time.
struct ThreadBuffers {
  ParserBuffers parser;
  bool in_use = false;
};

thread_local ThreadBuffers *tls_buffers = nullptr;
// Set once the thread's buffers were destroyed during thread exit; a decode
// after that (from another thread-exit hook) uses private buffers.
thread_local bool tls_destroyed = false;

struct ThreadBuffersOwner {
  ~ThreadBuffersOwner() {
    delete tls_buffers;
    tls_buffers = nullptr;
    tls_destroyed = true;
  }
};
thread_local ThreadBuffersOwner tls_owner;

// Hands out the thread's buffers, or private temporary ones when they are
// busy (a re-entrant decode from a finalizer) or already gone.
class BufferLease {
public:
  BufferLease() noexcept {
    if (!tls_destroyed) {
      if (tls_buffers == nullptr) {
        (void)&tls_owner; // registers the thread-exit destructor
        tls_buffers = new (std::nothrow) ThreadBuffers();
      }
      if (tls_buffers != nullptr && !tls_buffers->in_use) {
        shared_ = tls_buffers;
        shared_->in_use = true;
        return;
      }
    }
    private_ = new (std::nothrow) ThreadBuffers();
  }
  ~BufferLease() {
    if (shared_ != nullptr) {
      shared_->in_use = false;
    }
    delete private_;
  }
  BufferLease(const BufferLease &) = delete;
  BufferLease &operator=(const BufferLease &) = delete;

  ParserBuffers *get() noexcept {
    ThreadBuffers *b = shared_ != nullptr ? shared_ : private_;
    return b != nullptr ? &b->parser : nullptr;
  }

private:
  ThreadBuffers *shared_ = nullptr;
  ThreadBuffers *private_ = nullptr;
};

struct BuildFrame {
  PyObject *container; // owned
  std::uint32_t filled;
  std::uint32_t expected;
  PyObject *pending_key; // owned or null
  bool is_list;
};

// Heap stack of open containers; releases every partial result it still
// holds when destroyed.
class BuildStack {
public:
  BuildStack() noexcept = default;
  BuildStack(const BuildStack &) = delete;
  BuildStack &operator=(const BuildStack &) = delete;
  ~BuildStack() {
    for (std::size_t i = 0; i < size_; ++i) {
      Ref::steal(frames_[i].pending_key).reset();
      Ref::steal(frames_[i].container).reset();
    }
    std::free(frames_);
  }

  bool empty() const noexcept { return size_ == 0; }
  BuildFrame &top() noexcept { return frames_[size_ - 1]; }

  // Takes over `container`; on failure releases it and sets MemoryError.
  [[nodiscard]] bool push(PyObject *container, std::uint32_t expected, bool is_list) noexcept {
    if (size_ == cap_) {
      std::size_t cap = cap_ == 0 ? 4 : cap_ * 2;
      auto *frames = static_cast<BuildFrame *>(std::realloc(frames_, cap * sizeof(BuildFrame)));
      if (frames == nullptr) {
        Ref::steal(container).reset();
        PyErr_NoMemory();
        return false;
      }
      frames_ = frames;
      cap_ = cap;
    }
    frames_[size_++] = BuildFrame{container, 0, expected, nullptr, is_list};
    return true;
  }

  // Removes the top frame and hands its container to the caller.
  [[nodiscard]] PyObject *pop() noexcept { return frames_[--size_].container; }

private:
  BuildFrame *frames_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

PyObject *build(const Node *node, const Node *end, KeyCache *key_cache) noexcept {
  BuildStack stack;
  for (;;) {
    // A dict frame without a pending key expects a key next.
    if (!stack.empty()) {
      BuildFrame &frame = stack.top();
      if (!frame.is_list && frame.pending_key == nullptr) {
        frame.pending_key = make_key(node->str, node->len, key_cache);
        ++node;
        if (frame.pending_key == nullptr) {
          return nullptr;
        }
      }
    }
    if (node == end) [[unlikely]] {
      // A well-formed tape never ends here.
      PyErr_SetString(PyExc_SystemError, "vornide: truncated tape");
      return nullptr;
    }
    PyObject *value;
    const Node &n = *node++;
    switch (n.kind) {
    case NodeKind::String:
      value = make_str(n.str, n.len);
      break;
    case NodeKind::UInt64:
      value = PyLong_FromUnsignedLongLong(n.u64);
      break;
    case NodeKind::Int64:
      value = PyLong_FromLongLong(n.i64);
      break;
    case NodeKind::Float64:
      value = PyFloat_FromDouble(n.f64);
      break;
    case NodeKind::True:
      value = Py_NewRef(Py_True);
      break;
    case NodeKind::False:
      value = Py_NewRef(Py_False);
      break;
    case NodeKind::Null:
      value = Py_NewRef(Py_None);
      break;
    case NodeKind::Object:
      value = PyDict_New();
      if (value != nullptr && n.len != 0) {
        if (!stack.push(value, n.len, false)) {
          return nullptr;
        }
        continue;
      }
      break;
    case NodeKind::Array:
      value = PyList_New(n.len);
      if (value != nullptr && n.len != 0) {
        if (!stack.push(value, n.len, true)) {
          return nullptr;
        }
        continue;
      }
      break;
    default:
      value = nullptr;
      PyErr_SetString(PyExc_SystemError, "vornide: bad tape record");
      break;
    }
    if (value == nullptr) {
      return nullptr;
    }
    // Attach the complete value; closing a container may complete its parent.
    for (;;) {
      if (stack.empty()) {
        return value;
      }
      BuildFrame &frame = stack.top();
      if (frame.is_list) {
        PyList_SET_ITEM(frame.container, frame.filled, value);
      } else {
        int rc = PyDict_SetItem(frame.container, frame.pending_key, value);
        Py_DECREF(value);
        Py_CLEAR(frame.pending_key);
        if (rc < 0) {
          return nullptr;
        }
      }
      if (++frame.filled < frame.expected) {
        break;
      }
      value = stack.pop();
    }
  }
}

bool is_blank(const std::uint8_t *data, std::size_t length) noexcept {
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
  if (length > MAX_DOCUMENT) {
    raise_parse_fault(module, ParseFault{FaultKind::document_too_large, 0}, data, length,
                      doc_str);
    return nullptr;
  }
  KeyCache *key_cache = module::get_state(module)->key_cache;
  BufferLease lease;
  ParserBuffers *buffers = lease.get();
  if (buffers == nullptr) {
    return PyErr_NoMemory();
  }
  ParseOutcome outcome = parse(data, length, *buffers, MAX_DEPTH);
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
  PyObject *result = build(outcome.nodes, outcome.nodes + outcome.count, key_cache);
  if (gc_was_enabled) {
    PyGC_Enable();
  }
  return result;
}

} // namespace vornide::decode
