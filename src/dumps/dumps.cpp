#include "dumps/dumps.h"

#include "dumps/dispatch.h"
#include "dumps/encode_context.h"
#include "dumps/encode_error.h"
#include "module/type_cache.h"

#include <cstring>

namespace vornide::dumps {

namespace {

// Starting size of the output: the thread's scratch is usually larger
// already, having grown to fit earlier documents.
constexpr std::size_t INITIAL_CAPACITY = 4096;

[[nodiscard]] bool name_is(PyObject *name, const char *expected) noexcept {
  Py_ssize_t len = 0;
  const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &len) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  return static_cast<std::size_t>(len) == std::strlen(expected) &&
         std::memcmp(text, expected, static_cast<std::size_t>(len)) == 0;
}

// Binds (obj, default, option) from the fast-call vector by hand: no argument
// parser, no tuple or dict. False with TypeError set.
[[nodiscard]] bool bind_arguments(PyObject *const *args, Py_ssize_t n, PyObject *kwnames,
                                  PyObject **obj, PyObject **default_arg,
                                  PyObject **option_arg) noexcept {
  if (n == 0) {
    raise_type_error("dumps() missing required argument 'obj' (pos 1)");
    return false;
  }
  if (n > 3) {
    module::MessageText message;
    if (message.append("dumps() takes at most 3 positional arguments (") && message.append_i64(n) &&
        message.append(" given)")) {
      raise_type_error(message);
    }
    return false;
  }
  *obj = args[0];
  *default_arg = n >= 2 ? args[1] : nullptr;
  *option_arg = n == 3 ? args[2] : nullptr;
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      PyObject *name = PyTuple_GET_ITEM(kwnames, i);
      PyObject *value = args[n + i];
      if (n == 1 && name_is(name, "default")) {
        *default_arg = value;
      } else if (n <= 2 && name_is(name, "option")) {
        *option_arg = value;
      } else {
        raise_type_error("dumps() got an unexpected or duplicate keyword argument");
        return false;
      }
    }
  }
  return true;
}

// After a call had to start over holding, this many further calls on the
// thread hold from the start. Plain data, shared by every interpreter that
// runs on the thread, one call at a time: it holds no Python object.
constexpr std::uint32_t HOLDING_STREAK = 64;
thread_local std::uint32_t holding_calls_left = 0;

[[nodiscard]] bool read_option(PyObject *option_arg, std::uint32_t *opts) noexcept {
  *opts = 0;
  if (option_arg == nullptr || option_arg == Py_None) {
    return true;
  }
  if (!PyLong_Check(option_arg)) {
    raise_type_error("Invalid opts");
    return false;
  }
  long long value = PyLong_AsLongLong(option_arg);
  // Negative values, overflow (-1 with an error) and 4096+ all land here.
  if (static_cast<unsigned long long>(value) > OPT_ALL_BITS) {
    PyErr_Clear();
    raise_type_error("Invalid opts");
    return false;
  }
  if (value & OPT_NON_STR_KEYS) {
    raise_type_error("vornide does not support OPT_NON_STR_KEYS");
    return false;
  }
  *opts = static_cast<std::uint32_t>(value);
  return true;
}

} // namespace

PyObject *dumps(PyObject *module, PyObject *const *args, Py_ssize_t nargsf,
                PyObject *kwnames) noexcept {
  Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  PyObject *obj;
  PyObject *default_arg;
  PyObject *option_arg;
  if (!bind_arguments(args, n, kwnames, &obj, &default_arg, &option_arg)) {
    return nullptr;
  }
  if (default_arg == Py_None) {
    default_arg = nullptr;
  }
  if (default_arg != nullptr && !PyCallable_Check(default_arg)) {
    raise_type_error("default must be a callable");
    return nullptr;
  }
  EncodeContext ctx;
  if (!read_option(option_arg, &ctx.opts)) {
    return nullptr;
  }

  ctx.state = module::get_state(module);
  if (!ctx.find_datetime_types()) {
    return nullptr;
  }

  if (!ctx.out.init(INITIAL_CAPACITY)) {
    return nullptr;
  }
  ctx.default_fn = default_arg;
  // Holding the values that user code could drop costs reference count
  // writes on every container member. Without `default` and numpy, the only
  // user code an encoding can meet is a tzinfo's utcoffset (other than
  // UTC's and datetime.timezone's, which are built in), so a call may start
  // without holding and stop before making such a call; nothing has run by
  // then, and it starts over holding. A thread whose documents needed that
  // lately holds from the start, so that a large document with such a value
  // near its end is not encoded twice on every call.
  ctx.may_run_user_code =
      default_arg != nullptr || ctx.has(OPT_SERIALIZE_NUMPY) || holding_calls_left > 0;
  if (holding_calls_left > 0) {
    --holding_calls_left;
  }

  if (!dispatch(&ctx, obj)) {
    if (!ctx.needs_holding) {
      return nullptr;
    }
    holding_calls_left = HOLDING_STREAK;
    ctx.needs_holding = false;
    ctx.may_run_user_code = true;
    ctx.depth = 0;
    ctx.out.truncate(0);
    if (!dispatch(&ctx, obj)) {
      return nullptr;
    }
  }
  if (ctx.has(OPT_APPEND_NEWLINE)) {
    if (!ctx.out.reserve(1)) {
      return nullptr;
    }
    ctx.out.put_unchecked('\n');
  }
  return ctx.out.finish();
}

} // namespace vornide::dumps
