#include "decode/loads.h"

#include "decode/decode_error.h"
#include "decode/document.h"

namespace vornide::decode {

PyObject *loads(PyObject *module, PyObject *obj) noexcept {
  unsigned long flags = Py_TYPE(obj)->tp_flags;
  if (flags & Py_TPFLAGS_BYTES_SUBCLASS) {
    return decode_document(module, reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(obj)),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(obj)), nullptr);
  }
  if (flags & Py_TPFLAGS_UNICODE_SUBCLASS) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) {
      // A lone surrogate has no UTF-8 form; anything else (MemoryError for
      // the UTF-8 copy) is passed on as it is.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
        return nullptr;
      }
      PyErr_Clear();
      raise_decode_error(module, "str is not valid UTF-8: surrogates not allowed", nullptr, 0,
                         obj, 0);
      return nullptr;
    }
    return decode_document(module, reinterpret_cast<const std::uint8_t *>(utf8),
                           static_cast<std::size_t>(size), obj);
  }
  if (PyByteArray_Check(obj)) {
    return decode_document(module,
                           reinterpret_cast<const std::uint8_t *>(PyByteArray_AS_STRING(obj)),
                           static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)), nullptr);
  }
  if (Py_IS_TYPE(obj, &PyMemoryView_Type)) {
    Py_buffer view{};
    if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS) < 0) {
      return nullptr;
    }
    PyObject *result = decode_document(module, static_cast<const std::uint8_t *>(view.buf),
                                       static_cast<std::size_t>(view.len), nullptr);
    PyBuffer_Release(&view);
    return result;
  }
  raise_decode_error(module, "Input must be bytes, bytearray, memoryview, or str", nullptr, 0,
                     nullptr, 0);
  return nullptr;
}

} // namespace vornide::decode
