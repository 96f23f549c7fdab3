#include "base/cpu.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/escape.hpp"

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

// DIZIDODA_CPU, in any case, blanks around it ignored. A value that names no
// level caps nothing; it is reported once on stderr, quoted as given (a stray
// blank or control character shows), since a mistyped cap would otherwise
// measure or test the widest kernels in silence.
Level requested_cap() noexcept {
  static const Level cap = [] {
    const char* text = std::getenv("DIZIDODA_CPU");
    if (text == nullptr) return kAvx512;
    std::string_view given(text);
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!given.empty() && blank(given.front())) given.remove_prefix(1);
    while (!given.empty() && blank(given.back())) given.remove_suffix(1);
    if (given.empty()) return kAvx512;
    std::string name(given);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "avx512") return kAvx512;
    if (name == "avx2") return kAvx2;
    if (name == "sse4.1") return kSse41;
    if (name == "sse2") return kBase;
    const std::string shown = base::escape::quoted(text);
    std::fprintf(stderr,
                 "dizidoda: DIZIDODA_CPU=%s names no instruction set (accepted, in any case: avx512, avx2, sse4.1, "
                 "sse2); the kernels are not capped\n",
                 shown.c_str());
    return kAvx512;
  }();
  return cap;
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
