// vornide._testing: private hooks for the test suite.
//
// Kept out of the public module so that its method table stays exactly
// dumps and loads. Exposes the fast and reference versions of each kernel so
// tests can check that they agree, and the binary32 formatter, which the
// public API reaches only through numpy.

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "decode/make_str.h"
#include "decode/parser.h"
#include "decode/sip_hash.h"
#include "dumps/output_buffer.h"
#include "module/py_ref.h"
#include "module/str_hash.h"
#include "numbers/float_format.h"
#include "strings/write_str.h"
#include "swar/cpu_features.h"

namespace vornide::testing {

namespace {

using EscapeFn = bool (*)(dumps::OutputBuffer &, const char *, std::size_t) noexcept;

// `capacity`: the buffer's starting size (small, so that the escapers'
// growth paths run too).
PyObject *run_escape(PyObject *arg, EscapeFn fn, std::size_t capacity = 16) noexcept {
  char *data;
  Py_ssize_t len;
  if (PyBytes_AsStringAndSize(arg, &data, &len) < 0) {
    return nullptr;
  }
  dumps::OutputBuffer out;
  if (!out.init(capacity)) {
    return nullptr;
  }
  if (!fn(out, data, static_cast<std::size_t>(len))) {
    return nullptr;
  }
  return out.finish();
}

// (chars, code unit width) of UTF-8 bytes from the word kernel, from the
// byte-loop reference and from the AVX2 kernel (None where this machine or
// build has none): ((chars, width), (chars, width), (chars, width) | None).
PyObject *measure_utf8(PyObject *, PyObject *arg) noexcept {
  char *data;
  Py_ssize_t len;
  if (PyBytes_AsStringAndSize(arg, &data, &len) < 0) {
    return nullptr;
  }
  const auto n = static_cast<std::size_t>(len);
  const decode::detail::Utf8Measure fast = decode::detail::measure_utf8(data, n);
  const decode::detail::Utf8Measure slow = decode::detail::measure_utf8_bytes(data, n);
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
  if (decode::detail::utf8_units_avx2_available()) {
    const decode::detail::Utf8Measure vector = decode::detail::measure_utf8_avx2(data, n);
    return Py_BuildValue("((ni)(ni)(ni))", static_cast<Py_ssize_t>(fast.chars), fast.width,
                         static_cast<Py_ssize_t>(slow.chars), slow.width,
                         static_cast<Py_ssize_t>(vector.chars), vector.width);
  }
#endif
  return Py_BuildValue("((ni)(ni)O)", static_cast<Py_ssize_t>(fast.chars), fast.width,
                       static_cast<Py_ssize_t>(slow.chars), slow.width, Py_None);
}

// utf8_units(text: bytes, width: int, vector: bool) -> bytes | None: the
// code units (little-endian) that loads writes for valid UTF-8 `text` into
// a str of `width` 1 or 2, through the vector kernel and then the scalar
// decoder for the rest as loads runs them (vector=True; None when this
// machine or build has no such kernel), or through the scalar decoder alone.
PyObject *utf8_units(PyObject *, PyObject *args) noexcept {
  const char *data;
  Py_ssize_t len;
  int width;
  int vector;
  if (!PyArg_ParseTuple(args, "y#ip", &data, &len, &width, &vector)) {
    return nullptr;
  }
  // The decoders trust their input: only valid text of that width gets in.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(data, len, "strict"));
  if (!text) {
    return nullptr;
  }
  const auto n = static_cast<std::size_t>(len);
  const decode::detail::Utf8Measure m = decode::detail::measure_utf8(data, n);
  if ((width != 1 && width != 2) || m.width > width) {
    PyErr_SetString(PyExc_ValueError, "width must be 1 or 2 and hold every character");
    return nullptr;
  }
  Ref result =
      Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(m.chars) * width));
  if (!result) {
    return nullptr;
  }
  if (vector) {
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
    if (!decode::detail::utf8_units_avx2_available()) {
      Py_RETURN_NONE;
    }
#else
    Py_RETURN_NONE;
#endif
  }
  const auto *p = reinterpret_cast<const std::uint8_t *>(data);
  char *out = PyBytes_AS_STRING(result.get());
  // A bytes object's data is at least 8-byte aligned.
  if (width == 1) {
    decode::detail::decode_utf8_units(p, n, reinterpret_cast<std::uint8_t *>(out), m.chars,
                                      vector != 0);
  } else {
    decode::detail::decode_utf8_units(p, n, reinterpret_cast<std::uint16_t *>(out), m.chars,
                                      vector != 0);
  }
  return result.release();
}

// Whether the key cache's compare finds two byte strings of one length
// equal.
PyObject *same_key_bytes(PyObject *, PyObject *args) noexcept {
  const char *a;
  Py_ssize_t a_len;
  const char *b;
  Py_ssize_t b_len;
  if (!PyArg_ParseTuple(args, "y#y#", &a, &a_len, &b, &b_len)) {
    return nullptr;
  }
  if (a_len != b_len) {
    PyErr_SetString(PyExc_ValueError, "lengths differ");
    return nullptr;
  }
  return PyBool_FromLong(decode::same_bytes(a, b, static_cast<std::size_t>(a_len)));
}

PyObject *escape_fast(PyObject *, PyObject *arg) noexcept {
  return run_escape(arg, &strings::write_escaped);
}

// What dumps runs for every string: the in-line short form, then
// write_escaped. The buffer starts with room for the short form.
PyObject *escape_inline(PyObject *, PyObject *arg) noexcept {
  return run_escape(
      arg,
      [](dumps::OutputBuffer &out, const char *s, std::size_t n) noexcept {
        return strings::write_string_bytes(out, s, n);
      },
      64);
}

PyObject *escape_word(PyObject *, PyObject *arg) noexcept {
  return run_escape(arg, &strings::write_escaped_word);
}

#if defined(VORNIDE_HAVE_SSE2)
PyObject *escape_sse2(PyObject *, PyObject *arg) noexcept {
  return run_escape(arg, &strings::write_escaped_sse2);
}
#endif

#if defined(VORNIDE_HAVE_AVX2_KERNEL)
PyObject *escape_avx2(PyObject *, PyObject *arg) noexcept {
  if (!strings::escape_avx2_available()) {
    PyErr_SetString(PyExc_RuntimeError, "this processor has no AVX2");
    return nullptr;
  }
  return run_escape(arg, &strings::write_escaped_avx2);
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
      record = Py_BuildValue("(iy#i)", static_cast<int>(n.kind), n.str,
                             static_cast<Py_ssize_t>(n.len), static_cast<int>(n.flag));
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
      record = Py_BuildValue("(id)", static_cast<int>(n.kind), decode::record_double(n));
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

// ---------------------------------------------------------------------------
// Allocation-failure injection
//
// Wraps CPython's allocators in all three domains (raw, mem, object), counts
// every allocation request and fails the Nth one, so a test can walk N over
// a whole call and see that each failure ends in MemoryError rather than an
// abort or a wrong result. The wrappers pass everything else straight to the
// allocators that were installed before, so blocks allocated before the hook
// was installed, or freed after it was removed, stay valid. Native scratch
// memory reaches these counters only in a build with VORNIDE_FAILPOINTS,
// whose std::malloc family first asks the raw domain (see
// src/testing/native_failpoints.cpp).
// ---------------------------------------------------------------------------

struct AllocHook {
  PyMemAllocatorEx previous[3];
  bool installed = false;
  // Requests seen since the hook was installed; the request whose number
  // equals fail_at fails (0: none fails).
  std::atomic<std::uint64_t> count{0};
  std::uint64_t fail_at = 0;
  // With `sticky`, every request from fail_at on fails, as when memory has
  // truly run out; otherwise only that one fails and later ones succeed.
  bool sticky = false;
  std::atomic<std::uint64_t> failed{0};
};

AllocHook alloc_hook;

constexpr PyMemAllocatorDomain kDomains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};

bool should_fail() noexcept {
  std::uint64_t n = alloc_hook.count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (alloc_hook.fail_at != 0 &&
      (n == alloc_hook.fail_at || (alloc_hook.sticky && n > alloc_hook.fail_at))) {
    alloc_hook.failed.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

PyMemAllocatorEx *previous_of(void *ctx) noexcept { return static_cast<PyMemAllocatorEx *>(ctx); }

void *hook_malloc(void *ctx, std::size_t size) noexcept {
  if (should_fail()) {
    return nullptr;
  }
  PyMemAllocatorEx *prev = previous_of(ctx);
  return prev->malloc(prev->ctx, size);
}

void *hook_calloc(void *ctx, std::size_t nelem, std::size_t elsize) noexcept {
  if (should_fail()) {
    return nullptr;
  }
  PyMemAllocatorEx *prev = previous_of(ctx);
  return prev->calloc(prev->ctx, nelem, elsize);
}

void *hook_realloc(void *ctx, void *ptr, std::size_t size) noexcept {
  if (should_fail()) {
    return nullptr;
  }
  PyMemAllocatorEx *prev = previous_of(ctx);
  return prev->realloc(prev->ctx, ptr, size);
}

void hook_free(void *ctx, void *ptr) noexcept {
  PyMemAllocatorEx *prev = previous_of(ctx);
  prev->free(prev->ctx, ptr);
}

void install_alloc_hook() noexcept {
  if (alloc_hook.installed) {
    return;
  }
  for (int i = 0; i < 3; ++i) {
    PyMem_GetAllocator(kDomains[i], &alloc_hook.previous[i]);
  }
  for (int i = 0; i < 3; ++i) {
    PyMemAllocatorEx hooked = {&alloc_hook.previous[i], hook_malloc, hook_calloc, hook_realloc,
                               hook_free};
    PyMem_SetAllocator(kDomains[i], &hooked);
  }
  alloc_hook.installed = true;
}

void remove_alloc_hook() noexcept {
  if (!alloc_hook.installed) {
    return;
  }
  for (int i = 0; i < 3; ++i) {
    PyMem_SetAllocator(kDomains[i], &alloc_hook.previous[i]);
  }
  alloc_hook.installed = false;
}

// fail_nth_allocation(n, sticky=False): install the hook (if not yet), reset
// the counter and fail the nth request from now on (n = 0: count only).
PyObject *fail_nth_allocation(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
  if (nargs < 1 || nargs > 2) {
    PyErr_SetString(PyExc_TypeError, "fail_nth_allocation(n, sticky=False)");
    return nullptr;
  }
  unsigned long long n = PyLong_AsUnsignedLongLong(args[0]);
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return nullptr;
  }
  int sticky = 0;
  if (nargs == 2) {
    sticky = PyObject_IsTrue(args[1]);
    if (sticky < 0) {
      return nullptr;
    }
  }
  // Configure before installing and before the counter restarts, so that the
  // hook never sees a half-set state.
  alloc_hook.fail_at = 0;
  install_alloc_hook();
  alloc_hook.sticky = sticky != 0;
  alloc_hook.failed.store(0, std::memory_order_relaxed);
  alloc_hook.count.store(0, std::memory_order_relaxed);
  alloc_hook.fail_at = n;
  Py_RETURN_NONE;
}

// allocation_count() -> (requests since fail_nth_allocation, requests failed).
// Reading it disarms the hook (no further failures) but keeps counting until
// stop_allocation_hook(); the tuple itself is built after disarming.
PyObject *allocation_count(PyObject *, PyObject *) noexcept {
  std::uint64_t count = alloc_hook.count.load(std::memory_order_relaxed);
  std::uint64_t failed = alloc_hook.failed.load(std::memory_order_relaxed);
  alloc_hook.fail_at = 0;
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(count),
                       static_cast<unsigned long long>(failed));
}

// stop_allocation_hook(): restore the allocators that were there before.
PyObject *stop_allocation_hook(PyObject *, PyObject *) noexcept {
  alloc_hook.fail_at = 0;
  remove_alloc_hook();
  Py_RETURN_NONE;
}

// parse_only(document: bytes) -> int: the number of tape records, or -1 on
// a parse fault. Parses exactly as loads does (same kernel, same copy into
// reused buffers) but builds no Python objects, so the benchmark can put the
// parser alone beside another library's parse-only call. The buffers live as
// long as the thread, like those of loads.
PyObject *parse_only(PyObject *, PyObject *arg) noexcept {
  char *doc;
  Py_ssize_t len;
  if (PyBytes_AsStringAndSize(arg, &doc, &len) < 0) {
    return nullptr;
  }
  thread_local decode::ParserBuffers buffers;
  decode::ParseOutcome outcome = decode::parse(reinterpret_cast<const std::uint8_t *>(doc),
                                               static_cast<std::size_t>(len), buffers, 1024);
  return PyLong_FromSsize_t(outcome.ok ? static_cast<Py_ssize_t>(outcome.count) : -1);
}

// hash() of bytes from the reference SipHash-1-3 (as the decoder would
// store it for a str of those bytes). Non-empty bytes only: hash(b"") is 0.
PyObject *sip_hash_reference(PyObject *, PyObject *arg) noexcept {
  char *data;
  Py_ssize_t len;
  if (PyBytes_AsStringAndSize(arg, &data, &len) < 0) {
    return nullptr;
  }
  if (len == 0 || !module::sip_key_found()) {
    PyErr_SetString(PyExc_ValueError, "need non-empty bytes and the interpreter's hash key");
    return nullptr;
  }
  const std::uint64_t h =
      decode::siphash13(module::sip_key(), reinterpret_cast<const unsigned char *>(data),
                        static_cast<std::size_t>(len));
  return PyLong_FromSsize_t(module::str_hash_from_sip(h));
}

#if defined(VORNIDE_HAVE_AVX2_KERNEL)
// ([hash() of each], not-ASCII mask) of four byte strings of 8 bytes or
// more from the 4-lane kernel.
PyObject *sip_hash_x4(PyObject *, PyObject *arg) noexcept {
  if (!swar::x86_features().avx2) {
    PyErr_SetString(PyExc_RuntimeError, "this processor has no AVX2");
    return nullptr;
  }
  if (!PyList_Check(arg) || PyList_GET_SIZE(arg) != 4 || !module::sip_key_found()) {
    PyErr_SetString(PyExc_ValueError, "need a list of four bytes and the hash key");
    return nullptr;
  }
  const char *s[4];
  std::size_t n[4];
  for (Py_ssize_t i = 0; i < 4; ++i) {
    char *data;
    Py_ssize_t len;
    if (PyBytes_AsStringAndSize(PyList_GET_ITEM(arg, i), &data, &len) < 0) {
      return nullptr;
    }
    if (static_cast<std::size_t>(len) < decode::SIP_X4_MIN_LEN) {
      PyErr_SetString(PyExc_ValueError, "the kernel takes 8 bytes or more");
      return nullptr;
    }
    s[i] = data;
    n[i] = static_cast<std::size_t>(len);
  }
  std::uint64_t h[4];
  const unsigned wide = decode::siphash13_x4_avx2(module::sip_key(), s, n, h);
  return Py_BuildValue("([nnnn]I)", module::str_hash_from_sip(h[0]),
                       module::str_hash_from_sip(h[1]), module::str_hash_from_sip(h[2]),
                       module::str_hash_from_sip(h[3]), wide);
}
#endif

PyMethodDef methods[] = {
    {"escape_fast", escape_fast, METH_O, "write_escaped over bytes."},
    {"escape_inline", escape_inline, METH_O, "The in-line short form, then write_escaped."},
    {"escape_word", escape_word, METH_O, "The word-at-a-time escaper kernel alone."},
#if defined(VORNIDE_HAVE_SSE2)
    {"escape_sse2", escape_sse2, METH_O, "The SSE2 phase in front of the word kernel."},
#endif
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
    {"escape_avx2", escape_avx2, METH_O,
     "The AVX2 phase in front of the SSE2 and word phases (RuntimeError without AVX2)."},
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
    // Allocation-failure injection.
    {"fail_nth_allocation",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fail_nth_allocation)),
     METH_FASTCALL, "Fail the nth allocation request from now on (0: count only)."},
    {"allocation_count", allocation_count, METH_NOARGS,
     "(requests, failed) since fail_nth_allocation; disarms the failure."},
    {"stop_allocation_hook", stop_allocation_hook, METH_NOARGS,
     "Restore the allocators that were installed before the hook."},
    {"parse_only", parse_only, METH_O, "Tape record count, parsing as loads does."},
    {"sip_hash_reference", sip_hash_reference, METH_O,
     "hash() of non-empty bytes from the reference SipHash-1-3."},
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
    {"sip_hash_x4", sip_hash_x4, METH_O,
     "([hash() of each], not-ASCII mask) of four bytes from the AVX2 kernel."},
#endif
    {"same_key_bytes", same_key_bytes, METH_VARARGS,
     "The key cache's byte compare of two equally long byte strings."},
    {"utf8_units", utf8_units, METH_VARARGS,
     "Code units of valid UTF-8: vector kernel (or None) or scalar decoder."},
    {"measure_utf8", measure_utf8, METH_O,
     "(chars, width) of UTF-8 bytes: word kernel, byte-loop reference, AVX2 kernel or None."},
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
