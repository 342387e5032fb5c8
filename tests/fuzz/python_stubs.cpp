// The C-API functions that the escaper's output buffer refers to, for the
// escaper harness, which runs without an interpreter.
//
// Linking the real libpython is not an option everywhere: a provisioned
// CPython 3.14 may be built against a newer C library than the machine's,
// and only its own patched interpreter can load it. The harness never
// reaches these functions (the buffer only calls them when memory runs out,
// which AddressSanitizer turns into a report first, when it builds the final
// bytes object, which the harness does not ask for, or when it writes into a
// bytes object, which it only does once a finished output was large), so
// each one stops the run loudly if that ever changes.
#include <Python.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void unexpected(const char *name) {
  std::fprintf(stderr, "fuzz_escape: unexpected call to %s\n", name);
  std::abort();
}

} // namespace

extern "C" {

PyObject *PyErr_NoMemory(void) { unexpected("PyErr_NoMemory"); }

PyObject *PyBytes_FromStringAndSize(const char *, Py_ssize_t) {
  unexpected("PyBytes_FromStringAndSize");
}

int _PyBytes_Resize(PyObject **, Py_ssize_t) { unexpected("_PyBytes_Resize"); }

void _Py_Dealloc(PyObject *) { unexpected("_Py_Dealloc"); }

} // extern "C"
