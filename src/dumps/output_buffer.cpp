#include "dumps/output_buffer.h"

#include <algorithm>
#include <cstdlib>

namespace vornide::dumps {

bool OutputBuffer::init(std::size_t capacity) noexcept {
  heap_fallback = {0, nullptr, 0};
  bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
  if (bytes == nullptr) {
    data = nullptr;
    len = cap = 0;
    return false;
  }
  data = PyBytes_AS_STRING(bytes);
  len = 0;
  cap = capacity;
  return true;
}

bool OutputBuffer::grow(std::size_t n) noexcept {
  std::size_t needed = len + n;
  std::size_t new_cap = std::max(cap * 2, needed);
  if (bytes != nullptr) {
    PyObject *bigger = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(new_cap));
    if (bigger != nullptr) {
      std::memcpy(PyBytes_AS_STRING(bigger), data, len);
      Py_DECREF(bytes);
      bytes = bigger;
      data = PyBytes_AS_STRING(bigger);
      cap = new_cap;
      return true;
    }
    // Carry on in plain heap memory; the result is copied into a bytes object
    // at the end. This happens at most once per call.
    PyErr_Clear();
    char *block = static_cast<char *>(std::malloc(new_cap));
    if (block == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    std::memcpy(block, data, len);
    Py_CLEAR(bytes);
    heap_fallback = {new_cap, block, len};
    data = block;
    cap = new_cap;
    return true;
  }
  char *block = static_cast<char *>(std::realloc(heap_fallback.ptr, new_cap));
  if (block == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  heap_fallback.ptr = block;
  heap_fallback.cap = new_cap;
  data = block;
  cap = new_cap;
  return true;
}

PyObject *OutputBuffer::finish() noexcept {
  PyObject *result;
  if (bytes != nullptr) {
    result = bytes;
    bytes = nullptr;
    if (len != cap && _PyBytes_Resize(&result, static_cast<Py_ssize_t>(len)) < 0) {
      result = nullptr; // the resize released the object and set the error
    }
  } else {
    result = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len));
  }
  std::free(heap_fallback.ptr);
  heap_fallback = {0, nullptr, 0};
  data = nullptr;
  len = cap = 0;
  return result;
}

void OutputBuffer::discard() noexcept {
  Py_CLEAR(bytes);
  std::free(heap_fallback.ptr);
  heap_fallback = {0, nullptr, 0};
  data = nullptr;
  len = cap = 0;
}

} // namespace vornide::dumps
