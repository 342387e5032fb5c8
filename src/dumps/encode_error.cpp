#include "dumps/encode_error.h"

#include "module/py_ref.h"

#include <cstring>
#include <string>

namespace vornide::dumps {

namespace {

// tp_name read as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string type_name_text(PyTypeObject *type) noexcept {
  const char *name = type->tp_name;
  Ref decoded = Ref::steal(PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(std::strlen(name)),
                                                "replace"));
  if (!decoded) {
    PyErr_Clear();
    return std::string(name);
  }
  Py_ssize_t len = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(decoded.get(), &len);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return std::string(name);
  }
  return std::string(utf8, static_cast<std::size_t>(len));
}

} // namespace

void raise_type_error(const char *message, std::size_t len) noexcept {
  if (std::memchr(message, '\0', len) != nullptr) {
    PyErr_SetString(PyExc_TypeError, "vornide: error");
    return;
  }
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message, static_cast<Py_ssize_t>(len)));
  if (!text) {
    return;
  }
  PyErr_SetObject(PyExc_TypeError, text.get());
}

void raise_type_error_with_cause(const char *message, std::size_t len, PyObject *cause) noexcept {
  Ref owned_cause = Ref::steal(cause);
  raise_type_error(message, len);
  if (!owned_cause) {
    return;
  }
  PyObject *raised = PyErr_GetRaisedException();
  if (raised == nullptr) {
    return;
  }
  // Also sets __suppress_context__.
  PyException_SetCause(raised, owned_cause.release());
  PyErr_SetRaisedException(raised);
}

void raise_not_serializable(PyTypeObject *type, PyObject *cause) noexcept {
  std::string message = "Type is not JSON serializable: ";
  message += type_name_text(type);
  raise_type_error_with_cause(message.data(), message.size(), cause);
}

void add_note_to_current(const char *note, std::size_t len) noexcept {
  PyObject *exc = PyErr_GetRaisedException();
  if (exc == nullptr) {
    return;
  }
  Ref method = Ref::steal(PyUnicode_FromString("add_note"));
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(note, static_cast<Py_ssize_t>(len), "replace"));
  if (method && text) {
    PyObject *args[2] = {exc, text.get()};
    Ref result = Ref::steal(PyObject_VectorcallMethod(method.get(), args, 2, nullptr));
    if (!result) {
      PyErr_Clear();
    }
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc);
}

void raise_utcoffset_error(const char *kind) noexcept {
  PyObject *exc = PyErr_GetRaisedException();
  std::string message = kind;
  message += ".utcoffset() raised ";
  if (exc == nullptr) {
    message += "an unknown error";
    raise_type_error(message.data(), message.size());
    return;
  }
  std::string description = type_name_text(Py_TYPE(exc));
  Ref text = Ref::steal(PyObject_Str(exc));
  const char *utf8 = nullptr;
  Py_ssize_t utf8_len = 0;
  if (text) {
    utf8 = PyUnicode_AsUTF8AndSize(text.get(), &utf8_len);
  }
  if (utf8 == nullptr || utf8_len == 0) {
    PyErr_Clear();
  } else {
    description += ": ";
    description.append(utf8, static_cast<std::size_t>(utf8_len));
  }
  message += description;
  raise_type_error_with_cause(message.data(), message.size(), exc);
}

} // namespace vornide::dumps
