/*
 * Picks the kernels' vector width on each call from one process-wide override and the processor's
 * features.
 */
#include "voveve_zida/linalg/decomp/internal/width.hpp"

#include <atomic>

#include "base/cpu.hpp"

namespace voveve_zida::linalg::decomp::width {
namespace {

// Relaxed order is enough: the value publishes no other data.
std::atomic<Path> forced{Path::Auto};

}  // namespace

void force_path(Path p) noexcept { forced.store(p, std::memory_order_relaxed); }

Path active_path() noexcept {
  const Path want = forced.load(std::memory_order_relaxed);
  const bool avx512 = base::cpu::has_avx512f();
  const bool avx2 = base::cpu::has_avx2();
  if (want == Path::Base) return Path::Base;
  if (want == Path::Avx2 && avx2) return Path::Avx2;
  // Auto, Avx512 and an unsupported Avx2 arrive here; Avx512 forced on an AVX2-only processor
  // gives Avx2.
  if (avx512) return Path::Avx512;
  if (avx2) return Path::Avx2;
  return Path::Base;
}

}  // namespace voveve_zida::linalg::decomp::width
