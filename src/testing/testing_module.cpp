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
    return nullptr;
  }
  return out.finish();
}

PyObject *escape_fast(PyObject *, PyObject *arg) noexcept {
  return run_escape(arg, &strings::write_escaped);
}

PyObject *escape_word(PyObject *, PyObject *arg) noexcept {
  return run_escape(arg, &strings::write_escaped_word);
}

#if defined(VORNIDE_HAVE_SSE2)
PyObject *escape_sse2(PyObject *, PyObject *arg) noexcept {
  return run_escape(arg, &strings::write_escaped_sse2);
}
#endif

#if defined(VORNIDE_HAVE_NEON)
PyObject *escape_neon(PyObject *, PyObject *arg) noexcept {
  return run_escape(arg, &strings::write_escaped_neon);
}
#endif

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
    {decode::Kernel::Neon, "neon"},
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

// parse_tape(document: bytes, kernel: str) -> ("ok", [records]) or
// ("fault", kind, byte_pos): the parser's raw result under one kernel, so
// tests can compare kernels. This module has its own copy of the parser,
// which is why the comparison happens here and not through vornide.loads.
PyObject *parse_tape(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "parse_tape(document, kernel)");
    return nullptr;
  }
  char *doc;
  Py_ssize_t len;
  if (PyBytes_AsStringAndSize(args[0], &doc, &len) < 0) {
    return nullptr;
  }
  const char *name = PyUnicode_AsUTF8(args[1]);
  if (name == nullptr) {
    return nullptr;
  }
  const KernelName *chosen = nullptr;
  for (const KernelName &k : kKernels) {
    if (std::strcmp(k.name, name) == 0 && decode::kernel_available(k.kernel)) {
      chosen = &k;
    }
  }
  if (chosen == nullptr) {
    PyErr_Format(PyExc_ValueError, "kernel %s is not available", name);
    return nullptr;
  }
  decode::Kernel previous = decode::active_kernel();
  decode::force_kernel_for_testing(chosen->kernel);
  decode::ParserBuffers buffers;
  decode::ParseOutcome outcome =
      decode::parse(reinterpret_cast<const std::uint8_t *>(doc), static_cast<std::size_t>(len),
                    buffers, 1024);
  decode::force_kernel_for_testing(previous);
  if (!outcome.ok) {
    return Py_BuildValue("(sik)", "fault", static_cast<int>(outcome.fault.kind),
                         static_cast<unsigned long>(outcome.fault.byte_pos));
  }
  Ref records = Ref::steal(PyList_New(static_cast<Py_ssize_t>(outcome.count)));
  if (!records) {
    return nullptr;
  }
  for (std::size_t i = 0; i < outcome.count; ++i) {
    const decode::Node &n = outcome.nodes[i];
    PyObject *record = nullptr;
    switch (n.kind) {
    case decode::NodeKind::String:
      record = Py_BuildValue("(iy#)", static_cast<int>(n.kind), n.str, static_cast<Py_ssize_t>(n.len));
      break;
    case decode::NodeKind::Object:
    case decode::NodeKind::Array:
      record = Py_BuildValue("(iI)", static_cast<int>(n.kind), n.len);
      break;
    case decode::NodeKind::Int64:
      record = Py_BuildValue("(iL)", static_cast<int>(n.kind), static_cast<long long>(n.i64));
      break;
    case decode::NodeKind::UInt64:
      record = Py_BuildValue("(iK)", static_cast<int>(n.kind),
                             static_cast<unsigned long long>(n.u64));
      break;
    case decode::NodeKind::Float64:
      record = Py_BuildValue("(id)", static_cast<int>(n.kind), n.f64);
      break;
    default:
      record = Py_BuildValue("(i)", static_cast<int>(n.kind));
      break;
    }
    if (record == nullptr) {
      return nullptr;
    }
    PyList_SET_ITEM(records.get(), static_cast<Py_ssize_t>(i), record);
  }
  return Py_BuildValue("(sN)", "ok", records.release());
}

// The vector code this build compiled, so the suite can tell which build it
// is testing: an empty tuple for the portable build.
PyObject *simd_features(PyObject *, PyObject *) noexcept {
  static constexpr const char *FEATURES[] = {
#if defined(VORNIDE_HAVE_SSE2)
      "sse2",
#endif
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
      "avx2",
#endif
#if defined(VORNIDE_HAVE_NEON)
      "neon",
#endif
      nullptr,
  };
  constexpr Py_ssize_t count = sizeof FEATURES / sizeof FEATURES[0] - 1;
  Ref result = Ref::steal(PyTuple_New(count));
  if (!result) {
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject *name = PyUnicode_FromString(FEATURES[i]);
    if (name == nullptr) {
      return nullptr;
    }
    PyTuple_SET_ITEM(result.get(), i, name);
  }
  return result.release();
}

PyMethodDef methods[] = {
    {"escape_fast", escape_fast, METH_O, "write_escaped over bytes."},
    {"escape_word", escape_word, METH_O, "The word-at-a-time escaper kernel alone."},
#if defined(VORNIDE_HAVE_SSE2)
    {"escape_sse2", escape_sse2, METH_O, "The SSE2 phase in front of the word kernel."},
#endif
#if defined(VORNIDE_HAVE_NEON)
    {"escape_neon", escape_neon, METH_O, "The NEON phase in front of the word kernel."},
#endif
    {"escape_reference", escape_reference, METH_O, "The byte-loop reference escaper."},
    {"format_f32", format_f32, METH_O, "binary32 text of float(x) rounded to binary32."},
    {"format_f64", format_f64, METH_O, "binary64 text."},
    {"simd_features", simd_features, METH_NOARGS, "Vector code compiled into this build."},
    {"parser_kernels", parser_kernels, METH_NOARGS, "Parser kernels this machine runs."},
    {"parse_tape", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&parse_tape)),
     METH_FASTCALL, "Raw parser result under the named kernel."},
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
