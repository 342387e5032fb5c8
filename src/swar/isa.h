// Which vector code this build compiles.
//
// Every SIMD path has a word-at-a-time or byte-at-a-time twin that is always
// compiled and serves as its reference. Defining VORNIDE_PORTABLE (the CMake
// option of the same name) compiles only those twins, whatever the target
// offers: it is the build that machines with neither SSE2 nor NEON get, and
// the suite runs against it on x86-64 too so that the portable code is tested
// on every change.
#pragma once

// SSE2 is part of the x86-64 baseline, so it is used directly (no run-time
// test) in the string escaper and the digit folding of the number scanner.
#if defined(__SSE2__) && !defined(VORNIDE_PORTABLE)
#define VORNIDE_HAVE_SSE2 1
#endif

// The AVX2 stage-1 kernel uses GCC/Clang target attributes and <cpuid.h>; it
// is compiled in its own translation unit and chosen at run time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(VORNIDE_PORTABLE)
#define VORNIDE_HAVE_AVX2_KERNEL 1
#endif

// Advanced SIMD (NEON) is part of the aarch64 baseline, so it too is used
// directly: the string escaper's 16-byte phase and the NEON stage-1 kernel,
// which the dispatcher takes without a feature test.
#if defined(__aarch64__) && defined(__ARM_NEON) && !defined(VORNIDE_PORTABLE)
#define VORNIDE_HAVE_NEON 1
#define VORNIDE_HAVE_NEON_KERNEL 1
#endif
