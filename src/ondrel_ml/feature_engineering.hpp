#pragma once
// Polynomial expansion of each row: the products of its features up to a
// total degree. Output columns: the constant (with include_bias), each input
// column, then per degree d = 2..degree every product of d factors, the
// exponent of the first column rising slowest and from 0 upwards (for p = 2,
// degree 2: 1, x0, x1, x1^2, x0*x1, x0^2). With interaction_only the products
// of degree 2 and more use each column at most once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ondrel_ml/traits.hpp"

namespace ondrel_ml::feature_engineering {

using voveve_zida::Tensor;

class PolynomialFeatures : public Transformer<double> {
 public:
  // InvalidParameter {"degree", "must be >= 1"} for degree 0.
  PolynomialFeatures(std::uint64_t degree, bool include_bias, bool interaction_only);

  // An expansion that this machine cannot hold throws base::MemoryLimit.
  void fit(const Tensor<double>& x) override;
  Tensor<double> transform(const Tensor<double>& x) const override;

  std::uint64_t degree() const noexcept { return degree_; }
  bool include_bias() const noexcept { return include_bias_; }
  bool interaction_only() const noexcept { return interaction_only_; }
  const std::optional<std::size_t>& n_input_features() const noexcept { return n_input_; }
  const std::optional<std::size_t>& n_output_features() const noexcept { return n_output_; }
  // The exponent vector (one power per input column) of output column k of
  // the last fit; k below n_output_features.
  std::vector<std::uint64_t> powers(std::size_t k) const;

 private:
  // One block of output columns of one total degree: `factors` holds, for
  // each column of the block, the `degree` input columns it multiplies, in
  // ascending order (the order of the multiplications).
  struct Block {
    std::size_t degree;
    std::vector<std::size_t> factors;
    std::size_t columns() const noexcept { return degree == 0 ? 1 : factors.size() / degree; }
  };

  std::uint64_t degree_;
  bool include_bias_, interaction_only_;
  std::optional<std::size_t> n_input_, n_output_;
  std::optional<std::vector<Block>> blocks_;
};

}  // namespace ondrel_ml::feature_engineering

namespace ondrel_ml {
using feature_engineering::PolynomialFeatures;
}  // namespace ondrel_ml
