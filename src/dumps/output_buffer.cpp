#include "dumps/output_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vornide::dumps {

namespace {

// Outputs at least this long are written straight into their bytes object.
// Below it the scratch and the copy are faster (at 1 KiB by about 4 %); from
// here on the copy costs more than the bytes object made up front.
constexpr std::size_t DIRECT_MIN_BYTES = std::size_t{16} << 10;

// Room beyond the expected length. Kept this small on purpose: glibc maps a
// block afresh, page faults and all, whenever it is at least its moving
// threshold, which follows the size of the last mapped block freed, that is
// of a result about the expected length. A request an eighth larger was
// above it on every call (839 fresh pages per call for 100,000 datetimes,
// twice msgspec's time); the expected length plus a little stays below it,
// comes from the heap, and an output that outgrows it goes on in the scratch
// (OutputBuffer::grow).
constexpr std::size_t DIRECT_SLACK_BYTES = 64;

} // namespace

OutputScratch::~OutputScratch() { std::free(data); }

bool OutputScratch::replace_block(std::size_t size) noexcept {
  // Nothing in the block is worth keeping: free first, so that the old and
  // the new block are never both held.
  std::free(data);
  data = static_cast<char *>(std::malloc(size));
  cap = data != nullptr ? size : 0;
  return data != nullptr;
}

void OutputScratch::note_output(std::size_t len) noexcept {
  if (len < DIRECT_MIN_BYTES && expected_len == 0) {
    return; // small outputs, and none large among the recent ones
  }
  // The largest output of the last 8 to 16 calls: calls that take turns with
  // outputs of different sizes expect the largest, so that none of them has
  // to grow its object (any forgetting between two such calls made every
  // larger one grow, and growing maps and copies), and one huge output is
  // forgotten soon. At most what a thread may keep; small outputs count as
  // none.
  const std::size_t counted =
      len >= DIRECT_MIN_BYTES ? std::min(len, module::SCRATCH_KEPT_BYTES) : 0;
  recent_max_len = std::max(recent_max_len, counted);
  if (++calls_since_rotation == 8) {
    earlier_max_len = recent_max_len;
    recent_max_len = 0;
    calls_since_rotation = 0;
  }
  expected_len = std::max(recent_max_len, earlier_max_len);
}

void OutputScratch::trim(std::size_t keep) noexcept {
  if (cap > keep) {
    std::free(data);
    data = nullptr;
    cap = 0;
  }
}

bool OutputBuffer::init(std::size_t capacity) noexcept {
  len = 0;
  OutputScratch *scratch = lease_.acquire();
  if (scratch == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  const std::size_t expected = scratch->expected_len;
  if (expected != 0) {
    cap = std::max(capacity, expected + DIRECT_SLACK_BYTES);
    bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap));
    if (bytes_ == nullptr) {
      cap = 0;
      lease_.release();
      return false;
    }
    data = PyBytes_AS_STRING(bytes_);
    return true;
  }
  if (scratch->cap < capacity && !scratch->replace_block(capacity)) {
    lease_.release();
    PyErr_NoMemory();
    return false;
  }
  data = scratch->data;
  cap = scratch->cap;
  return true;
}

bool OutputBuffer::grow(std::size_t n) noexcept {
  const std::size_t new_cap = std::max(cap * 2, len + n);
  OutputScratch *scratch = lease_.get();
  if (bytes_ != nullptr) {
    // Longer than expected: the rest goes into the scratch, as a small
    // output's does. Growing the bytes object instead copied as much, and
    // mapped a block twice the size afresh (a third more page faults for
    // outputs that grow from call to call).
    if (scratch->cap < len + n && !scratch->replace_block(new_cap)) {
      Py_CLEAR(bytes_);
      data = nullptr;
      len = cap = 0;
      PyErr_NoMemory();
      return false;
    }
    std::memcpy(scratch->data, data, len);
    Py_CLEAR(bytes_);
    data = scratch->data;
    cap = scratch->cap;
    return true;
  }
  char *block = static_cast<char *>(std::realloc(data, new_cap));
  if (block == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  data = scratch->data = block;
  cap = scratch->cap = new_cap;
  return true;
}

PyObject *OutputBuffer::finish() noexcept {
  lease_.get()->note_output(len);
  PyObject *result;
  if (bytes_ != nullptr) {
    // Shrinking a block of this size gives its tail back in place.
    result = _PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(len)) == 0 ? bytes_ : nullptr;
    bytes_ = nullptr;
  } else {
    result = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len));
  }
  lease_.release();
  data = nullptr;
  len = cap = 0;
  return result;
}

} // namespace vornide::dumps
