// Hashes of the long ASCII object keys ahead of the builder, computed four
// at a time (sip_hash.h) and handed out as the builder makes each key.
//
// Short keys come from the key cache already hashed; a key longer than the
// cache takes would be hashed alone by its dict insertion. Once a document
// has shown a few such keys, a window of the next ones is found on the tape
// (String records marked as keys), their hashes are computed in batches,
// and each new key str gets its hash stored before it is inserted. The
// builder meets keys in tape order, so the window is consumed front to back;
// a key the builder takes from elsewhere (a record shape's own key object)
// is simply passed over.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "decode/tape.h"

namespace vornide::decode {

// Long keys a document shows before the tape is searched for more: a
// document with one or two long keys never pays for the search.
inline constexpr std::uint32_t LONG_KEYS_BEFORE_SEARCH = 4;
// Keys hashed per search of the tape: 1 KiB of results on the stack, and
// texts that stay in the first-level cache until their strs are made.
inline constexpr std::size_t LONG_KEY_WINDOW = 64;

class LongKeys {
public:
  explicit LongKeys(const Node *tape_end) noexcept : end_(tape_end) {}
  LongKeys(const LongKeys &) = delete;
  LongKeys &operator=(const LongKeys &) = delete;

  // The hash for the key `record`, a String record of more than
  // KEY_CACHE_MAX_LEN bytes, when the window holds it and its text is
  // ASCII (so true also says it is). Records must be asked for in tape
  // order.
  [[nodiscard]] bool take(const Node *record, Py_hash_t *hash) noexcept {
    for (;;) {
      while (next_ < count_ && window_[next_].record < record) {
        ++next_;
      }
      if (next_ < count_) {
        break;
      }
      if (!refill(record)) {
        return false;
      }
    }
    if (window_[next_].record != record) {
      return false;
    }
    *hash = window_[next_++].hash;
    return *hash != -1;
  }

private:
  struct Entry {
    const Node *record;
    Py_hash_t hash; // -1 (never a str's hash) when the text is not ASCII
  };

  // Searches the tape from `from` (or from where the last search stopped)
  // for the next window of long ASCII keys and hashes them. False when the
  // document has not yet shown enough long keys, or none are left.
  [[nodiscard]] bool refill(const Node *from) noexcept;

  const Node *const end_;
  const Node *searched_ = nullptr; // records before it have been searched
  std::uint32_t met_ = 0;          // long keys met before the first search
  std::uint32_t count_ = 0;        // entries in the window
  std::uint32_t next_ = 0;         // the first entry not yet taken or passed
  Entry window_[LONG_KEY_WINDOW];
};

} // namespace vornide::decode
