#include "decode/decode_error.h"

#include "module/message_text.h"
#include "module/module_state.h"
#include "module/py_ref.h"

#include <string_view>

namespace vornide::decode {

namespace {

// The parser's name as it appears in the size-limit message.
constexpr std::string_view PARSER_NAME = "vornide";

std::string_view fault_message(FaultKind kind) noexcept {
  switch (kind) {
  case FaultKind::document_too_large:
    return {}; // built separately (it embeds the parser's name)
  case FaultKind::invalid_utf8:
    return "input is not valid UTF-8";
  case FaultKind::syntax:
    return "unexpected character";
  case FaultKind::expected_literal:
  case FaultKind::bad_array_separator:
  case FaultKind::bad_object_token:
    return "unexpected character, expected a JSON value";
  case FaultKind::missing_key:
    return "object key must be a string";
  case FaultKind::missing_colon:
    return "expected ':' after object key";
  case FaultKind::trailing_content:
    return "unexpected content after document";
  case FaultKind::too_deep:
    return "depth limit exceeded";
  case FaultKind::invalid_number:
    return "invalid number";
  case FaultKind::invalid_escape:
    return "invalid escape sequence in string";
  case FaultKind::invalid_unicode:
    return "invalid unicode code point (lone surrogate?) in string";
  case FaultKind::bad_value_start:
    return "invalid JSON (InternalError(TapeError))";
  case FaultKind::out_of_memory:
    break;
  }
  return "invalid JSON";
}

} // namespace

void raise_decode_error(PyObject *module, const char *msg, std::size_t msg_len,
                        const std::uint8_t *doc, std::size_t doc_len, PyObject *doc_str,
                        std::uint64_t byte_pos) noexcept {
  module::ModuleState *state = module::get_state(module);
  PyObject *error_type = state->decode_error_type;
  if (error_type == nullptr) {
    // Only after the module state was cleared: still report the fault.
    error_type = PyExc_ValueError;
  }
  // Characters before byte_pos: every byte that is not a UTF-8 continuation.
  std::size_t end = byte_pos < doc_len ? static_cast<std::size_t>(byte_pos) : doc_len;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < end; ++i) {
    pos += (doc[i] & 0xC0) != 0x80;
  }
  Ref doc_obj;
  if (doc_str != nullptr) {
    doc_obj = Ref::borrow(doc_str);
  } else {
    const char *text = doc != nullptr ? reinterpret_cast<const char *>(doc) : "";
    doc_obj = Ref::steal(PyUnicode_DecodeUTF8(text,
                                              static_cast<Py_ssize_t>(doc_len), "replace"));
    if (!doc_obj) {
      return;
    }
  }
  Ref msg_obj = Ref::steal(PyUnicode_FromStringAndSize(msg, static_cast<Py_ssize_t>(msg_len)));
  Ref pos_obj = Ref::steal(PyLong_FromSize_t(pos));
  if (!msg_obj || !pos_obj) {
    return;
  }
  PyObject *args[3] = {msg_obj.get(), doc_obj.get(), pos_obj.get()};
  Ref instance = Ref::steal(PyObject_Vectorcall(error_type, args, 3, nullptr));
  if (instance) {
    PyErr_SetObject(error_type, instance.get());
  }
}

void raise_parse_fault(PyObject *module, ParseFault fault, const std::uint8_t *doc,
                       std::size_t doc_len, PyObject *doc_str) noexcept {
  if (fault.kind == FaultKind::out_of_memory) {
    PyErr_NoMemory();
    return;
  }
  if (fault.kind == FaultKind::document_too_large) {
    static_assert(std::uint64_t{MAX_DOCUMENT_BYTES} + 1 == std::uint64_t{4} << 30,
                  "the message names 4 GiB");
    module::MessageText msg;
    if (msg.append("input is too large (") && msg.append(PARSER_NAME.data(), PARSER_NAME.size()) &&
        msg.append(" limit: 4 GiB)")) {
      raise_decode_error(module, msg.data(), msg.size(), doc, doc_len, doc_str, 0);
    }
    return;
  }
  std::string_view msg = fault_message(fault.kind);
  raise_decode_error(module, msg.data(), msg.size(), doc, doc_len, doc_str, fault.byte_pos);
}

} // namespace vornide::decode
