// Native allocation failpoints for test builds (VORNIDE_FAILPOINTS=ON).
//
// The module allocates its scratch memory (output buffer, parser buffers,
// build stack, sort tables, error texts) with the C and C++ heaps, which
// CPython's allocator hooks do not see. In this build the linker routes the
// module's own calls to those functions here (--wrap), and each request
// first asks CPython's raw domain for one byte. A test that fails the Nth
// raw allocation then also fails the Nth native one, with one counter for
// both, and the block itself still comes from the real allocator, so every
// std::free in the module stays correct.
//
// The throwing operator new (behind std::string) cannot report failure by
// returning null; it fails the way the real one does, by throwing
// std::bad_alloc, which in code compiled without exceptions ends the
// process. A test that sees that abort has found an allocation the module
// must not make that way.

#include <Python.h>

#include <bits/functexcept.h>
#include <cstddef>
#include <new>

extern "C" {
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t nelem, std::size_t elsize);
void *__real_realloc(void *ptr, std::size_t size);
void *__real_aligned_alloc(std::size_t alignment, std::size_t size);
void *__real__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t &tag);
void *__real__Znwm(std::size_t size);
}

namespace {

// True when the raw domain refuses a request now.
bool raw_domain_refuses() noexcept {
  void *probe = PyMem_RawMalloc(1);
  if (probe == nullptr) {
    return true;
  }
  PyMem_RawFree(probe);
  return false;
}

} // namespace

extern "C" {

void *__wrap_malloc(std::size_t size) {
  return raw_domain_refuses() ? nullptr : __real_malloc(size);
}

void *__wrap_calloc(std::size_t nelem, std::size_t elsize) {
  return raw_domain_refuses() ? nullptr : __real_calloc(nelem, elsize);
}

void *__wrap_realloc(void *ptr, std::size_t size) {
  return raw_domain_refuses() ? nullptr : __real_realloc(ptr, size);
}

void *__wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
  return raw_domain_refuses() ? nullptr : __real_aligned_alloc(alignment, size);
}

void *__wrap__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t &tag) {
  return raw_domain_refuses() ? nullptr : __real__ZnwmRKSt9nothrow_t(size, tag);
}

void *__wrap__Znwm(std::size_t size) {
  if (raw_domain_refuses()) {
    // What the real operator new does when the heap is exhausted.
    std::__throw_bad_alloc();
  }
  return __real__Znwm(size);
}

} // extern "C"
