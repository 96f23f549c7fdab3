#pragma once
// Class labels (any numbers) to the indices 0, 1, 2, ... of their sorted
// distinct values, and back. Labels within 2^-52 of each other are one class.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ondrel_ml::preprocessing::encoder {

class LabelEncoder {
 public:
  LabelEncoder() = default;

  // The distinct labels, first occurrence kept, ascending (NaN labels, each
  // a class of its own, last). EmptyInput for no labels.
  void fit(std::span<const double> labels);
  // Per label the position of the first class within 2^-52 of it;
  // InvalidParameter {"label", ...} for a label of no class.
  std::vector<std::uint64_t> transform(std::span<const double> labels) const;
  // Per index its class; InvalidParameter {"index", ...} for an index not
  // below the number of classes.
  std::vector<double> inverse_transform(std::span<const std::uint64_t> indices) const;

  const std::optional<std::vector<double>>& classes() const noexcept { return classes_; }

 private:
  std::optional<std::vector<double>> classes_;
};

}  // namespace ondrel_ml::preprocessing::encoder

namespace ondrel_ml::preprocessing {
using encoder::LabelEncoder;
}  // namespace ondrel_ml::preprocessing
