// The encoder's ways of raising errors. Everything the encoder raises itself
// is the built-in TypeError (exposed as JSONEncodeError). Texts composed at
// run time are built in a module::MessageText, so that a failed allocation is
// a MemoryError and never ends the process.
#pragma once

#include <Python.h>

#include <cstddef>

#include "module/message_text.h"

namespace vornide::dumps {

// TypeError(message); "vornide: error" when the text holds a NUL byte.
void raise_type_error(const char *message, std::size_t len) noexcept;
template <std::size_t N> inline void raise_type_error(const char (&message)[N]) noexcept {
  raise_type_error(message, N - 1);
}
inline void raise_type_error(const module::MessageText &message) noexcept {
  raise_type_error(message.data(), message.size());
}

// raise_type_error, then chains `cause` (stolen; may be null) as __cause__.
void raise_type_error_with_cause(const char *message, std::size_t len, PyObject *cause) noexcept;

// "Type is not JSON serializable: {tp_name}", optionally caused by `cause`
// (stolen, may be null). MemoryError instead when the text cannot be built.
void raise_not_serializable(PyTypeObject *type, PyObject *cause) noexcept;

// Attaches a note to the exception currently set (through its own add_note
// method, named by the interned `add_note_name`); a note that cannot be
// attached is dropped silently.
void add_note_to_current(PyObject *add_note_name, const char *note, std::size_t len) noexcept;

// For a failed tzinfo.utcoffset() call: "{kind}.utcoffset() raised {desc}",
// caused by the exception that is set. `kind` is "datetime" or "time".
void raise_utcoffset_error(const char *kind) noexcept;

// After PyUnicode_AsUTF8AndSize failed on a str: a UnicodeEncodeError (the
// only one a str raises, for a lone surrogate) becomes TypeError "str is not
// valid UTF-8: surrogates not allowed"; any other error, MemoryError above
// all, is left as it is. Always false, for the caller to return.
[[nodiscard, gnu::cold, gnu::noinline]] bool raise_str_utf8_error() noexcept;

} // namespace vornide::dumps
