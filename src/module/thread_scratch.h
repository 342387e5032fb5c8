// Working memory kept per operating-system thread from call to call.
//
// Both directions need large scratch areas whose size follows the document:
// the encoder its output, the decoder the parser's buffers. Allocating them
// per call would touch fresh pages every time (on this class of machine a
// page fault costs more than encoding or parsing the 4 KiB in it), so each
// thread keeps its scratch between calls. It holds no Python object, so every
// interpreter that runs on the thread may use it, one call at a time.
//
// A ScratchLease lends the thread's scratch to one call:
// - when the scratch is already lent (a call nested in a `default` callable,
//   or a decode started by a finalizer while objects are being built), or
//   already destroyed (a call from another thread-exit hook), the lease
//   makes a private scratch instead and frees it when it ends;
// - when it ends, the thread's scratch is trimmed to SCRATCH_KEPT_BYTES, so
//   that one huge document does not pin memory of its size for the rest of
//   the thread's life (a pool of 32 worker threads that each once received a
//   large request would otherwise hold 32 times that);
// - the thread's scratch itself is freed at thread exit.
//
// `T` is default-constructible without allocating, holds no Python object,
// and has `void trim(std::size_t keep) noexcept`, which frees memory until at
// most `keep` bytes of capacity remain.
#pragma once

#include <cstddef>
#include <new>

namespace vornide::module {

// What a thread keeps of one kind of scratch after a call. Large enough for
// every document of the benchmark corpus (parser memory is about 6 bytes per
// document byte plus 16 per token: 28 MiB for marine_ik's 2.9 MB, 21 MiB for
// gsoc-2018's 3.3 MB; the largest output is 3 MB), so repeated calls on
// documents of that size allocate nothing and touch no fresh pages; small
// enough that a thread that once handled a huge document keeps at most this
// much of it.
inline constexpr std::size_t SCRATCH_KEPT_BYTES = std::size_t{32} << 20;

namespace detail {

// One set per scratch type and thread. The pointer and the flags are plain
// thread-locals without destructors, so they stay readable during thread
// exit after the owner below has run.
template <class T> struct ThreadScratchSlot {
  static inline thread_local T *scratch = nullptr;
  static inline thread_local bool in_use = false;
  static inline thread_local bool destroyed = false;

  struct Owner {
    // Set on a thread's first acquire. A store, unlike merely taking the
    // address, cannot be dropped by the compiler, so it always reaches the
    // thread-local's initialisation, which registers the destructor below.
    // (With `(void)&owner` the destructor never ran for this inline member
    // of a class template, and every thread that exited leaked its scratch.)
    bool armed = false;

    Owner() noexcept = default;
    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;
    ~Owner() {
      delete scratch;
      scratch = nullptr;
      destroyed = true;
    }
  };
  // Constructed on a thread's first use; its destructor runs at thread exit.
  static inline thread_local Owner owner;
};

} // namespace detail

template <class T> class ScratchLease {
public:
  ScratchLease() noexcept = default;
  ScratchLease(const ScratchLease &) = delete;
  ScratchLease &operator=(const ScratchLease &) = delete;
  ~ScratchLease() { release(); }

  // The thread's scratch, or a private one when it is lent or destroyed.
  // Null when a scratch record cannot be allocated (no exception is set).
  // Call at most once per lease.
  [[nodiscard]] T *acquire() noexcept {
    using Slot = detail::ThreadScratchSlot<T>;
    if (!Slot::destroyed && !Slot::in_use) {
      if (Slot::scratch == nullptr) {
        Slot::owner.armed = true; // registers the thread-exit destructor
        Slot::scratch = new (std::nothrow) T();
      }
      if (Slot::scratch != nullptr) {
        Slot::in_use = true;
        shared_ = true;
        scratch_ = Slot::scratch;
        return scratch_;
      }
    }
    scratch_ = new (std::nothrow) T();
    return scratch_;
  }

  // Gives the scratch back (trimmed), or frees a private one. Idempotent.
  void release() noexcept {
    if (scratch_ == nullptr) {
      return;
    }
    if (shared_) {
      scratch_->trim(SCRATCH_KEPT_BYTES);
      detail::ThreadScratchSlot<T>::in_use = false;
    } else {
      delete scratch_;
    }
    scratch_ = nullptr;
    shared_ = false;
  }

  [[nodiscard]] T *get() const noexcept { return scratch_; }

private:
  T *scratch_ = nullptr;
  bool shared_ = false;
};

} // namespace vornide::module
