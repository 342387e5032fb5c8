// The encoder's output, written straight into the storage of the bytes object
// that becomes the result, so the common case ends with an in-place shrink and
// no copy.
//
// Writers call `reserve(n)` once for a run of at most n bytes, then store at
// `cursor()` and `advance`. The capacity test is the only per-write check;
// growth is out of line.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>

namespace vornide::dumps {

struct OutputBuffer {
  // Heap storage, used only after a bytes allocation failed during growth.
  struct HeapVector {
    std::size_t cap;
    char *ptr;
    std::size_t len;
  } heap_fallback;
  PyObject *bytes; // owned; null in heap mode
  char *data;
  std::size_t len;
  std::size_t cap;

  // Starts in bytes mode with `capacity` bytes. False with an exception set.
  [[nodiscard]] bool init(std::size_t capacity) noexcept;

  // Makes at least n bytes free. False (MemoryError set) only when neither a
  // bytes object nor a heap block of the needed size can be had.
  [[nodiscard]] bool reserve(std::size_t n) noexcept {
    if (cap - len >= n) [[likely]] {
      return true;
    }
    return grow(n);
  }
  [[nodiscard]] bool grow(std::size_t n) noexcept;

  char *cursor() noexcept { return data + len; }
  void advance(std::size_t n) noexcept { len += n; }
  void set_end(char *end) noexcept { len = static_cast<std::size_t>(end - data); }

  // Unchecked appends: the caller has reserved the room.
  void put_unchecked(char c) noexcept { data[len++] = c; }
  void put_unchecked(const char *s, std::size_t n) noexcept {
    std::memcpy(data + len, s, n);
    len += n;
  }
  template <std::size_t N> void put_literal_unchecked(const char (&s)[N]) noexcept {
    put_unchecked(s, N - 1);
  }

  // Hands the storage over as an exact-size bytes object (new reference), or
  // null with an exception set. The buffer is empty afterwards either way.
  [[nodiscard]] PyObject *finish() noexcept;
  // Releases whatever storage the buffer owns.
  void discard() noexcept;
};

} // namespace vornide::dumps
