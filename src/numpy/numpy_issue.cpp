#include "numpy/numpy_issue.h"

#include <cstring>
#include <utility>

namespace vornide::numpy {

bool NumpyIssue::set_not_contiguous(const Py_intptr_t *shape, int nd,
                                    std::uint32_t flags) noexcept {
  kind_ = NumpyIssueKind::not_contiguous;
  flags_ = flags;
  nd_ = 0;
  if (nd < 1 || shape == nullptr) {
    return true;
  }
  const std::size_t bytes = sizeof(std::int64_t) * static_cast<std::size_t>(nd);
  auto *copy = static_cast<std::int64_t *>(std::malloc(bytes));
  if (copy == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  for (int i = 0; i < nd; ++i) {
    copy[i] = static_cast<std::int64_t>(shape[i]);
  }
  std::free(shape_);
  shape_ = copy;
  nd_ = static_cast<std::size_t>(nd);
  return true;
}

void NumpyIssue::set_dtype_issue(NumpyIssueKind kind, DtypeText &&dtype) noexcept {
  kind_ = kind;
  dtype_.owner = std::move(dtype.owner);
  dtype_.utf8 = dtype.utf8;
  dtype_.len = dtype.len;
}

void NumpyIssue::set_generic_unit(std::int64_t value) noexcept {
  kind_ = NumpyIssueKind::generic_unit;
  value_ = value;
}

void NumpyIssue::set_unrepresentable(std::int64_t value, datetime::Datetime64Unit unit) noexcept {
  kind_ = NumpyIssueKind::unrepresentable;
  value_ = value;
  unit_ = unit;
}

namespace {

using module::MessageText;

constexpr char NOT_CONTIGUOUS[] =
    "numpy array is not C contiguous; use ndarray.tolist() in default";
constexpr char NOT_NATIVE_ENDIAN[] = "numpy array is not native-endianness";
constexpr char UNSUPPORTED_DATATYPE[] = "unsupported datatype in numpy array";
constexpr char GENERIC_UNIT[] = "unsupported numpy.datetime64 unit: generic";
constexpr char UNSUPPORTED_DATETIME_DTYPE[] = "unsupported numpy.datetime64 dtype: ";
constexpr char UNREPRESENTABLE[] = "unrepresentable numpy.datetime64: ";
// U+00D7 MULTIPLICATION SIGN between spaces.
constexpr char TIMES[] = " \xC3\x97 ";
// U+2026 HORIZONTAL ELLIPSIS between spaces.
constexpr char OUTSIDE_RANGE[] =
    "outside 0000-01-01T00:00:00 \xE2\x80\xA6 9999-12-31T23:59:59.999999";
constexpr char GENERIC_DETAIL[] =
    "; a generic-unit datetime64 has no unit, so its value has no meaning";
constexpr char NOTE_PREFIX[] = "vornide can't write this numpy object natively: ";

[[nodiscard]] bool append_dtype(MessageText *out, const NumpyIssue &issue) noexcept {
  return out->append(issue.dtype().utf8, issue.dtype().len);
}

// "dtype.str='<f8'"
[[nodiscard]] bool append_dtype_detail(MessageText *out, const NumpyIssue &issue) noexcept {
  return out->append("dtype.str='") && append_dtype(out, issue) && out->append("'");
}

// Written as Python writes a tuple: "()", "(5,)", "(2, 3)".
[[nodiscard]] bool append_shape(MessageText *out, const NumpyIssue &issue) noexcept {
  if (!out->append("(")) {
    return false;
  }
  for (std::size_t i = 0; i < issue.nd(); ++i) {
    if (i != 0 && !out->append(", ")) {
      return false;
    }
    if (!out->append_i64(issue.shape()[i])) {
      return false;
    }
  }
  if (issue.nd() == 1 && !out->append(",")) {
    return false;
  }
  return out->append(")");
}

// The detail that the note puts in parentheses after the message; kinds
// without one append nothing. False with MemoryError set.
[[nodiscard]] bool append_detail(MessageText *out, const NumpyIssue &issue) noexcept {
  switch (issue.kind()) {
  case NumpyIssueKind::not_contiguous:
    return out->append("flags=") && out->append_hex(issue.flags()) && out->append(", shape=") &&
           append_shape(out, issue);
  case NumpyIssueKind::not_native_endian:
  case NumpyIssueKind::unsupported_dtype:
    return append_dtype_detail(out, issue);
  case NumpyIssueKind::zero_dimensional:
    return out->append("0-d array, ") && append_dtype_detail(out, issue);
  case NumpyIssueKind::generic_unit:
    return out->append("value=") && out->append_i64(issue.value()) && out->append(GENERIC_DETAIL);
  case NumpyIssueKind::unrepresentable:
    return out->append(OUTSIDE_RANGE);
  case NumpyIssueKind::unsupported_datetime_dtype:
    break;
  }
  return true;
}

} // namespace

bool numpy_issue_message(const NumpyIssue &issue, MessageText *out) noexcept {
  switch (issue.kind()) {
  case NumpyIssueKind::not_contiguous:
    return out->append(NOT_CONTIGUOUS);
  case NumpyIssueKind::not_native_endian:
    return out->append(NOT_NATIVE_ENDIAN);
  case NumpyIssueKind::zero_dimensional:
  case NumpyIssueKind::unsupported_dtype:
    return out->append(UNSUPPORTED_DATATYPE);
  case NumpyIssueKind::generic_unit:
    return out->append(GENERIC_UNIT);
  case NumpyIssueKind::unsupported_datetime_dtype:
    return out->append(UNSUPPORTED_DATETIME_DTYPE) && append_dtype(out, issue);
  case NumpyIssueKind::unrepresentable: {
    const datetime::Datetime64Unit unit = issue.unit();
    const char *name = datetime::datetime64_unit_name(unit.unit);
    if (!out->append(UNREPRESENTABLE) || !out->append_i64(issue.value()) || !out->append(" ") ||
        !out->append_cstr(name)) {
      return false;
    }
    return unit.multiplier == 1 || (out->append(TIMES) && out->append_i64(unit.multiplier));
  }
  }
  return true;
}

bool numpy_issue_note(const NumpyIssue &issue, MessageText *out) noexcept {
  if (!out->append(NOTE_PREFIX) || !numpy_issue_message(issue, out)) {
    return false;
  }
  if (issue.kind() == NumpyIssueKind::unsupported_datetime_dtype) {
    return true;
  }
  return out->append(" (") && append_detail(out, issue) && out->append(")");
}

} // namespace vornide::numpy
