#include "dumps/dispatch.h"

#include "datetime/date_time.h"
#include "dumps/dispatch-inl.h"
#include "dumps/encode_error.h"
#include "module/py_ref.h"
#include "module/type_cache.h"
#include "numpy/numpy_writer.h"

namespace vornide::dumps {

bool dispatch(EncodeContext *ctx, PyObject *value) noexcept { return dispatch_inline(ctx, value); }

bool enter_container(EncodeContext *ctx) noexcept {
  if (ctx->depth < MAX_DEPTH) [[likely]] {
    ctx->depth += 1;
    return true;
  }
  raise_type_error("Recursion limit reached");
  return false;
}

namespace {

// default() may be active for results nested up to this deep.
constexpr std::uint32_t MAX_DEFAULT_DEPTH = 254;

} // namespace

DefaultOutcome default_step(EncodeContext *ctx, PyObject *value, PyTypeObject *type) noexcept {
  if (ctx->default_fn == nullptr) {
    raise_not_serializable(type, nullptr);
    return DefaultOutcome::failed;
  }
  if (ctx->default_depth > MAX_DEFAULT_DEPTH) {
    raise_type_error("default serializer exceeds recursion limit");
    return DefaultOutcome::failed;
  }
  Ref result = Ref::steal(PyObject_CallOneArg(ctx->default_fn, value));
  if (!result) {
    // Whatever default() raised, the caller sees a TypeError naming the
    // type, caused by the original exception.
    raise_not_serializable(type, PyErr_GetRaisedException());
    return DefaultOutcome::default_raised;
  }
  ctx->default_depth += 1;
  const bool ok = dispatch_inline(ctx, result.get());
  ctx->default_depth -= 1;
  return ok ? DefaultOutcome::written : DefaultOutcome::failed;
}

bool dispatch_fallback(EncodeContext *ctx, PyObject *value, PyTypeObject *type) noexcept {
  bool ok;
  if (ctx->datetime_known && settled_as_date_time(ctx, value, type, &ok)) {
    return ok;
  }
  // Subclasses of the core types, by flag bits only: an IntEnum member is its
  // integer, a StrEnum member its text, an OrderedDict an object. float and
  // tuple subclasses are deliberately not containers or numbers here.
  if (!ctx->has(OPT_PASSTHROUGH_SUBCLASS)) {
    unsigned long flags = type->tp_flags;
    if (flags & Py_TPFLAGS_UNICODE_SUBCLASS) {
      return strings::write_str(ctx, value);
    }
    if (flags & Py_TPFLAGS_LONG_SUBCLASS) {
      return numbers::write_int(ctx, value);
    }
    if (flags & Py_TPFLAGS_DICT_SUBCLASS) {
      return containers::write_dict(ctx, value);
    }
    if (flags & Py_TPFLAGS_LIST_SUBCLASS) {
      return containers::write_list(ctx, value);
    }
  }
  // User code run earlier in this call (default, utcoffset) may have imported
  // the datetime module; without such code nothing can have changed.
  if (!ctx->has(OPT_PASSTHROUGH_DATETIME) && !ctx->datetime_known && ctx->may_run_user_code) {
    if (!ctx->find_datetime_types()) {
      return false;
    }
    if (ctx->datetime_known && settled_as_date_time(ctx, value, type, &ok)) {
      return ok;
    }
  }
  if (ctx->has(OPT_SERIALIZE_NUMPY)) {
    module::TypeCache *cache = ctx->type_cache();
    bool known = cache->numpy_module != nullptr && module::is_numpy_type(cache, type);
    if (!known && !ctx->numpy_lookup_tried) {
      ctx->numpy_lookup_tried = true;
      module::TypeLookup found = module::lookup_numpy_types(ctx->state);
      if (found == module::TypeLookup::error) {
        return false;
      }
      known = found == module::TypeLookup::found && module::is_numpy_type(cache, type);
    }
    if (known) {
      return numpy::write_numpy_value(ctx, value, type);
    }
  }
  return default_step(ctx, value, type) == DefaultOutcome::written;
}

} // namespace vornide::dumps
