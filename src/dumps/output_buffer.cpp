#include "dumps/output_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace vornide::dumps {

namespace {

// Scratch larger than this is not kept after the call: one huge document
// should not pin that much memory for the thread's whole life.
constexpr std::size_t MAX_KEPT_SCRATCH = std::size_t{64} << 20;

struct ThreadScratch {
  char *data = nullptr;
  std::size_t cap = 0;
  bool in_use = false;
};

thread_local ThreadScratch *tls_scratch = nullptr;
thread_local bool tls_scratch_destroyed = false;

struct ThreadScratchOwner {
  ~ThreadScratchOwner() {
    if (tls_scratch != nullptr) {
      std::free(tls_scratch->data);
      delete tls_scratch;
      tls_scratch = nullptr;
    }
    tls_scratch_destroyed = true;
  }
};
thread_local ThreadScratchOwner tls_scratch_owner;

ThreadScratch *acquire_scratch() noexcept {
  if (tls_scratch_destroyed) {
    return nullptr;
  }
  if (tls_scratch == nullptr) {
    (void)&tls_scratch_owner; // registers the thread-exit destructor
    tls_scratch = new (std::nothrow) ThreadScratch();
    if (tls_scratch == nullptr) {
      return nullptr;
    }
  }
  if (tls_scratch->in_use) {
    return nullptr; // a dumps call nested in default() or utcoffset()
  }
  tls_scratch->in_use = true;
  return tls_scratch;
}

} // namespace

bool OutputBuffer::init(std::size_t capacity) noexcept {
  len = 0;
  ThreadScratch *scratch = acquire_scratch();
  if (scratch != nullptr) {
    uses_thread_scratch = true;
    if (scratch->cap < capacity) {
      char *block = static_cast<char *>(std::realloc(scratch->data, capacity));
      if (block == nullptr) {
        scratch->in_use = false;
        uses_thread_scratch = false;
        data = nullptr;
        cap = 0;
        PyErr_NoMemory();
        return false;
      }
      scratch->data = block;
      scratch->cap = capacity;
    }
    data = scratch->data;
    cap = scratch->cap;
    return true;
  }
  uses_thread_scratch = false;
  data = static_cast<char *>(std::malloc(capacity));
  cap = data != nullptr ? capacity : 0;
  if (data == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

bool OutputBuffer::grow(std::size_t n) noexcept {
  std::size_t new_cap = std::max(cap * 2, len + n);
  char *block = static_cast<char *>(std::realloc(data, new_cap));
  if (block == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  data = block;
  cap = new_cap;
  if (uses_thread_scratch) {
    tls_scratch->data = block;
    tls_scratch->cap = new_cap;
  }
  return true;
}

void OutputBuffer::discard() noexcept {
  if (uses_thread_scratch) {
    if (cap > MAX_KEPT_SCRATCH) {
      std::free(tls_scratch->data);
      tls_scratch->data = nullptr;
      tls_scratch->cap = 0;
    }
    tls_scratch->in_use = false;
  } else {
    std::free(data);
  }
  data = nullptr;
  len = cap = 0;
  uses_thread_scratch = false;
}

PyObject *OutputBuffer::finish() noexcept {
  PyObject *result = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len));
  discard();
  return result;
}

} // namespace vornide::dumps
