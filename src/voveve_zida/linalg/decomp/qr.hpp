#pragma once
// Householder QR of a tall or square matrix, A = Q·R, with the reflectors
// kept in compact form, and the least-squares solver built on it.
#include <cstddef>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::linalg::decomp::qr {

using tensor::Float;
using tensor::Tensor;

template <Float T>
class QrDecomposition {
 public:
  // InvalidArgument unless a is 2-D with at least as many rows as columns.
  // Rank deficiency is not an error here: a column that is a combination of
  // the earlier ones to rounding gets rdiag 0.
  static QrDecomposition decompose(const Tensor<T>& a);
  // The same factors, a's storage reused for them.
  static QrDecomposition decompose(Tensor<T>&& a);

  // Least-squares x (shape [n]). Checks in order: full column rank, b 1-D,
  // b's length m; a solution beyond the floating-point range is refused.
  Tensor<T> solve(const Tensor<T>& b) const;
  Tensor<T> q() const;
  // Refused when an entry of R lies beyond the floating-point range (a
  // column whose length does).
  Tensor<T> r() const;
  bool is_full_rank() const;

  // The factors of the input itself. Where R overflows, its entries are
  // infinite here; where it underflows, they are rounded to the nearest
  // number there is.
  const std::vector<T>& qr() const noexcept { return qr_; }
  const std::vector<T>& rdiag() const noexcept { return rdiag_; }
  std::size_t m() const noexcept { return m_; }
  std::size_t n() const noexcept { return n_; }

 private:
  QrDecomposition() = default;
  static void check_shape(const Tensor<T>& a);
  static QrDecomposition factor(const T* in, std::size_t m, std::size_t n, std::vector<T> storage);
  // Whether step k built a reflector that q() and solve() must apply.
  bool has_reflector(std::size_t k) const;
  // R as factored: of the rescaled columns where some were rescaled.
  T factored_r(std::size_t i, std::size_t j) const;
  // Puts R back in the input's units, keeping R as factored aside.
  void unscale();
  std::vector<T> qr_;
  std::vector<T> rdiag_;
  // Each column's Euclidean length as factored, taken down to a power of
  // two: the scale of its thresholds.
  std::vector<T> scales_;
  // A column whose length lies far from 1 is factored divided by a power of
  // two near its length (column j by 2^-shifts_[j]), so that no sum of
  // squares overflows or underflows; the reflectors are those of the input,
  // and R is multiplied back. Empty when no column was rescaled.
  std::vector<int> shifts_;
  // R as factored (n×n row-major, its upper triangle), kept only with shifts_.
  std::vector<T> factored_r_;
  bool r_in_range_ = true;
  std::size_t m_ = 0;
  std::size_t n_ = 0;
};

// decompose(a) then solve(b); errors of either step pass through.
template <Float T>
Tensor<T> lstsq(const Tensor<T>& a, const Tensor<T>& b);

}  // namespace voveve_zida::linalg::decomp::qr
