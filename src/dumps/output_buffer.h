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
// allocator reuse the block that the previous result freed. What a thread
// keeps after a call is bounded (module/thread_scratch.h).
//
// Writers call `reserve(n)` once for a run of at most n bytes, then store at
// `cursor()` and `advance`. The capacity test is the only per-write check;
// growth is out of line.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>

#include "module/thread_scratch.h"
#include "numbers/float_format.h"

namespace vornide::dumps {

// The block an OutputBuffer writes into, kept per thread between calls
// (module/thread_scratch.h). Its contents never outlive a call.
struct OutputScratch {
  char *data = nullptr;
  std::size_t cap = 0;

  OutputScratch() noexcept = default;
  OutputScratch(const OutputScratch &) = delete;
  OutputScratch &operator=(const OutputScratch &) = delete;
  ~OutputScratch();

  // Frees the block when it is larger than `keep` bytes.
  void trim(std::size_t keep) noexcept;
};

// Owns its storage for the length of one dumps call: whatever way the call
// ends, the destructor gives the scratch back (or frees a private block).
// Default-constructed it holds nothing; `init` makes it usable.
struct OutputBuffer {
  char *data = nullptr;
  std::size_t len = 0;
  std::size_t cap = 0;
  // How the floats of this output have been converted so far (the float
  // writers keep it; numbers/float_format.h).
  numbers::FloatHint float_hint;

  OutputBuffer() noexcept = default;
  OutputBuffer(const OutputBuffer &) = delete;
  OutputBuffer &operator=(const OutputBuffer &) = delete;
  ~OutputBuffer() = default; // the lease gives the storage back

  // Takes the thread's scratch (or a private block when the scratch is lent
  // to an outer call or gone) with room for at least `capacity` bytes.
  // False with MemoryError set.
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
  // Drops everything written after the first `new_len` bytes (new_len <= len).
  void truncate(std::size_t new_len) noexcept { len = new_len; }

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
  // exception set. Gives the storage back either way; the buffer is empty
  // afterwards.
  [[nodiscard]] PyObject *finish() noexcept;

private:
  module::ScratchLease<OutputScratch> lease_;
};

} // namespace vornide::dumps
