#include "numbers/write_number.h"

#include "dumps/encode_error.h"

namespace vornide::numbers {

bool write_int_slow(dumps::EncodeContext *ctx, PyObject *obj, int overflow) noexcept {
  if (overflow == 0) {
    // write_int passes 0 only when the conversion raised (a value outside the
    // 53-bit range under OPT_STRICT_INTEGER comes with overflow 1): its own
    // error passes through.
    return false;
  }
  if (ctx->has(dumps::OPT_STRICT_INTEGER)) {
    dumps::raise_type_error("Integer exceeds 53-bit range");
    return false;
  }
  if (overflow < 0) {
    dumps::raise_type_error("Integer exceeds 64-bit range");
    return false;
  }
  unsigned long long u = PyLong_AsUnsignedLongLong(obj);
  if (u == ~0ULL && PyErr_Occurred()) {
    PyErr_Clear();
    dumps::raise_type_error("Integer exceeds 64-bit range");
    return false;
  }
  if (!ctx->out.reserve(20)) {
    return false;
  }
  ctx->out.set_end(write_u64(static_cast<std::uint64_t>(u), ctx->out.cursor()));
  return true;
}

} // namespace vornide::numbers
