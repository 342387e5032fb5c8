// The encoder's output.
//
// Small outputs are written into per-thread scratch memory that is kept from
// call to call, and copied into an exact-size bytes object at the end: for a
// few hundred bytes the copy costs less than making a bytes object of a
// guessed size and shrinking it (CPython's small-object allocator shrinks by
// allocating anew and copying). Reused scratch is already mapped: on this
// class of machine a page fault costs more than encoding the 4 KiB in it.
//
// Large outputs are written straight into their bytes object, sized from the
// recent outputs on the thread, and shrunk in place at the end. The copy out
// of the scratch was about a tenth of encoding a 500 KB document whose
// objects were cold in the caches (what a server encoding fresh data sees),
// and it read the scratch back from beyond the caches. Sized as the largest
// recent output plus a few bytes, the block the previous result freed is
// usually free again and fits, so the allocator hands back memory that is
// already mapped instead of mapping fresh pages (output_buffer.cpp has why
// the margin is small). What a thread keeps after a call is bounded
// (module/thread_scratch.h): the scratch, and the expected length.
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
  // How long the next output written with this scratch lent is expected to
  // be: 0 while recent outputs were small, else how large its bytes object
  // is made (note_output).
  std::size_t expected_len = 0;
  // The longest outputs in this and in the previous round of 8 calls; kept
  // up to date while large outputs are being written.
  std::size_t recent_max_len = 0;
  std::size_t earlier_max_len = 0;
  unsigned calls_since_rotation = 0;

  OutputScratch() noexcept = default;
  OutputScratch(const OutputScratch &) = delete;
  OutputScratch &operator=(const OutputScratch &) = delete;
  ~OutputScratch();

  // Frees the block when it is larger than `keep` bytes.
  void trim(std::size_t keep) noexcept;

  // Frees the block and allocates one of `size` bytes in its place. False
  // (and no block) when the memory cannot be had.
  [[nodiscard]] bool replace_block(std::size_t size) noexcept;

  // Counts an output of `len` bytes towards expected_len, after every call.
  void note_output(std::size_t len) noexcept;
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
  // The lease gives the scratch back; an unfinished bytes object is released.
  ~OutputBuffer() { Py_XDECREF(bytes_); }

  // Takes the thread's scratch (or a private one when the scratch is lent to
  // an outer call or gone) and makes room for at least `capacity` bytes: in
  // a bytes object when the last output was large, else in the scratch's
  // block. False with MemoryError set.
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
  // Unused for small outputs; for large ones, the bytes object written into
  // (data points into it).
  PyObject *bytes_ = nullptr;
  module::ScratchLease<OutputScratch> lease_;
};

} // namespace vornide::dumps
