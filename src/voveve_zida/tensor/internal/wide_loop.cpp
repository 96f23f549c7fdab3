#include "voveve_zida/tensor/internal/wide_loop.hpp"

#include <atomic>

#include "base/cpu.hpp"

namespace voveve_zida::tensor::wide_loop {

namespace {
std::atomic<Path> g_forced{Path::Auto};
}  // namespace

void force_path(Path p) noexcept { g_forced.store(p, std::memory_order_relaxed); }

Path active_path() noexcept {
  if (g_forced.load(std::memory_order_relaxed) == Path::Base) return Path::Base;
  return base::cpu::has_avx2() ? Path::Avx2 : Path::Base;
}

}  // namespace voveve_zida::tensor::wide_loop
