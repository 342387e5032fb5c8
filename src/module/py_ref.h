// Owning reference to a Python object.
//
// The only place besides the module's clear hook where references are dropped
// by hand. Construction from a raw pointer is always explicit about ownership:
// `steal` takes over a reference the caller already owns (a new reference from
// an API call), `borrow` takes a new one.
#pragma once

#include <Python.h>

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

private:
  explicit Ref(PyObject *obj) noexcept : obj_(obj) {}
  PyObject *obj_ = nullptr;
};

} // namespace vornide
