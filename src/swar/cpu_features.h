// What the x86-64 processor offers and the operating system lets run, for
// the kernels that are chosen at run time (the AVX2 stage 1, the AVX2 UTF-16
// unit count, the AVX2 string escaper). Header-only, so that every binary
// that compiles one of those kernels can ask without another source file.
#pragma once

#include "swar/isa.h"

#if defined(VORNIDE_HAVE_AVX2_KERNEL)

#include <cpuid.h>

namespace vornide::swar {

struct X86Features {
  bool avx2 = false; // the instructions and the OS's saving of the YMM state
  bool bmi1 = false;
  bool bmi2 = false;
  bool pclmul = false;
  bool popcnt = false;
  bool lzcnt = false;
};

// AVX2 needs the processor's support (cpuid leaf 7) and the operating
// system's: XCR0 must enable saving the SSE and AVX register state (bits 1
// and 2), which OSXSAVE (leaf 1) says can be read with xgetbv. LZCNT (ABM)
// is reported apart (extended leaf 0x80000001), though every processor with
// AVX2 has it.
[[nodiscard]] inline X86Features x86_features() noexcept {
  X86Features f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return f;
  }
  f.pclmul = (ecx & (1u << 1)) != 0;
  f.popcnt = (ecx & (1u << 23)) != 0;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  bool ymm_state = false;
  if (osxsave && avx) {
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    ymm_state = (xcr0_lo & 0x6u) == 0x6u;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
    f.bmi1 = (ebx & (1u << 3)) != 0;
    f.avx2 = ymm_state && (ebx & (1u << 5)) != 0;
    f.bmi2 = (ebx & (1u << 8)) != 0;
  }
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0) {
    f.lzcnt = (ecx & (1u << 5)) != 0;
  }
  return f;
}

} // namespace vornide::swar

#endif
