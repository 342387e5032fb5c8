// vornide._testing: private hooks for the test suite.
//
// Kept out of the public module so that its method table stays exactly
// dumps and loads. Exposes the fast and reference versions of each kernel so
// tests can check that they agree, and the binary32 formatter, which the
// public API reaches only through numpy.

#include <Python.h>

#include <cstring>

#include "decode/parser.h"
#include "dumps/output_buffer.h"
#include "module/py_ref.h"
#include "numbers/float_format.h"
#include "strings/write_str.h"

namespace vornide::testing {

namespace {

using EscapeFn = bool (*)(dumps::OutputBuffer &, const char *, std::size_t) noexcept;

PyObject *run_escape(PyObject *arg, EscapeFn fn) noexcept {
  char *data;
  Py_ssize_t len;
  if (PyBytes_AsStringAndSize(arg, &data, &len) < 0) {
    return nullptr;
  }
  dumps::OutputBuffer out;
  if (!out.init(16)) {
    return nullptr;
  }
  if (!fn(out, data, static_cast<std::size_t>(len))) {
    out.discard();
    return nullptr;
  }
  return out.finish();
}

PyObject *escape_fast(PyObject *, PyObject *arg) noexcept {
  return run_escape(arg, &strings::write_escaped);
}

PyObject *escape_reference(PyObject *, PyObject *arg) noexcept {
  return run_escape(arg, &strings::write_escaped_reference);
}

// Text of the binary32 value nearest to the given float (rounded by C).
PyObject *format_f32(PyObject *, PyObject *arg) noexcept {
  double d = PyFloat_AsDouble(arg);
  if (d == -1.0 && PyErr_Occurred()) {
    return nullptr;
  }
  char buf[32];
  char *end = numbers::write_f32(static_cast<float>(d), buf);
  return PyUnicode_FromStringAndSize(buf, end - buf);
}

PyObject *format_f64(PyObject *, PyObject *arg) noexcept {
  double d = PyFloat_AsDouble(arg);
  if (d == -1.0 && PyErr_Occurred()) {
    return nullptr;
  }
  char buf[32];
  char *end = numbers::write_f64(d, buf);
  return PyUnicode_FromStringAndSize(buf, end - buf);
}

struct KernelName {
  decode::Kernel kernel;
  const char *name;
};
constexpr KernelName kKernels[] = {
    {decode::Kernel::Scalar, "scalar"},
    {decode::Kernel::Avx2, "avx2"},
};

PyObject *parser_kernels(PyObject *, PyObject *) noexcept {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) {
    return nullptr;
  }
  for (const KernelName &k : kKernels) {
    if (decode::kernel_available(k.kernel)) {
      Ref name = Ref::steal(PyUnicode_FromString(k.name));
      if (!name || PyList_Append(list.get(), name.get()) < 0) {
        return nullptr;
      }
    }
  }
  return list.release();
}

PyObject *active_parser_kernel(PyObject *, PyObject *) noexcept {
  decode::Kernel active = decode::active_kernel();
  for (const KernelName &k : kKernels) {
    if (k.kernel == active) {
      return PyUnicode_FromString(k.name);
    }
  }
  Py_RETURN_NONE;
}

PyObject *force_parser_kernel(PyObject *, PyObject *arg) noexcept {
  const char *name = PyUnicode_AsUTF8(arg);
  if (name == nullptr) {
    return nullptr;
  }
  for (const KernelName &k : kKernels) {
    if (std::strcmp(k.name, name) == 0 && decode::kernel_available(k.kernel)) {
      decode::force_kernel_for_testing(k.kernel);
      Py_RETURN_NONE;
    }
  }
  PyErr_Format(PyExc_ValueError, "kernel %s is not available", name);
  return nullptr;
}

PyMethodDef methods[] = {
    {"escape_fast", escape_fast, METH_O, "write_escaped over bytes."},
    {"escape_reference", escape_reference, METH_O, "The byte-loop reference escaper."},
    {"format_f32", format_f32, METH_O, "binary32 text of float(x) rounded to binary32."},
    {"format_f64", format_f64, METH_O, "binary64 text."},
    {"parser_kernels", parser_kernels, METH_NOARGS, "Parser kernels this machine runs."},
    {"active_parser_kernel", active_parser_kernel, METH_NOARGS, "The kernel in use."},
    {"force_parser_kernel", force_parser_kernel, METH_O, "Use the named kernel from now on."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vornide._testing", "Private test hooks.", 0, methods, slots,
    nullptr,  nullptr,     nullptr,
};

} // namespace

} // namespace vornide::testing

PyMODINIT_FUNC PyInit__testing(void) { return PyModuleDef_Init(&vornide::testing::module_def); }
