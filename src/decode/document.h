#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace vornide::decode {

// Parses one document and builds its objects. New reference, or null with an
// exception set (JSONDecodeError for a rejected document; CPython's own
// exception, MemoryError included, when building fails).
[[nodiscard]] PyObject *decode_document(PyObject *module, const std::uint8_t *data,
                                        std::size_t length, PyObject *doc_str) noexcept;

} // namespace vornide::decode
