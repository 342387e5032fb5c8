// Error and note texts, built without exceptions.
//
// The module is compiled with -fno-exceptions, so a std::string that fails
// to allocate ends the process. Every message the module composes at run time
// is built here instead: the text starts in a buffer inside the object (large
// enough for every fixed message and most composed ones) and grows through
// PyMem, so that running out of memory is a MemoryError like any other.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "numbers/int_format.h"

namespace vornide::module {

class MessageText {
public:
  MessageText() noexcept = default;
  MessageText(const MessageText &) = delete;
  MessageText &operator=(const MessageText &) = delete;
  ~MessageText() {
    if (data_ != inline_) {
      PyMem_Free(data_);
    }
  }

  // Appends bytes. False with MemoryError set; the text is then unchanged.
  [[nodiscard]] bool append(const char *text, std::size_t len) noexcept {
    if (cap_ - len_ < len && !grow(len)) {
      return false;
    }
    if (len != 0) {
      std::memcpy(data_ + len_, text, len);
      len_ += len;
    }
    return true;
  }
  template <std::size_t N> [[nodiscard]] bool append(const char (&text)[N]) noexcept {
    return append(text, N - 1);
  }
  // A NUL-terminated text.
  [[nodiscard]] bool append_cstr(const char *text) noexcept {
    return append(text, std::strlen(text));
  }
  // Signed decimal.
  [[nodiscard]] bool append_i64(std::int64_t v) noexcept {
    char digits[20];
    return append(digits, static_cast<std::size_t>(numbers::write_i64(v, digits) - digits));
  }
  // "0x" and lower-case hexadecimal digits without leading zeros.
  [[nodiscard]] bool append_hex(std::uint32_t v) noexcept {
    char digits[10] = {'0', 'x'};
    int n = 1;
    while (n < 8 && (v >> (4 * n)) != 0) {
      ++n;
    }
    for (int i = 0; i < n; ++i) {
      digits[2 + i] = "0123456789abcdef"[(v >> (4 * (n - 1 - i))) & 0xF];
    }
    return append(digits, static_cast<std::size_t>(2 + n));
  }

  // The text so far; not NUL-terminated.
  const char *data() const noexcept { return data_; }
  std::size_t size() const noexcept { return len_; }

private:
  // Room for `more` bytes after the text: at least double, never less than
  // needed. Out of line: most texts fit the inline buffer.
  [[gnu::noinline, gnu::cold]] bool grow(std::size_t more) noexcept {
    if (more > PY_SSIZE_T_MAX - len_) {
      PyErr_NoMemory();
      return false;
    }
    const std::size_t need = len_ + more;
    const std::size_t cap = cap_ * 2 > need ? cap_ * 2 : need;
    char *grown = static_cast<char *>(PyMem_Malloc(cap));
    if (grown == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    std::memcpy(grown, data_, len_);
    if (data_ != inline_) {
      PyMem_Free(data_);
    }
    data_ = grown;
    cap_ = cap;
    return true;
  }

  static constexpr std::size_t INLINE_CAPACITY = 160;
  char *data_ = inline_;
  std::size_t len_ = 0;
  std::size_t cap_ = INLINE_CAPACITY;
  char inline_[INLINE_CAPACITY];
};

} // namespace vornide::module
