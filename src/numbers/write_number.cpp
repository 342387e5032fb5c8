#include "numbers/write_number.h"

#include "dumps/encode_error.h"

namespace vornide::numbers {

namespace {

// Releases an int's exported digits when the write is done, whichever way.
class ExportedDigits {
public:
  explicit ExportedDigits(PyLongExport *exported) noexcept : exported_(exported) {}
  ExportedDigits(const ExportedDigits &) = delete;
  ExportedDigits &operator=(const ExportedDigits &) = delete;
  ~ExportedDigits() {
    if (exported_ != nullptr) {
      PyLong_FreeExport(exported_);
    }
  }

private:
  PyLongExport *exported_;
};

// The magnitude of exported digits as an unsigned 64-bit value; false when
// it needs more than 64 bits. Exported digits are the int's own: `digit`
// words of PyLong_SHIFT bits, least significant first (the layout the
// headers describe and PyLong_GetNativeLayout reports).
[[nodiscard]] bool fold_digits(const PyLongExport &exported, std::uint64_t *out) noexcept {
  static_assert(PyLong_SHIFT <= 32);
  constexpr std::size_t MAX_DIGITS = (64 + PyLong_SHIFT - 1) / PyLong_SHIFT;
  const auto count = static_cast<std::size_t>(exported.ndigits);
  if (count > MAX_DIGITS) {
    return false;
  }
  // At most 64 + PyLong_SHIFT - 1 bits: no digit is lost before the check.
  const auto *digits = static_cast<const digit *>(exported.digits);
  unsigned __int128 acc = 0;
  for (std::size_t k = count; k-- > 0;) {
    acc = (acc << PyLong_SHIFT) | digits[k];
  }
  if ((acc >> 64) != 0) {
    return false;
  }
  *out = static_cast<std::uint64_t>(acc);
  return true;
}

} // namespace

bool write_int_slow(dumps::EncodeContext *ctx, PyLongExport *wide) noexcept {
  ExportedDigits release(wide);
  if (ctx->has(dumps::OPT_STRICT_INTEGER)) {
    dumps::raise_type_error("Integer exceeds 53-bit range");
    return false;
  }
  // Without OPT_STRICT_INTEGER, write_int comes here only with the digits.
  std::uint64_t u = 0;
  if (wide->negative != 0 || !fold_digits(*wide, &u)) {
    dumps::raise_type_error("Integer exceeds 64-bit range");
    return false;
  }
  if (!ctx->out.reserve(20)) {
    return false;
  }
  ctx->out.set_end(write_u64(u, ctx->out.cursor()));
  return true;
}

} // namespace vornide::numbers
