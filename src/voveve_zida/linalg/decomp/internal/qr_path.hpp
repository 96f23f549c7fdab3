#pragma once
// Which vector width the QR kernels run. Auto takes the widest the processor
// has; the others are for tests that compare the widths, and fall back to
// Auto where the processor lacks the instructions. Every width gives the same
// bits.

namespace voveve_zida::linalg::decomp::qr {

enum class Path { Auto, Base, Avx2, Avx512 };
void force_path(Path p) noexcept;

}  // namespace voveve_zida::linalg::decomp::qr
