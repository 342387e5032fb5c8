// Every rejection by loads() is raised here, as the module's JSONDecodeError.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "decode/parse_fault.h"

namespace vornide::decode {

// Raises JSONDecodeError(msg, doc, pos). `doc` is `doc_str` when given, else
// the document bytes decoded as UTF-8 with replacement; `pos` counts the
// characters before `byte_pos`. Always returns with an exception set (that of
// a failing CPython call, if building the exception failed).
void raise_decode_error(PyObject *module, const char *msg, std::size_t msg_len,
                        const std::uint8_t *doc, std::size_t doc_len, PyObject *doc_str,
                        std::uint64_t byte_pos) noexcept;

template <std::size_t N>
inline void raise_decode_error(PyObject *module, const char (&msg)[N], const std::uint8_t *doc,
                               std::size_t doc_len, PyObject *doc_str,
                               std::uint64_t byte_pos) noexcept {
  raise_decode_error(module, msg, N - 1, doc, doc_len, doc_str, byte_pos);
}

// Raises the error for a parser fault (MemoryError for out_of_memory).
void raise_parse_fault(PyObject *module, ParseFault fault, const std::uint8_t *doc,
                       std::size_t doc_len, PyObject *doc_str) noexcept;

} // namespace vornide::decode
