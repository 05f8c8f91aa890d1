#pragma once
// Vector paths for the processor the program runs on. The build targets the baseline x86-64
// set; a few hot loops also have an AVX2 (and some an AVX-512) form, picked at run time, each
// with its plain loop beside it and a test that the two agree.

#if defined(__GNUC__) && defined(__x86_64__)
#define K4_COLOR_AVX2_PATHS 1
#endif

namespace k4::color::detail {

inline bool have_avx2() {
#if defined(K4_COLOR_AVX2_PATHS)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

// AVX-512 Foundation: sixteen float lanes, mask registers, gathers of sixteen.
inline bool have_avx512() {
#if defined(K4_COLOR_AVX2_PATHS)
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

}  // namespace k4::color::detail
