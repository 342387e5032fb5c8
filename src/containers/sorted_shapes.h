// The sorted key order of dicts already written in this call, a few per
// nesting depth, for OPT_SORT_KEYS.
//
// Documents repeat dict shapes: a list of records built by one constructor,
// or decoded by a parser that shares its key objects, has the same key
// objects in the same insertion order in every record. Such a dict's sorted
// order is then known without converting and comparing its keys again: the
// remembered shape at its depth is checked key by key (pointer equality) and
// its order reused. Keys are held by strong references, so a remembered
// pointer can never be a freed object's address reused by another key, and
// the UTF-8 views taken from them stay valid. Shapes are remembered for one
// dumps() call only.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "module/py_ref.h"
#include "module/thread_scratch.h"

namespace vornide::containers {

// A dict of one key needs no order; more than SHAPE_MAX_KEYS keys are rare
// enough not to be worth the room. Each depth keeps a
// few shapes, told apart by size, because records usually nest dicts of other
// shapes at the same depth (a user record beside its list of entities).
inline constexpr std::size_t SHAPE_MIN_KEYS = 2;
inline constexpr std::size_t SHAPE_MAX_KEYS = 64;
inline constexpr std::uint32_t SHAPE_DEPTHS = 8;
inline constexpr std::size_t SHAPE_WAYS = 4;

struct SortedShape {
  struct Member {
    const char *bytes; // UTF-8 of the key, owned by the key object
    std::size_t len;
    std::size_t index; // the member's position in insertion order
  };
  std::size_t size = 0;     // members of the remembered shape; 0: none
  std::size_t held = 0;     // keys[0, held) hold references
  Ref keys[SHAPE_MAX_KEYS]; // insertion order
  Member sorted[SHAPE_MAX_KEYS];

  // Starts remembering a new shape: keys are added with add_key, then
  // sorted[] is filled and size set, once the shape is complete.
  void forget() noexcept {
    size = 0;
    for (std::size_t i = 0; i < held; ++i) {
      keys[i].reset();
    }
    held = 0;
  }
  void add_key(PyObject *key) noexcept { keys[held++] = Ref::borrow(key); }
};

// The slots, kept per thread as scratch so that their memory (at most
// SHAPE_DEPTHS * SHAPE_WAYS slots of about 2 KiB) is allocated once, not per
// call. They hold key references only while a call has them: trim(), run
// when the call gives them back, forgets every shape.
class SortedShapes {
public:
  // The slot for a dict of `size` members at nesting depth `depth` (1 for the
  // outermost container): the shape of that size remembered there, else a
  // slot to remember it in, or null when such dicts are not remembered.
  // Slots of different depths are distinct, so a dict's nested dicts never
  // take the slot it is being written from. Null also when a slot cannot be
  // allocated (no error is set: this is only a shortcut).
  SortedShape *slot(std::uint32_t depth, std::size_t size) noexcept {
    if (depth == 0 || depth > SHAPE_DEPTHS || size < SHAPE_MIN_KEYS || size > SHAPE_MAX_KEYS) {
      return nullptr;
    }
    Level &level = levels_[depth - 1];
    for (std::unique_ptr<SortedShape> &way : level.ways) {
      if (way && way->size == size) {
        return way.get();
      }
    }
    // Not seen at this depth: replace the ways in turn.
    std::unique_ptr<SortedShape> &victim = level.ways[level.next];
    level.next = (level.next + 1) % SHAPE_WAYS;
    if (!victim) {
      victim.reset(new (std::nothrow) SortedShape());
    }
    return victim.get();
  }

  void trim(std::size_t) noexcept {
    for (Level &level : levels_) {
      for (std::unique_ptr<SortedShape> &way : level.ways) {
        if (way) {
          way->forget();
        }
      }
    }
  }

private:
  struct Level {
    std::unique_ptr<SortedShape> ways[SHAPE_WAYS];
    std::size_t next = 0;
  };
  Level levels_[SHAPE_DEPTHS];
};

// One call's use of the thread's slots, taken at the first sorted dict.
class SortedShapesLease {
public:
  SortedShape *slot(std::uint32_t depth, std::size_t size) noexcept {
    if (!acquired_) {
      acquired_ = true;
      shapes_ = lease_.acquire();
    }
    return shapes_ != nullptr ? shapes_->slot(depth, size) : nullptr;
  }

private:
  module::ScratchLease<SortedShapes> lease_;
  SortedShapes *shapes_ = nullptr;
  bool acquired_ = false;
};

} // namespace vornide::containers
