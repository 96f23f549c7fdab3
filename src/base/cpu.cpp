#include "base/cpu.hpp"

namespace base::cpu {

namespace {

bool supports(const char* feature) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (feature[3] == '5') return __builtin_cpu_supports("avx512f") != 0;
  if (feature[0] == 's') return __builtin_cpu_supports("sse4.1") != 0;
  if (feature[0] == 'f') return __builtin_cpu_supports("fma") != 0;
  return __builtin_cpu_supports("avx2") != 0;
#else
  (void)feature;
  return false;
#endif
}

}  // namespace

bool has_sse41() noexcept {
  static const bool yes = supports("sse4.1");
  return yes;
}

bool has_avx2() noexcept {
  static const bool yes = supports("avx2");
  return yes;
}

bool has_fma() noexcept {
  static const bool yes = supports("fma");
  return yes;
}

bool has_avx512f() noexcept {
  static const bool yes = supports("avx512f");
  return yes;
}

}  // namespace base::cpu
