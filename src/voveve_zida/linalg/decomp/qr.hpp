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
  // b's length m.
  Tensor<T> solve(const Tensor<T>& b) const;
  Tensor<T> q() const;
  Tensor<T> r() const;
  bool is_full_rank() const;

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
  std::vector<T> qr_;
  std::vector<T> rdiag_;
  // Each column's Euclidean length in the input, taken down to a power of
  // two: the scale of its thresholds.
  std::vector<T> scales_;
  std::size_t m_ = 0;
  std::size_t n_ = 0;
};

// decompose(a) then solve(b); errors of either step pass through.
template <Float T>
Tensor<T> lstsq(const Tensor<T>& a, const Tensor<T>& b);

}  // namespace voveve_zida::linalg::decomp::qr
