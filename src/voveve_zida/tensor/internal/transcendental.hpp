#pragma once
// Element-wise exponentials, logarithms and powers over contiguous runs, with
// one vector formula at three widths (128-bit base, AVX2, AVX-512) chosen at
// run time. All widths compute the same bits for every element, on every
// machine: every operation is correctly rounded (a fused multiply-add is the
// instruction on the wide widths and an exact emulation from additions and
// products on the base width), a branch on a vector's range picks between
// forms that agree bit for bit, and the tail of a run goes through a padded
// full vector. Float results are computed in doubles and rounded once. Each
// result is within 1 ulp of the correctly rounded one.
#include <cstddef>

namespace voveve_zida::tensor::transcendental {

enum class Function { Exp, Ln, Log2, Log10 };

// Which width runs. Auto takes the widest the processor has; the others are
// for tests that compare the widths, and fall back to Auto where the processor
// lacks the instructions.
enum class Path { Auto, Base, Avx2, Avx512 };

void force_path(Path p) noexcept;
// The width that runs now, after Auto and the processor are taken into account.
Path active_path() noexcept;

void map(Function f, const double* in, double* out, std::size_t n);
void map(Function f, const float* in, float* out, std::size_t n);
// x^e for every x of the run.
void pow(const double* in, double e, double* out, std::size_t n);
void pow(const float* in, float e, float* out, std::size_t n);

}  // namespace voveve_zida::tensor::transcendental
