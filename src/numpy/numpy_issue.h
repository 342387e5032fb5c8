// Why a numpy value is not written natively, and the texts that explain it.
//
// An issue is not an error by itself: the dispatch first offers the value to
// default(), and only without one raises a TypeError whose message and note
// come from here.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "datetime/datetime64.h"
#include "module/message_text.h"
#include "module/py_ref.h"

namespace vornide::numpy {

enum class NumpyIssueKind : std::uint8_t {
  not_contiguous,             // shape, flags
  not_native_endian,          // dtype text
  zero_dimensional,           // dtype text
  unsupported_dtype,          // dtype text
  generic_unit,               // value
  unsupported_datetime_dtype, // dtype text
  unrepresentable,            // value, multiplier, unit
};

// The dtype code of a value (`value.dtype.str`, e.g. "<f8"). `utf8` points
// into the text of `owner`, which keeps it alive.
struct DtypeText {
  Ref owner;
  const char *utf8 = nullptr;
  std::size_t len = 0;
};

// One refusal with its payload; only the fields of its kind are meaningful.
// Owns the shape copy and the dtype text. Move-only.
class NumpyIssue {
public:
  NumpyIssue() noexcept = default;
  NumpyIssue(const NumpyIssue &) = delete;
  NumpyIssue &operator=(const NumpyIssue &) = delete;
  ~NumpyIssue() { std::free(shape_); }

  // Copies nd (< 1 gives an empty shape) lengths. False with MemoryError set.
  [[nodiscard]] bool set_not_contiguous(const Py_intptr_t *shape, int nd,
                                        std::uint32_t flags) noexcept;
  // Takes over the dtype text.
  void set_dtype_issue(NumpyIssueKind kind, DtypeText &&dtype) noexcept;
  void set_generic_unit(std::int64_t value) noexcept;
  void set_unrepresentable(std::int64_t value, datetime::Datetime64Unit unit) noexcept;

  NumpyIssueKind kind() const noexcept { return kind_; }
  const std::int64_t *shape() const noexcept { return shape_; }
  std::size_t nd() const noexcept { return nd_; }
  std::uint32_t flags() const noexcept { return flags_; }
  const DtypeText &dtype() const noexcept { return dtype_; }
  std::int64_t value() const noexcept { return value_; }
  datetime::Datetime64Unit unit() const noexcept { return unit_; }

private:
  NumpyIssueKind kind_ = NumpyIssueKind::unsupported_dtype;
  std::int64_t *shape_ = nullptr; // malloc'd, nd_ entries
  std::size_t nd_ = 0;
  std::uint32_t flags_ = 0;
  DtypeText dtype_;
  std::int64_t value_ = 0;
  datetime::Datetime64Unit unit_{1, datetime::Datetime64UnitCode::generic};
};

// The exception's message, e.g. "numpy array is not native-endianness".
// False with MemoryError set.
[[nodiscard]] bool numpy_issue_message(const NumpyIssue &issue, module::MessageText *out) noexcept;

// "vornide can't write this numpy object natively: {message}", then
// " ({detail})" for the kinds that have one. False with MemoryError set.
[[nodiscard]] bool numpy_issue_note(const NumpyIssue &issue, module::MessageText *out) noexcept;

} // namespace vornide::numpy
