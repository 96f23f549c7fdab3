#pragma once
// Per-column affine rescaling of a sample matrix [n, p]: out = (x - a) / b,
// with (a, b) = (min, range) or (mean, std) learnt by fit. A degenerate scale
// (below 2^-52: constant columns, columns of NaN only) is replaced by 1.0.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ondrel_ml/persist/persistable.hpp"
#include "ondrel_ml/traits.hpp"

namespace ondrel_ml::preprocessing::scaler {

using voveve_zida::Tensor;
using Column = std::optional<std::vector<double>>;

class MinMaxScaler : public Transformer<double>, public Persistable {
 public:
  MinMaxScaler() = default;

  // Per column the smallest and largest value, NaN values skipped; x holding
  // an infinity is refused. transform passes NaN and infinities through.
  void fit(const Tensor<double>& x) override;
  Tensor<double> transform(const Tensor<double>& x) const override;
  void save(const std::string& path) const override;
  static MinMaxScaler load(const std::string& path);

  const Column& min() const noexcept { return min_; }
  const Column& range() const noexcept { return range_; }

 private:
  Column min_, range_;
  // Per column the largest value, kept only when some column's range (of
  // finite values) lies beyond the double range and is +infinity.
  Column high_;
};

class StandardScaler : public Transformer<double>, public Persistable {
 public:
  StandardScaler() = default;

  // Per column the mean and the population standard deviation (divisor n),
  // by two passes in row order: the second also corrects the mean by the mean
  // deviation from it. fit and transform refuse x holding a NaN or an
  // infinity.
  void fit(const Tensor<double>& x) override;
  Tensor<double> transform(const Tensor<double>& x) const override;
  void save(const std::string& path) const override;
  static StandardScaler load(const std::string& path);

  const Column& mean() const noexcept { return mean_; }
  const Column& std() const noexcept { return std_; }

 private:
  Column mean_, std_;
};

}  // namespace ondrel_ml::preprocessing::scaler

namespace ondrel_ml::preprocessing {
using scaler::MinMaxScaler;
using scaler::StandardScaler;
}  // namespace ondrel_ml::preprocessing
