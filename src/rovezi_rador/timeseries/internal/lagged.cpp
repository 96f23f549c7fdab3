#include "rovezi_rador/timeseries/internal/lagged.hpp"

#include <algorithm>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace rovezi_rador::timeseries::internal {

namespace {

// Time steps t_begin .. t_end - 1, four per sweep over the lags: acc[k] meets t, t+1, t+2, t+3 in
// that order, and each accumulator is loaded and stored once per sweep. r is
// d reversed, so d[t - k] = r[n - 1 - t + k] runs forwards in k.
#define ROVEZI_LAGGED_BODY(NAME, ATTR)                                                            \
  ATTR void NAME(const double* d, const double* r, std::size_t n, std::size_t lags,            \
                 std::size_t t_begin, std::size_t t_end, double* acc) {                        \
    std::size_t t = t_begin;                                                                   \
    for (; t + 4 <= t_end; t += 4) {                                                           \
      const double d0 = d[t], d1 = d[t + 1], d2 = d[t + 2], d3 = d[t + 3];                     \
      const double* q0 = r + (n - 1 - t);                                                      \
      const double* q1 = q0 - 1;                                                               \
      const double* q2 = q0 - 2;                                                               \
      const double* q3 = q0 - 3;                                                               \
      for (std::size_t k = 0; k <= lags; ++k) {                                                \
        double a = acc[k];                                                                     \
        a += d0 * q0[k];                                                                       \
        a += d1 * q1[k];                                                                       \
        a += d2 * q2[k];                                                                       \
        a += d3 * q3[k];                                                                       \
        acc[k] = a;                                                                            \
      }                                                                                        \
    }                                                                                          \
    for (; t < t_end; ++t) {                                                                   \
      const double dt = d[t];                                                                  \
      const double* q = r + (n - 1 - t);                                                       \
      for (std::size_t k = 0; k <= lags; ++k) acc[k] += dt * q[k];                             \
    }                                                                                          \
  }

ROVEZI_LAGGED_BODY(lagged_body_generic, )
ROVEZI_LAGGED_BODY(lagged_body_avx2, __attribute__((target("avx2"))))
#undef ROVEZI_LAGGED_BODY

// Window sums in blocks of positions: for each offset the whole block adds
// one more term, so every position sums its window left to right.
#define ROVEZI_CENTRED_MEANS(NAME, ATTR)                                                          \
  ATTR void NAME(const double* x, std::size_t h, double* out, std::size_t count) {             \
    constexpr std::size_t kBlock = 512;                                                        \
    const double width = static_cast<double>(2 * h + 1);                                       \
    double acc[kBlock];                                                                        \
    base::CancelCounter cancel;                                                                \
    for (std::size_t start = 0; start < count; start += kBlock) {                              \
      cancel.add(kBlock * (2 * h + 1));                                                        \
      const std::size_t len = std::min(kBlock, count - start);                                 \
      for (std::size_t i = 0; i < len; ++i) acc[i] = -0.0;                                     \
      for (std::size_t j = 0; j <= 2 * h; ++j) {                                               \
        const double* src = x + start + j;                                                     \
        for (std::size_t i = 0; i < len; ++i) acc[i] += src[i];                                \
      }                                                                                        \
      for (std::size_t i = 0; i < len; ++i) out[start + i] = acc[i] / width;                   \
    }                                                                                          \
  }

ROVEZI_CENTRED_MEANS(centred_means_generic, )
ROVEZI_CENTRED_MEANS(centred_means_avx2, __attribute__((target("avx2"))))
#undef ROVEZI_CENTRED_MEANS

}  // namespace

std::vector<double> lagged_products(std::span<const double> d, std::size_t lags) {
  const std::size_t n = d.size();
  std::vector<double> acc(lags + 1, -0.0);
  // Before t reaches `lags` only the lags up to t have a term.
  const std::size_t head = std::min(lags, n);
  base::CancelCounter cancel;
  for (std::size_t t = 0; t < head; ++t) {
    cancel.add(t + 1);
    for (std::size_t k = 0; k <= t; ++k) acc[k] += d[t] * d[t - k];
  }
  if (head == n) return acc;
  const std::vector<double> r =
      voveve_zida::tensor::buffer::generated<double>(n, [&](std::size_t i) { return d[n - 1 - i]; });
  const auto body = base::cpu::has_avx2() ? lagged_body_avx2 : lagged_body_generic;
  // Spans of time steps between cancellation checks, a multiple of the
  // body's four steps: each lag still meets t in order, so the sums are those
  // of one call over every step.
  constexpr std::size_t kProductsPerSpan = std::size_t{1} << 22;
  const std::size_t span = std::max<std::size_t>(1, kProductsPerSpan / (lags + 1) / 4) * 4;
  for (std::size_t t = head; t < n; t += span) {
    base::check_cancel();
    const std::size_t end = n - t > span ? t + span : n;
    body(d.data(), r.data(), n, lags, t, end, acc.data());
  }
  return acc;
}

void centred_means(std::span<const double> x, std::size_t h, std::span<double> out) {
  if (base::cpu::has_avx2()) centred_means_avx2(x.data(), h, out.data(), out.size());
  else centred_means_generic(x.data(), h, out.data(), out.size());
}

}  // namespace rovezi_rador::timeseries::internal
