// Micro-benchmark of the raw matrix-product kernel (seconds per product, best of 5).
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "voveve_zida/linalg/internal/gemm_kernel.hpp"

// Times one n by n product per repetition on fixed-seed random matrices and returns the fastest,
// so runs see identical inputs and a single interruption does not spoil the figure.
template <class T>
double run(std::size_t n) {
  std::vector<T> a(n * n), b(n * n), c(n * n);
  std::mt19937 g(1);
  std::uniform_real_distribution<double> u(0, 1);
  for (auto& x : a) x = T(u(g));
  for (auto& x : b) x = T(u(g));
  double best = 1e9;
  for (int r = 0; r < 5; ++r) {
    // Clearing c before the clock starts gives each repetition the same output buffer contents and
    // keeps the fill out of the measured time.
    std::fill(c.begin(), c.end(), T(0));
    auto t0 = std::chrono::steady_clock::now();
    voveve_zida::linalg::blas::detail::gemm_accumulate<T>(n, n, n, T(1), a.data(), b.data(), c.data());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

int main() {
  for (std::size_t n : {256, 512, 1024}) std::printf("f64 %zu %.5f  f32 %.5f\n", n, run<double>(n), run<float>(n));
}
