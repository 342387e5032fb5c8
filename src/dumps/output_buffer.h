// The encoder's output.
//
// Bytes are written into per-thread scratch memory that is kept from call to
// call, and copied into an exact-size bytes object at the end. Writing
// straight into a fresh, over-sized bytes object and shrinking it looks
// cheaper, but on this class of machine touching freshly mapped pages costs
// ~11 us per 4 KiB: for a 2 MB document, a new large block per call (which
// glibc maps fresh whenever it is above its moving mmap threshold) cost more
// in page faults than the whole encoding. Reused scratch is already mapped;
// the final copy runs at memcpy speed, and an exact-size result lets the
// allocator reuse the block that the previous result freed.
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
  char *data;
  std::size_t len;
  std::size_t cap;
  // True while `data` is this thread's shared scratch (else a private block
  // owned by this buffer: a nested dumps call, or one during thread exit).
  bool uses_thread_scratch;

  // Takes the thread's scratch (or a private block of `capacity` bytes when
  // the scratch is busy or gone). False with MemoryError set.
  [[nodiscard]] bool init(std::size_t capacity) noexcept;

  // Makes at least n bytes free. False with MemoryError set when the memory
  // cannot be had.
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

  // The written bytes as a new exact-size bytes object, or null with an
  // exception set. Releases the storage either way.
  [[nodiscard]] PyObject *finish() noexcept;
  // Releases the storage.
  void discard() noexcept;
};

} // namespace vornide::dumps
