#pragma once
// Encoders of categorical columns coded as numbers. A cell v is read as the
// category floor(v + 0.5); a column's categories are its distinct rounded
// values, ascending. A rounded value that is NaN or infinite matches nothing:
// in fit each such cell adds a category of its own (NaN ones last), in
// transform it is unknown. Unknown cells are never an error.
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "ondrel_ml/traits.hpp"

namespace ondrel_ml::preprocessing::categorical {

using voveve_zida::Tensor;
// One ascending category list per input column.
using Categories = std::vector<std::vector<double>>;

// Index of each cell's category, by column: [n, p] of positions, or kUnknown.
inline constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

}  // namespace ondrel_ml::preprocessing::categorical

namespace ondrel_ml::preprocessing::ordinal_encoder {

using categorical::Categories;
using voveve_zida::Tensor;

// The category's index as f64; NaN for an unknown cell.
class OrdinalEncoder : public Transformer<double> {
 public:
  void fit(const Tensor<double>& x) override;
  Tensor<double> transform(const Tensor<double>& x) const override;
  const std::optional<Categories>& categories() const noexcept { return categories_; }

 private:
  std::optional<Categories> categories_;
  double unknown_value_ = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace ondrel_ml::preprocessing::ordinal_encoder

namespace ondrel_ml::preprocessing::onehot {

using categorical::Categories;
using voveve_zida::Tensor;

// One indicator column per category, column blocks side by side; an unknown
// cell leaves its block zero.
class OneHotEncoder : public Transformer<double> {
 public:
  void fit(const Tensor<double>& x) override;
  Tensor<double> transform(const Tensor<double>& x) const override;
  const std::optional<Categories>& categories() const noexcept { return categories_; }

 private:
  std::optional<Categories> categories_;
};

}  // namespace ondrel_ml::preprocessing::onehot

namespace ondrel_ml::preprocessing::binary_encoder {

using categorical::Categories;
using voveve_zida::Tensor;

// The category's index in binary, most significant bit first, in a block of
// the bit length of (count - 1) columns (1 for fewer than 2 categories); an
// unknown cell gives the code of index 0.
class BinaryEncoder : public Transformer<double> {
 public:
  void fit(const Tensor<double>& x) override;
  Tensor<double> transform(const Tensor<double>& x) const override;
  const std::optional<Categories>& categories() const noexcept { return categories_; }
  const std::optional<std::vector<std::uint64_t>>& n_bits() const noexcept { return n_bits_; }

 private:
  std::optional<Categories> categories_;
  std::optional<std::vector<std::uint64_t>> n_bits_;
};

}  // namespace ondrel_ml::preprocessing::binary_encoder

namespace ondrel_ml::preprocessing::target_encoder {

using categorical::Categories;
using voveve_zida::Tensor;

// A category's encoding is (mean * count + global mean * smoothing) /
// (count + smoothing); an unknown cell gives the global mean. Any smoothing
// is taken as given.
class TargetEncoder {
 public:
  explicit TargetEncoder(double smoothing) : smoothing_(smoothing) {}

  // y is [n] or [n, 1], of finite targets.
  void fit_supervised(const Tensor<double>& x, const Tensor<double>& y);
  Tensor<double> transform(const Tensor<double>& x) const;
  const std::optional<double>& global_mean() const noexcept { return global_mean_; }

 private:
  std::optional<double> global_mean_;
  std::optional<Categories> categories_;
  std::optional<std::vector<std::vector<double>>> encodings_;
  double smoothing_;
};

}  // namespace ondrel_ml::preprocessing::target_encoder

namespace ondrel_ml::preprocessing {
using binary_encoder::BinaryEncoder;
using onehot::OneHotEncoder;
using ordinal_encoder::OrdinalEncoder;
using target_encoder::TargetEncoder;
}  // namespace ondrel_ml::preprocessing
