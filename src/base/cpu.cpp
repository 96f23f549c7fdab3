#include "base/cpu.hpp"

#include <cstdlib>
#include <cstring>

namespace base::cpu {

namespace {

enum Level { kBase = 0, kSse41 = 1, kAvx2 = 2, kAvx512 = 3 };

Level processor_level() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx2") != 0) return kAvx512;
  if (__builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("sse4.1") != 0) return kAvx2;
  if (__builtin_cpu_supports("sse4.1") != 0) return kSse41;
#endif
  return kBase;
}

bool processor_has_fma() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") != 0;
#else
  return false;
#endif
}

Level requested_cap() noexcept {
  const char* cap = std::getenv("DIZIDODA_CPU");
  if (cap == nullptr) return kAvx512;
  if (std::strcmp(cap, "avx2") == 0) return kAvx2;
  if (std::strcmp(cap, "sse4.1") == 0) return kSse41;
  if (std::strcmp(cap, "sse2") == 0) return kBase;
  return kAvx512;
}

Level level() noexcept {
  static const Level lv = [] {
    const Level have = processor_level();
    const Level cap = requested_cap();
    return have < cap ? have : cap;
  }();
  return lv;
}

}  // namespace

bool has_sse41() noexcept { return level() >= kSse41; }
bool has_avx2() noexcept { return level() >= kAvx2; }
bool has_avx512f() noexcept { return level() >= kAvx512; }

bool has_fma() noexcept {
  // A cap below AVX2 hides the fused multiply-add too.
  static const bool yes = processor_has_fma() && requested_cap() >= kAvx2;
  return yes;
}

}  // namespace base::cpu
