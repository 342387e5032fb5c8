#include "dumps/encode_error.h"

#include "module/py_ref.h"

#include <cstring>

namespace vornide::dumps {

namespace {

// A message under construction, in memory from the interpreter's allocator.
// Error texts are built while memory may be running out, in code that cannot
// throw: a failed append is remembered and reported as MemoryError by the
// caller, never as an exception out of a noexcept function.
class MessageText {
public:
  MessageText() noexcept = default;
  MessageText(const MessageText &) = delete;
  MessageText &operator=(const MessageText &) = delete;
  ~MessageText() { PyMem_Free(data_); }

  void append(const char *text, std::size_t n) noexcept {
    if (failed_) {
      return;
    }
    if (n > cap_ - len_) {
      std::size_t want = len_ + n;
      std::size_t cap = cap_ * 2 > want ? cap_ * 2 : want;
      if (cap < 64) {
        cap = 64;
      }
      char *grown = static_cast<char *>(PyMem_Realloc(data_, cap));
      if (grown == nullptr) {
        failed_ = true;
        return;
      }
      data_ = grown;
      cap_ = cap;
    }
    std::memcpy(data_ + len_, text, n);
    len_ += n;
  }
  void append(const char *text) noexcept { append(text, std::strlen(text)); }

  // Raises the finished text as TypeError caused by `cause` (stolen; may be
  // null), or MemoryError when the text could not be built.
  void raise_with_cause(PyObject *cause) noexcept {
    if (failed_) {
      Py_XDECREF(cause);
      PyErr_NoMemory();
      return;
    }
    raise_type_error_with_cause(len_ != 0 ? data_ : "", len_, cause);
  }

private:
  char *data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
  bool failed_ = false;
};

// Appends tp_name read as UTF-8, every invalid sequence replaced by U+FFFD;
// the raw bytes if that conversion itself fails.
void append_type_name(MessageText &text, PyTypeObject *type) noexcept {
  const char *name = type->tp_name;
  Ref decoded = Ref::steal(PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(std::strlen(name)),
                                                "replace"));
  if (!decoded) {
    PyErr_Clear();
    text.append(name);
    return;
  }
  Py_ssize_t len = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(decoded.get(), &len);
  if (utf8 == nullptr) {
    PyErr_Clear();
    text.append(name);
    return;
  }
  text.append(utf8, static_cast<std::size_t>(len));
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
  MessageText message;
  message.append("Type is not JSON serializable: ");
  append_type_name(message, type);
  message.raise_with_cause(cause);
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
  MessageText message;
  message.append(kind);
  message.append(".utcoffset() raised ");
  if (exc == nullptr) {
    message.append("an unknown error");
    message.raise_with_cause(nullptr);
    return;
  }
  append_type_name(message, Py_TYPE(exc));
  Ref text = Ref::steal(PyObject_Str(exc));
  const char *utf8 = nullptr;
  Py_ssize_t utf8_len = 0;
  if (text) {
    utf8 = PyUnicode_AsUTF8AndSize(text.get(), &utf8_len);
  }
  if (utf8 == nullptr || utf8_len == 0) {
    PyErr_Clear();
  } else {
    message.append(": ");
    message.append(utf8, static_cast<std::size_t>(utf8_len));
  }
  message.raise_with_cause(exc);
}

} // namespace vornide::dumps
