#include "dumps/output_buffer.h"

#include <algorithm>
#include <cstdlib>

namespace vornide::dumps {

OutputScratch::~OutputScratch() { std::free(data); }

void OutputScratch::trim(std::size_t keep) noexcept {
  if (cap > keep) {
    std::free(data);
    data = nullptr;
    cap = 0;
  }
}

namespace {

// Outputs at least this long are written straight into their bytes object.
// Below it the scratch and the copy are faster (at 1 KiB by about 4 %); from
// here on the copy costs more than the bytes object made up front.
constexpr std::size_t DIRECT_MIN_BYTES = std::size_t{16} << 10;

} // namespace

bool OutputBuffer::init(std::size_t capacity) noexcept {
  len = 0;
  OutputScratch *scratch = lease_.acquire();
  if (scratch == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  const std::size_t last = scratch->last_len;
  if (last >= DIRECT_MIN_BYTES) {
    // An eighth more, so that a document that grows a little still fits; at
    // most what a thread may keep, so that one huge output does not make
    // every later call reserve its size.
    cap = std::max(capacity, std::min(last + last / 8, module::SCRATCH_KEPT_BYTES));
    bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap));
    if (bytes_ == nullptr) {
      cap = 0;
      lease_.release();
      return false;
    }
    data = PyBytes_AS_STRING(bytes_);
    return true;
  }
  if (scratch->cap < capacity) {
    // Nothing in the block is worth keeping: free first, so that the old and
    // the new block are never both held.
    std::free(scratch->data);
    scratch->data = static_cast<char *>(std::malloc(capacity));
    scratch->cap = scratch->data != nullptr ? capacity : 0;
    if (scratch->data == nullptr) {
      lease_.release();
      PyErr_NoMemory();
      return false;
    }
  }
  data = scratch->data;
  cap = scratch->cap;
  return true;
}

bool OutputBuffer::grow(std::size_t n) noexcept {
  const std::size_t new_cap = std::max(cap * 2, len + n);
  if (bytes_ != nullptr) {
    bool grown;
    if (new_cap > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
      Py_CLEAR(bytes_);
      PyErr_NoMemory();
      grown = false;
    } else {
      // On failure this releases the object, clears bytes_ and sets
      // MemoryError.
      grown = _PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(new_cap)) == 0;
    }
    if (!grown) {
      data = nullptr;
      len = cap = 0;
      return false;
    }
    data = PyBytes_AS_STRING(bytes_);
    cap = new_cap;
    return true;
  }
  OutputScratch *scratch = lease_.get();
  char *block = static_cast<char *>(std::realloc(data, new_cap));
  if (block == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  data = scratch->data = block;
  cap = scratch->cap = new_cap;
  return true;
}

PyObject *OutputBuffer::finish() noexcept {
  lease_.get()->last_len = len;
  PyObject *result;
  if (bytes_ != nullptr) {
    // Shrinking a block of this size gives its tail back in place.
    result = _PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(len)) == 0 ? bytes_ : nullptr;
    bytes_ = nullptr;
  } else {
    result = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len));
  }
  lease_.release();
  data = nullptr;
  len = cap = 0;
  return result;
}

} // namespace vornide::dumps
