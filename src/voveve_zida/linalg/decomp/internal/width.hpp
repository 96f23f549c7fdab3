#pragma once
// The vector width of the Jacobi and Gram-Schmidt kernels (SVD, symmetric
// eigen), the QR reflections, the LU panel, the Cholesky blocks and the
// triangular substitutions.
// Every width computes the same bits: the lanes are independent sums or
// element-wise rotations, each in its fixed order.
namespace voveve_zida::linalg::decomp::width {

// Auto takes the widest the processor has; the others are for tests that
// compare the widths, and fall back to Auto where the processor lacks them.
enum class Path { Auto, Base, Avx2, Avx512 };

void force_path(Path p) noexcept;
// The width that runs now, after Auto and the processor are taken into account.
Path active_path() noexcept;

}  // namespace voveve_zida::linalg::decomp::width
