/*
 * Raises the error for ints that write_int has already rejected; no range is checked here.
 */
#include "numbers/write_number.h"

#include "dumps/encode_error.h"

namespace vornide::numbers {

bool refuse_int(dumps::EncodeContext *ctx) noexcept {
  if (ctx->has(dumps::OPT_STRICT_INTEGER)) {
    dumps::raise_type_error("Integer exceeds 53-bit range");
  } else {
    dumps::raise_type_error("Integer exceeds 64-bit range");
  }
  // Always false, so write_int can return this call directly as its own failure.
  return false;
}

} // namespace vornide::numbers
