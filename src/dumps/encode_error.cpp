#include "dumps/encode_error.h"

#include "module/py_ref.h"

#include <cstring>

namespace vornide::dumps {

namespace {

using module::MessageText;

// tp_name read as UTF-8 with every invalid sequence replaced by U+FFFD (the
// raw name when that conversion fails). False with MemoryError set.
[[nodiscard]] bool append_type_name(MessageText *out, PyTypeObject *type) noexcept {
  const char *name = type->tp_name;
  Ref decoded = Ref::steal(PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(std::strlen(name)),
                                                "replace"));
  if (!decoded) {
    PyErr_Clear();
    return out->append_cstr(name);
  }
  Py_ssize_t len = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(decoded.get(), &len);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return out->append_cstr(name);
  }
  return out->append(utf8, static_cast<std::size_t>(len));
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
  Ref owned_cause = Ref::steal(cause);
  MessageText message;
  if (!message.append("Type is not JSON serializable: ") || !append_type_name(&message, type)) {
    return; // MemoryError stands; the cause is dropped
  }
  raise_type_error_with_cause(message.data(), message.size(), owned_cause.release());
}

void add_note_to_current(PyObject *add_note_name, const char *note, std::size_t len) noexcept {
  PyObject *exc = PyErr_GetRaisedException();
  if (exc == nullptr) {
    return;
  }
  // The name must be the interned one: the interpreter's method cache keeps
  // a reference to the name it was looked up by, so a fresh string per call
  // would leave hundreds of dead copies pinned there.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(note, static_cast<Py_ssize_t>(len), "replace"));
  if (text) {
    PyObject *args[2] = {exc, text.get()};
    Ref result = Ref::steal(PyObject_VectorcallMethod(add_note_name, args, 2, nullptr));
    if (!result) {
      PyErr_Clear();
    }
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc);
}

void raise_utcoffset_error(const char *kind) noexcept {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  MessageText message;
  if (!message.append_cstr(kind) || !message.append(".utcoffset() raised ")) {
    return; // MemoryError stands
  }
  if (!exc) {
    if (message.append("an unknown error")) {
      raise_type_error(message);
    }
    return;
  }
  if (!append_type_name(&message, Py_TYPE(exc.get()))) {
    return;
  }
  Ref text = Ref::steal(PyObject_Str(exc.get()));
  const char *utf8 = nullptr;
  Py_ssize_t utf8_len = 0;
  if (text) {
    utf8 = PyUnicode_AsUTF8AndSize(text.get(), &utf8_len);
  }
  if (utf8 == nullptr || utf8_len == 0) {
    PyErr_Clear();
  } else if (!message.append(": ") || !message.append(utf8, static_cast<std::size_t>(utf8_len))) {
    return;
  }
  raise_type_error_with_cause(message.data(), message.size(), exc.release());
}

bool raise_str_utf8_error() noexcept {
  if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
    PyErr_Clear();
    raise_type_error("str is not valid UTF-8: surrogates not allowed");
  }
  return false;
}

} // namespace vornide::dumps
