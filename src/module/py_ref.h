// Owning reference to a Python object.
//
// The only place besides the module's clear hook where references are dropped
// by hand. Construction from a raw pointer is always explicit about ownership:
// `steal` takes over a reference the caller already owns (a new reference from
// an API call), `borrow` takes a new one.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>
#include <utility>

namespace vornide {

class Ref {
public:
  Ref() noexcept = default;
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  Ref &operator=(Ref &&other) noexcept {
    if (this != &other) {
      reset();
      obj_ = other.obj_;
      other.obj_ = nullptr;
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  [[nodiscard]] static Ref steal(PyObject *obj) noexcept { return Ref(obj); }
  [[nodiscard]] static Ref borrow(PyObject *obj) noexcept {
    Py_XINCREF(obj);
    return Ref(obj);
  }

  // Takes over the reference an owning raw word holds (a word of the module
  // state, which CPython allocates as plain zeroed memory) and empties the
  // word first, so that code run by a later drop never sees it.
  [[nodiscard]] static Ref take(PyObject **word) noexcept {
    return Ref(std::exchange(*word, nullptr));
  }

  PyObject *get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

  // A new reference to the object, for the caller; this holder keeps its own.
  [[nodiscard]] PyObject *new_reference() const noexcept { return Py_XNewRef(obj_); }

  // Hands the reference to the caller; this holder becomes empty.
  [[nodiscard]] PyObject *release() noexcept { return std::exchange(obj_, nullptr); }

  void reset() noexcept {
    PyObject *old = std::exchange(obj_, nullptr);
    Py_XDECREF(old);
  }

  // Drops the reference an owning raw word holds and leaves the word null:
  // Py_CLEAR for the words of the module state.
  static void clear_word(PyObject **word) noexcept { Ref dropped = take(word); }

private:
  explicit Ref(PyObject *obj) noexcept : obj_(obj) {}
  PyObject *obj_ = nullptr;
};

// Owned references kept together and dropped together when the holder goes:
// for code that keeps a run of objects alive while user code may run. Room
// for N inline; reserve() allocates once for more.
template <std::size_t N> class RefArray {
public:
  RefArray() noexcept = default;
  RefArray(const RefArray &) = delete;
  RefArray &operator=(const RefArray &) = delete;
  ~RefArray() {
    for (std::size_t i = 0; i < count_; ++i) {
      Py_DECREF(items_[i]);
    }
    if (items_ != inline_) {
      PyMem_Free(items_);
    }
  }

  // Room for n references in all. False with MemoryError set.
  [[nodiscard]] bool reserve(std::size_t n) noexcept {
    if (n <= capacity_) {
      return true;
    }
    auto *grown = static_cast<PyObject **>(PyMem_Calloc(n, sizeof(PyObject *)));
    if (grown == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    std::memcpy(grown, items_, count_ * sizeof(PyObject *));
    if (items_ != inline_) {
      PyMem_Free(items_);
    }
    items_ = grown;
    capacity_ = n;
    return true;
  }

  // Takes a new reference to `obj` (borrowed). The room must be reserved.
  void push_new_ref(PyObject *obj) noexcept { items_[count_++] = Py_NewRef(obj); }

  std::size_t size() const noexcept { return count_; }
  PyObject *get(std::size_t i) const noexcept { return items_[i]; }

private:
  PyObject **items_ = inline_;
  std::size_t count_ = 0;
  std::size_t capacity_ = N;
  PyObject *inline_[N];
};

} // namespace vornide
