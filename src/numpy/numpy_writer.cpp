#include "numpy/numpy_writer.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "containers/indent.h"
#include "datetime/datetime64.h"
#include "dumps/dispatch.h"
#include "dumps/encode_error.h"
#include "module/message_text.h"
#include "module/module_state.h"
#include "module/py_ref.h"
#include "numbers/float_format.h"
#include "numbers/int_format.h"
#include "numpy/array_interface.h"
#include "numpy/numpy_issue.h"

namespace vornide::numpy {

using datetime::Datetime64Outcome;
using datetime::Datetime64Unit;
using dumps::EncodeContext;
using dumps::OutputBuffer;

namespace {

enum class Outcome { written, failed, issue };

// ---------------------------------------------------------------------------
// Element kinds.
//
// Each kind has TEXT, the longest text one element produces, WINDOW, the bytes
// its writer may touch from the cursor on (>= TEXT: the float formatters use a
// fixed scratch window), and put(), which reads one element at `src` (any
// alignment) and writes its text at `out`, returning the end of the text
// (float64 elements follow the output's FloatHint, numbers/float_format.h).
// ---------------------------------------------------------------------------

struct BoolElement {
  static constexpr std::size_t WIDTH = 1;
  static constexpr std::size_t TEXT = 5; // "false"
  static constexpr std::size_t WINDOW = 5;

  static char *put(char *out, const char *src, numbers::FloatHint &) noexcept {
    // Five bytes are always stored and the end set back by one for "true":
    // no branch on data that is often random.
    static constexpr char WORDS[2][6] = {"false", "true"};
    const bool set = *reinterpret_cast<const unsigned char *>(src) != 0;
    std::memcpy(out, WORDS[set], 5);
    return out + 5 - static_cast<int>(set);
  }
};

// Characters of the longest decimal text of an integer type: the digits of
// its largest magnitude, and a minus sign for signed types.
template <class T> constexpr std::size_t longest_integer_text() noexcept {
  std::uint64_t magnitude;
  if constexpr (std::is_signed_v<T>) {
    magnitude = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
  } else {
    magnitude = std::numeric_limits<T>::max();
  }
  std::size_t digits = 1;
  while (magnitude >= 10) {
    magnitude /= 10;
    ++digits;
  }
  return digits + (std::is_signed_v<T> ? 1 : 0);
}

template <class T> struct IntElement {
  static constexpr std::size_t WIDTH = sizeof(T);
  static constexpr std::size_t TEXT = longest_integer_text<T>();
  // write_i64 and write_u64 store exactly the text, nothing past it.
  static constexpr std::size_t WINDOW = TEXT;
  // A whole row is reserved at once (see write_row).
  static constexpr bool WHOLE_ROW = true;

  static char *put(char *out, const char *src, numbers::FloatHint &) noexcept {
    T v;
    std::memcpy(&v, src, sizeof(T));
    if constexpr (std::is_signed_v<T>) {
      return numbers::write_i64(static_cast<std::int64_t>(v), out);
    } else {
      return numbers::write_u64(static_cast<std::uint64_t>(v), out);
    }
  }
};
static_assert(IntElement<std::int8_t>::TEXT == 4 && IntElement<std::uint8_t>::TEXT == 3);
static_assert(IntElement<std::int64_t>::TEXT == 20 && IntElement<std::uint64_t>::TEXT == 20);

inline char *put_null(char *out) noexcept {
  std::memcpy(out, "null", 4);
  return out + 4;
}

struct Float64Element {
  static constexpr std::size_t WIDTH = 8;
  static constexpr std::size_t TEXT = numbers::FLOAT_TEXT_MAX;
  static constexpr std::size_t WINDOW = numbers::FLOAT_TEXT_MAX;

  static char *put(char *out, const char *src, numbers::FloatHint &hint) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, src, 8);
    if (numbers::is_non_finite_f64(bits)) {
      return put_null(out);
    }
    return numbers::write_f64(std::bit_cast<double>(bits), out, hint);
  }
};

struct Float32Element {
  static constexpr std::size_t WIDTH = 4;
  static constexpr std::size_t TEXT = 17; // the longest binary32 text
  static constexpr std::size_t WINDOW = numbers::FLOAT_TEXT_MAX;

  static char *put(char *out, const char *src, numbers::FloatHint &) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, src, 4);
    if (numbers::is_non_finite_f32(bits)) {
      return put_null(out);
    }
    return numbers::write_f32(std::bit_cast<float>(bits), out);
  }
};

// IEEE binary16 widened to binary32. Every half value is exactly a float:
// normal halves move their exponent from bias 15 to bias 127 and their 10
// significand bits to the top of the 23; subnormal halves are m * 2^-24,
// which a float holds as a normal number. Signed zeros keep their sign.
inline float half_to_float(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000U) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1FU;
  const std::uint32_t significand = h & 0x3FFU;
  if (exponent == 0) {
    const float magnitude = static_cast<float>(significand) * 0x1p-24f;
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(magnitude) | sign);
  }
  return std::bit_cast<float>(sign | ((exponent + (127 - 15)) << 23) | (significand << 13));
}

struct Float16Element {
  static constexpr std::size_t WIDTH = 2;
  static constexpr std::size_t TEXT = 17;
  static constexpr std::size_t WINDOW = numbers::FLOAT_TEXT_MAX;

  static char *put(char *out, const char *src, numbers::FloatHint &) noexcept {
    std::uint16_t bits;
    std::memcpy(&bits, src, 2);
    if ((bits & 0x7FFFU) >= 0x7C00U) {
      return put_null(out);
    }
    return numbers::write_f32(half_to_float(bits), out);
  }
};

// Marker for datetime64 elements, which are converted through the unit of
// the array and can refuse a value.
struct Datetime64Element {
  static constexpr std::size_t WIDTH = 8;
  // '"', 26-byte date-time with fraction, 6-byte offset, '"'.
  static constexpr std::size_t TEXT = 34;
};

template <class E> constexpr bool is_datetime64 = std::is_same_v<E, Datetime64Element>;

template <class E> constexpr bool whole_row() noexcept {
  if constexpr (requires { E::WHOLE_ROW; }) {
    return E::WHOLE_ROW;
  } else {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Kinds of values.
// ---------------------------------------------------------------------------

// The thirteen kinds of numpy values written natively, in the order of the
// TypeCache's numpy words after ndarray: a scalar's kind is the index of its
// type there; an array element's kind comes from the array's typekind and
// itemsize.
enum class NumpyKind : std::uint8_t {
  float64,
  float32,
  float16,
  int8,
  int16,
  int32,
  int64,
  uint8,
  uint16,
  uint32,
  uint64,
  bool8,
  datetime64,
};
constexpr std::size_t NUMPY_KIND_COUNT = 13;
static_assert(NUMPY_KIND_COUNT == module::TypeCache::NUMPY_TYPE_COUNT - 1,
              "one kind per cached numpy scalar type");

// numpy's typekind letter and the value's width in bytes (an array's
// itemsize; what a scalar object stores after its header), per kind.
struct KindLayout {
  char typekind;
  std::size_t width;
};
constexpr KindLayout KIND_LAYOUT[] = {
    {'f', 8}, {'f', 4}, {'f', 2}, {'i', 1}, {'i', 2}, {'i', 4}, {'i', 8},
    {'u', 1}, {'u', 2}, {'u', 4}, {'u', 8}, {'b', 1}, {'M', 8},
};
static_assert(std::size(KIND_LAYOUT) == NUMPY_KIND_COUNT);

constexpr const KindLayout &layout_of(NumpyKind kind) noexcept {
  return KIND_LAYOUT[static_cast<std::size_t>(kind)];
}

// The element kind of an array; false for every typekind and itemsize
// without one ("c", "O", "U", "f" of 16 bytes, "i" of 3, ...).
[[nodiscard]] bool element_kind(char typekind, int itemsize, NumpyKind *kind) noexcept {
  for (std::size_t i = 0; i < NUMPY_KIND_COUNT; ++i) {
    if (KIND_LAYOUT[i].typekind == typekind && static_cast<int>(KIND_LAYOUT[i].width) == itemsize) {
      *kind = static_cast<NumpyKind>(i);
      return true;
    }
  }
  return false;
}

// The element reader of each kind, in kind order: the one place that maps
// kinds to readers, for arrays and scalars alike.
using ElementReaders =
    std::tuple<Float64Element, Float32Element, Float16Element, IntElement<std::int8_t>,
               IntElement<std::int16_t>, IntElement<std::int32_t>, IntElement<std::int64_t>,
               IntElement<std::uint8_t>, IntElement<std::uint16_t>, IntElement<std::uint32_t>,
               IntElement<std::uint64_t>, BoolElement, Datetime64Element>;
static_assert(std::tuple_size_v<ElementReaders> == NUMPY_KIND_COUNT);

template <std::size_t... I> constexpr bool widths_agree(std::index_sequence<I...>) noexcept {
  return ((std::tuple_element_t<I, ElementReaders>::WIDTH == KIND_LAYOUT[I].width) && ...);
}
static_assert(widths_agree(std::make_index_sequence<NUMPY_KIND_COUNT>{}),
              "every element reader reads the width the layout table gives");

template <class F, std::size_t... I>
[[nodiscard]] auto with_element_at(std::size_t index, F &f, std::index_sequence<I...>) noexcept {
  decltype(f.template operator()<std::tuple_element_t<0, ElementReaders>>()) result {};
  (void)((index == I &&
          (result = f.template operator()<std::tuple_element_t<I, ElementReaders>>(), true)) ||
         ...);
  return result;
}

// Calls f.operator()<E>() with the element reader E of `kind`.
template <class F> [[nodiscard]] auto with_element(NumpyKind kind, F &&f) noexcept {
  return with_element_at(static_cast<std::size_t>(kind), f,
                         std::make_index_sequence<NUMPY_KIND_COUNT>{});
}

// ---------------------------------------------------------------------------
// The dtype text.
// ---------------------------------------------------------------------------

// value.dtype.str, e.g. "<f8". False with the lookup's or the conversion's
// exception set, unchanged.
[[nodiscard]] bool dtype_str_of(EncodeContext *ctx, PyObject *value, DtypeText *out) noexcept {
  module::ModuleState *state = ctx->state;
  Ref dtype = Ref::steal(PyObject_GetAttr(value, state->interned_dtype));
  if (!dtype) {
    return false;
  }
  Ref text = Ref::steal(PyObject_GetAttr(dtype.get(), state->interned_str));
  if (!text) {
    return false;
  }
  Py_ssize_t len = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len);
  if (utf8 == nullptr) {
    return false;
  }
  out->owner = std::move(text);
  out->utf8 = utf8;
  out->len = static_cast<std::size_t>(len);
  return true;
}

// ---------------------------------------------------------------------------
// The array walk.
// ---------------------------------------------------------------------------

// Elements per block reservation of a row.
constexpr std::size_t BLOCK = 1024;

struct Walk {
  EncodeContext *ctx;
  const ArrayInterface *array;
  int last;            // nd - 1
  Datetime64Unit unit; // datetime64 arrays with at least one element only
  // Set when a datetime64 element is refused.
  std::int64_t refused_count;
  Datetime64Outcome refusal;
};

// Address of element i of a level. Computed per element rather than stepped,
// so that no address outside the array is ever formed.
inline const char *element_at(const char *first, Py_intptr_t i, Py_intptr_t step) noexcept {
  return first + i * step;
}

[[nodiscard]] Outcome write_datetime64_element(Walk &w, const char *src) noexcept {
  std::int64_t count;
  std::memcpy(&count, src, 8);
  const Datetime64Outcome done = datetime::write_datetime64(w.ctx, count, w.unit);
  switch (done) {
  case Datetime64Outcome::written:
    return Outcome::written;
  case Datetime64Outcome::failed:
    return Outcome::failed;
  case Datetime64Outcome::generic_unit:
  case Datetime64Outcome::unrepresentable:
    break;
  }
  w.refused_count = count;
  w.refusal = done;
  return Outcome::issue;
}

// One element with its own reservation (indented layout).
template <class E> [[nodiscard]] Outcome write_element(Walk &w, const char *src) noexcept {
  if constexpr (is_datetime64<E>) {
    return write_datetime64_element(w, src);
  } else {
    OutputBuffer &out = w.ctx->out;
    if (!out.reserve(E::WINDOW)) {
      return Outcome::failed;
    }
    out.set_end(E::put(out.cursor(), src, out.float_hint));
    return Outcome::written;
  }
}

// A non-empty innermost row in compact layout: "[" elements joined by "," "]".
//
// Room is reserved per block of elements (per row for integers), so the inner
// loop stores without capacity checks. For a block of m elements: element j's
// text starts at most 1 + j * (TEXT + 1) bytes in (the "[" or a comma, then j
// texts with their commas) and needs WINDOW bytes there; the "]" after the
// last block lands at most m * (TEXT + 1) bytes in. Reserving
// m * (TEXT + 1) + 1 + max(WINDOW - TEXT - 1, 0) covers both.
template <class E>
[[nodiscard]] Outcome write_row(Walk &w, const char *first, Py_intptr_t count,
                                Py_intptr_t step) noexcept {
  OutputBuffer &out = w.ctx->out;
  if constexpr (is_datetime64<E>) {
    // The element writer reserves for itself; the block reservation only
    // saves it from growing the buffer in the middle of a block.
    for (Py_intptr_t i = 0; i < count; ++i) {
      if (i % static_cast<Py_intptr_t>(BLOCK) == 0) {
        const auto left = static_cast<std::size_t>(count - i);
        const std::size_t m = left < BLOCK ? left : BLOCK;
        if (!out.reserve(m * (E::TEXT + 1) + 1)) {
          return Outcome::failed;
        }
      }
      if (!out.reserve(1)) {
        return Outcome::failed;
      }
      out.put_unchecked(i == 0 ? '[' : ',');
      const Outcome done = write_datetime64_element(w, element_at(first, i, step));
      if (done != Outcome::written) {
        return done;
      }
    }
    if (!out.reserve(1)) {
      return Outcome::failed;
    }
    out.put_unchecked(']');
    return Outcome::written;
  } else {
    constexpr std::size_t PER = E::TEXT + 1;
    constexpr std::size_t SLACK = 1 + (E::WINDOW > PER ? E::WINDOW - PER : 0);
    const std::size_t per_block = whole_row<E>() ? static_cast<std::size_t>(count) : BLOCK;
    // A row longer than any reservation could be: report it as what it is.
    if (static_cast<std::size_t>(count) > (PY_SSIZE_T_MAX - SLACK) / PER) {
      PyErr_NoMemory();
      return Outcome::failed;
    }
    std::size_t i = 0;
    const auto n = static_cast<std::size_t>(count);
    while (i < n) {
      const std::size_t m = n - i < per_block ? n - i : per_block;
      if (!out.reserve(m * PER + SLACK)) {
        return Outcome::failed;
      }
      char *p = out.cursor();
      std::size_t j = i;
      if (i == 0) {
        *p++ = '[';
        p = E::put(p, first, out.float_hint);
        j = 1;
      }
      for (const std::size_t end = i + m; j < end; ++j) {
        *p++ = ',';
        p = E::put(p, element_at(first, static_cast<Py_intptr_t>(j), step), out.float_hint);
      }
      i += m;
      if (i == n) {
        *p++ = ']';
      }
      out.set_end(p);
    }
    return Outcome::written;
  }
}

// Level k of the array at `first`: laid out as the list writer lays out the
// nested lists of ndarray.tolist(), at the context's depth.
template <class E> [[nodiscard]] Outcome write_level(Walk &w, int k, const char *first) noexcept {
  OutputBuffer &out = w.ctx->out;
  const Py_intptr_t count = w.array->shape[k];
  if (count <= 0) {
    if (!out.reserve(2)) {
      return Outcome::failed;
    }
    out.put_literal_unchecked("[]");
    return Outcome::written;
  }
  const Py_intptr_t step = w.array->strides[k];
  const bool indent = w.ctx->has(dumps::OPT_INDENT_2);
  if (k == w.last && !indent) {
    return write_row<E>(w, first, count, step);
  }
  // Elements of level k sit at indentation level depth + k + 1, its "]" at
  // depth + k.
  const std::size_t level =
      static_cast<std::size_t>(w.ctx->depth) + static_cast<std::size_t>(k) + 1;
  if (!out.reserve(1)) {
    return Outcome::failed;
  }
  out.put_unchecked('[');
  for (Py_intptr_t i = 0; i < count; ++i) {
    if (indent) {
      if (!containers::put_line_break(out, i != 0, level)) {
        return Outcome::failed;
      }
    } else if (i != 0) {
      if (!out.reserve(1)) {
        return Outcome::failed;
      }
      out.put_unchecked(',');
    }
    const char *src = element_at(first, i, step);
    const Outcome done = k == w.last ? write_element<E>(w, src) : write_level<E>(w, k + 1, src);
    if (done != Outcome::written) {
      return done;
    }
  }
  if (indent && !containers::put_line_break(out, false, level - 1)) {
    return Outcome::failed;
  }
  if (!out.reserve(1)) {
    return Outcome::failed;
  }
  out.put_unchecked(']');
  return Outcome::written;
}

[[nodiscard]] Outcome walk_array(Walk &w, NumpyKind kind) noexcept {
  const char *data = static_cast<const char *>(w.array->data);
  return with_element(kind, [&]<class E>() { return write_level<E>(w, 0, data); });
}

void set_datetime64_issue(NumpyIssue *issue, std::int64_t count, Datetime64Unit unit,
                          Datetime64Outcome refusal) noexcept {
  if (refusal == Datetime64Outcome::generic_unit) {
    issue->set_generic_unit(count);
  } else {
    issue->set_unrepresentable(count, unit);
  }
}

// Issues that carry the array's dtype text: failed when the text cannot be
// had (its exception is set), else `issue`.
[[nodiscard]] Outcome dtype_issue(EncodeContext *ctx, PyObject *value, NumpyIssueKind kind,
                                  NumpyIssue *issue) noexcept {
  DtypeText dtype;
  if (!dtype_str_of(ctx, value, &dtype)) {
    return Outcome::failed;
  }
  issue->set_dtype_issue(kind, std::move(dtype));
  return Outcome::issue;
}

[[nodiscard]] Outcome write_ndarray(EncodeContext *ctx, PyObject *array,
                                    NumpyIssue *issue) noexcept {
  module::ModuleState *state = ctx->state;
  // The capsule owns the record; holding it keeps shape, strides and the
  // record itself valid for the whole walk.
  Ref capsule = Ref::steal(PyObject_GetAttr(array, state->interned_array_struct));
  if (!capsule) {
    return Outcome::failed;
  }
  const auto *record =
      static_cast<const ArrayInterface *>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (record == nullptr || record->two != ARRAY_INTERFACE_VERSION) {
    PyObject *cause = PyErr_GetRaisedException(); // null when only `two` was wrong
    capsule.reset();
    static constexpr char MALFORMED[] = "numpy array is malformed";
    dumps::raise_type_error_with_cause(MALFORMED, sizeof(MALFORMED) - 1, cause);
    return Outcome::failed;
  }
  const auto flags = static_cast<std::uint32_t>(record->flags);
  if (!(flags & ARRAY_C_CONTIGUOUS)) {
    if (!issue->set_not_contiguous(record->shape, record->nd, flags)) {
      return Outcome::failed;
    }
    return Outcome::issue;
  }
  if (!(flags & ARRAY_NOTSWAPPED)) {
    capsule.reset();
    return dtype_issue(ctx, array, NumpyIssueKind::not_native_endian, issue);
  }
  if (record->nd < 1) {
    capsule.reset();
    return dtype_issue(ctx, array, NumpyIssueKind::zero_dimensional, issue);
  }
  NumpyKind kind;
  if (!element_kind(record->typekind, record->itemsize, &kind)) {
    capsule.reset();
    return dtype_issue(ctx, array, NumpyIssueKind::unsupported_dtype, issue);
  }
  Walk w{ctx, record, record->nd - 1, Datetime64Unit{1, datetime::Datetime64UnitCode::generic}, 0,
         Datetime64Outcome::written};
  if (kind == NumpyKind::datetime64) {
    // An array with an empty dimension has no element to convert, so its
    // unit (even a generic one) never matters.
    bool empty = false;
    for (int k = 0; k < record->nd; ++k) {
      empty = empty || record->shape[k] == 0;
    }
    if (!empty) {
      DtypeText dtype;
      if (!dtype_str_of(ctx, array, &dtype)) {
        return Outcome::failed;
      }
      if (!datetime::parse_datetime64_unit(dtype.utf8, dtype.len, &w.unit)) {
        issue->set_dtype_issue(NumpyIssueKind::unsupported_datetime_dtype, std::move(dtype));
        return Outcome::issue;
      }
    }
  }
  const std::size_t saved = ctx->out.len;
  const Outcome done = walk_array(w, kind);
  if (done != Outcome::written) {
    // Nothing of a refused array stays in the output.
    ctx->out.truncate(saved);
  }
  if (done == Outcome::issue) {
    set_datetime64_issue(issue, w.refused_count, w.unit, w.refusal);
  }
  return done;
}

// ---------------------------------------------------------------------------
// Scalars.
// ---------------------------------------------------------------------------

template <class E>
[[nodiscard]] Outcome write_scalar(EncodeContext *ctx, const char *slot) noexcept {
  if (!ctx->out.reserve(E::WINDOW)) {
    return Outcome::failed;
  }
  ctx->out.set_end(E::put(ctx->out.cursor(), slot, ctx->out.float_hint));
  return Outcome::written;
}

[[nodiscard]] Outcome write_datetime64_scalar(EncodeContext *ctx, PyObject *value, const char *slot,
                                              NumpyIssue *issue) noexcept {
  DtypeText dtype;
  if (!dtype_str_of(ctx, value, &dtype)) {
    return Outcome::failed;
  }
  Datetime64Unit unit;
  if (!datetime::parse_datetime64_unit(dtype.utf8, dtype.len, &unit)) {
    issue->set_dtype_issue(NumpyIssueKind::unsupported_datetime_dtype, std::move(dtype));
    return Outcome::issue;
  }
  std::int64_t count;
  std::memcpy(&count, slot, 8);
  const Datetime64Outcome done = datetime::write_datetime64(ctx, count, unit);
  switch (done) {
  case Datetime64Outcome::written:
    return Outcome::written;
  case Datetime64Outcome::failed:
    return Outcome::failed;
  case Datetime64Outcome::generic_unit:
  case Datetime64Outcome::unrepresentable:
    break;
  }
  set_datetime64_issue(issue, count, unit, done);
  return Outcome::issue;
}

[[nodiscard]] Outcome write_numpy_scalar(EncodeContext *ctx, PyObject *value, NumpyKind kind,
                                         NumpyIssue *issue) noexcept {
  // numpy's scalar objects are the object header followed by the value.
  const char *slot = reinterpret_cast<const char *>(value) + sizeof(PyObject);
  return with_element(kind, [&]<class E>() {
    if constexpr (is_datetime64<E>) {
      return write_datetime64_scalar(ctx, value, slot, issue);
    } else {
      return write_scalar<E>(ctx, slot);
    }
  });
}

// ---------------------------------------------------------------------------
// Settling a refusal.
// ---------------------------------------------------------------------------

// Adds the issue's note to the TypeError that is set. The exception is taken
// out while the note is built, so that a failing allocation there can only
// lose the note, never replace the error.
void add_issue_note(EncodeContext *ctx, const NumpyIssue &issue) noexcept {
  PyObject *raised = PyErr_GetRaisedException();
  module::MessageText note;
  const bool have_note = numpy_issue_note(issue, &note);
  if (!have_note) {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(raised);
  if (have_note) {
    dumps::add_note_to_current(ctx->state->interned_add_note, note.data(), note.size());
  }
}

// default(value) when there is one, else TypeError with the issue's message.
// The refused value's text has already been removed from the output.
[[nodiscard]] bool settle_issue(EncodeContext *ctx, PyObject *value,
                                const NumpyIssue &issue) noexcept {
  if (ctx->default_fn != nullptr) {
    const dumps::DefaultOutcome done = dumps::default_step(ctx, value, Py_TYPE(value));
    if (done == dumps::DefaultOutcome::default_raised) {
      // Only when default() itself raised: the depth-limit error stands alone.
      add_issue_note(ctx, issue);
    }
    return done == dumps::DefaultOutcome::written;
  }
  module::MessageText message;
  if (!numpy_issue_message(issue, &message)) {
    return false;
  }
  dumps::raise_type_error(message);
  add_issue_note(ctx, issue);
  return false;
}

} // namespace

bool write_numpy_value(EncodeContext *ctx, PyObject *value, PyTypeObject *type) noexcept {
  module::TypeCache *cache = ctx->type_cache();
  NumpyIssue issue;
  Outcome done;
  if (reinterpret_cast<PyObject *>(type) == cache->np_ndarray) {
    done = write_ndarray(ctx, value, &issue);
  } else {
    PyObject **scalars = cache->numpy_types() + 1;
    std::size_t index = 0;
    while (index < NUMPY_KIND_COUNT && scalars[index] != reinterpret_cast<PyObject *>(type)) {
      ++index;
    }
    // The types come from whatever sys.modules["numpy"] holds. An object too
    // small to hold the value after its header is no numpy scalar, whatever
    // its type's name: reading it would run past the object.
    const auto basic_size = static_cast<std::size_t>(type->tp_basicsize);
    if (index == NUMPY_KIND_COUNT || basic_size < sizeof(PyObject) + KIND_LAYOUT[index].width) {
      return dumps::default_step(ctx, value, type) == dumps::DefaultOutcome::written;
    }
    done = write_numpy_scalar(ctx, value, static_cast<NumpyKind>(index), &issue);
  }
  switch (done) {
  case Outcome::written:
    return true;
  case Outcome::failed:
    return false;
  case Outcome::issue:
    break;
  }
  return settle_issue(ctx, value, issue);
}

} // namespace vornide::numpy
