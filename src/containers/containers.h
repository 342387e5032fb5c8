// dict, list and tuple writers. Each element goes through the dispatch again,
// so these are mutually recursive with it; depth is bounded by
// enter_container.
#pragma once

#include <Python.h>

#include "dumps/encode_context.h"
#include "dumps/encode_error.h"
#include "strings/write_str.h"

namespace vornide::containers {

[[nodiscard]] bool write_dict(dumps::EncodeContext *ctx, PyObject *dict) noexcept;
[[nodiscard]] bool write_list(dumps::EncodeContext *ctx, PyObject *list) noexcept;
[[nodiscard]] bool write_tuple(dumps::EncodeContext *ctx, PyObject *tuple) noexcept;

// UTF-8 bytes of a dict key; TypeError "Dict key must be str" for a non-str.
[[nodiscard]] inline bool key_utf8(PyObject *key, const char **data, Py_ssize_t *len) noexcept {
  if (!PyUnicode_Check(key)) [[unlikely]] {
    dumps::raise_type_error("Dict key must be str");
    return false;
  }
  return strings::utf8_view(key, data, len);
}

} // namespace vornide::containers
