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

bool OutputBuffer::init(std::size_t capacity) noexcept {
  len = 0;
  OutputScratch *scratch = lease_.acquire();
  if (scratch == nullptr) {
    PyErr_NoMemory();
    return false;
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
  OutputScratch *scratch = lease_.get();
  std::size_t new_cap = std::max(cap * 2, len + n);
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
  PyObject *result = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len));
  lease_.release();
  data = nullptr;
  len = cap = 0;
  return result;
}

} // namespace vornide::dumps
