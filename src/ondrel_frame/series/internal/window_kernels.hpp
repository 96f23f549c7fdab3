#pragma once
// The blocked window kernels behind the rolling statistics, one variant per
// instruction set. Internal to the series module; declared here so that the
// tests can hold every variant to the same bit-exact results.
#include <cstddef>

namespace ondrel_frame::series::window_detail {

// Rows [first, last) whose windows are the full w rows starting at
// s0, s0 + 1, ...: out[row] = x[start] + ... + x[start + w - 1], added left to
// right from -0.0.
void sums_full_base(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                    double* out);
// Same rows: out[row] = sqrt(sq / w), where sq is the sum of (x[j] - mean)^2
// over the window, left to right from -0.0, and mean = that row's window sum / w.
void std_full_base(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                   double* out);
// v[i] = sqrt(v[i] / d) for i < n.
void scale_sqrt_base(double* v, std::size_t n, double d);

#if defined(__x86_64__)
void sums_full_avx2(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                    double* out);
void std_full_avx2(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                   double* out);
void scale_sqrt_avx2(double* v, std::size_t n, double d);
#endif

// Whether the running processor offers the AVX2 variants.
bool have_avx2() noexcept;

// The best variant for the running processor.
void sums_full_any(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                   double* out);
void std_full_any(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                  double* out);
void scale_sqrt_any(double* v, std::size_t n, double d);

}  // namespace ondrel_frame::series::window_detail
