// Micro-benchmark of the transforms and factorisations (best of several runs, seconds).
// Compare against bench/cpp/bench_numerics_peer.py run in the same session.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "voveve_zida/fft/fft.hpp"
#include "voveve_zida/linalg/blas.hpp"
#include "voveve_zida/linalg/decomp/cholesky.hpp"
#include "voveve_zida/linalg/decomp/eig.hpp"
#include "voveve_zida/linalg/decomp/lu.hpp"
#include "voveve_zida/linalg/decomp/qr.hpp"
#include "voveve_zida/linalg/decomp/svd.hpp"
#include "voveve_zida/linalg/sparse.hpp"

using voveve_zida::tensor::Tensor;
namespace la = voveve_zida::linalg;

// Returns the shortest single call of f in seconds. Inputs that f captures by reference are built
// beforehand, so their setup is not timed. With reps of 0 the starting 1e30 comes back.
template <class F>
double best(F&& f, int reps) {
  double b = 1e30;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return b;
}

// The product of the shape gives the number of draws, so {1024, 2} takes 2048; it must be computed
// before shape is moved away. The same seed and shape repeat the same values in [-1, 1).
Tensor<double> rnd(std::vector<std::size_t> shape, std::uint64_t seed) {
  std::size_t n = 1;
  for (auto s : shape) n *= s;
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> d(n);
  for (auto& x : d) x = u(g);
  return Tensor<double>::from_vec(std::move(d), std::move(shape));
}

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // Without an argument each group runs; otherwise the name must match exactly.
  auto want = [&](const char* s) { return only.empty() || only == s; };
  if (want("fft")) {
    // Besides powers of two, this times 362880 = 2^7 * 3^4 * 5 * 7 and the prime 1000003, which
    // cannot be split into smaller factors.
    for (std::size_t n : {1u << 10, 1u << 14, 1u << 16, 1u << 18, 1u << 20, 362880u, 1000003u}) {
      auto x = rnd({n, 2}, n);
      auto r = rnd({n}, n);
      const int reps = n > 100000 ? 5 : 50;
      std::printf("fft %zu %.6f ifft %.6f rfft %.6f\n", n, best([&] { voveve_zida::fft::fft(x); }, reps),
                  best([&] { voveve_zida::fft::ifft(x); }, reps), best([&] { voveve_zida::fft::rfft(r); }, reps));
    }
  }
  for (std::size_t n : {100, 300, 1000}) {
    auto a = rnd({n, n}, n);
    auto b = rnd({n}, n + 1);
    std::vector<double> s(n * n);
    // Row-by-row dot products give a times its transpose, and n on the diagonal makes the sum
    // positive definite as well as symmetric, as Cholesky needs. This untimed cubic loop runs
    // whatever group was chosen: about 10^9 multiply-adds at n = 1000.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        double acc = 0;
        for (std::size_t k = 0; k < n; ++k) acc += a.data()[i * n + k] * a.data()[j * n + k];
        s[i * n + j] = acc + (i == j ? double(n) : 0.0);
      }
    auto spd = Tensor<double>::from_vec(s, {n, n});
    const int reps = n >= 1000 ? 2 : 5;
    if (want("lu")) {
      std::printf("solve %zu %.6f\n", n, best([&] { la::solve(a, b); }, reps));
      std::printf("inv %zu %.6f\n", n, best([&] { la::inv(a); }, reps));
      std::printf("det %zu %.6f\n", n, best([&] { la::det(a); }, reps));
    }
    if (want("qr")) std::printf("qr %zu %.6f\n", n, best([&] { auto q = la::decomp::qr::QrDecomposition<double>::decompose(a); q.r(); }, reps));
    if (want("chol")) std::printf("cholesky %zu %.6f\n", n, best([&] { la::decomp::cholesky::CholeskyDecomposition<double>::decompose(spd); }, reps));
    // The SVD and the symmetric eigendecomposition skip n = 1000 and run once, so their figures
    // are single timings.
    if (want("svd") && n <= 300) std::printf("svd %zu %.6f\n", n, best([&] { la::decomp::svd::SvdDecomposition<double>::decompose(a); }, 1));
    if (want("eig") && n <= 300) std::printf("eig %zu %.6f\n", n, best([&] { la::decomp::eig::EigDecomposition<double>::decompose_symmetric(spd); }, 1));
  }
  if (want("sparse")) {
    const std::size_t n = 200000, per_row = 10;
    std::mt19937_64 g(3);
    std::vector<std::size_t> rows, cols;
    std::vector<double> vals;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < per_row; ++k) rows.push_back(i), cols.push_back(g() % n), vals.push_back(1.0);
    auto m = la::sparse::CsrMatrix<double>::from_triplets(n, n, rows, cols, vals);
    auto x = rnd({n}, 9);
    std::printf("sparse matvec %zu nnz %zu %.6f\n", n, m.nnz(), best([&] { m.matvec(x); }, 20));
  }
}
