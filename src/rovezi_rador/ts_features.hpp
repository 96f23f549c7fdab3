#pragma once
// Rolling-window features of a series for machine learning: every window of a
// fixed size, sliding one step at a time, becomes one row of summary values.
// Each window is computed from scratch (no incremental update between
// windows), so a row depends only on its own values.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace rovezi_rador::ts_features {

class TsFeature {
 public:
  enum class Tag : std::uint8_t {
    Mean = 0,
    Variance,
    StdDev,
    Min,
    Max,
    Median,
    Skewness,
    Kurtosis,
    Range,
    Quantile,
    Sum,
    AbsEnergy,
    MeanAbsChange,
    LongestStrikeAboveMean,
    AutocorrelationLag,
    CountAboveMean,
    CountBelowMean,
    LinearTrendSlope,
  };

  // A member without a parameter (not Quantile or AutocorrelationLag).
  constexpr TsFeature(Tag tag) : tag_(tag) {}  // NOLINT(google-explicit-constructor)
  static constexpr TsFeature quantile(double q) { return TsFeature(Tag::Quantile, q, 0); }
  static constexpr TsFeature autocorrelation_lag(std::size_t k) { return TsFeature(Tag::AutocorrelationLag, 0.0, k); }

  Tag tag() const noexcept { return tag_; }
  // "mean", ..., "quantile_0.25", "autocorrelation_lag_3".
  std::string name() const;
  // The feature's value on one non-empty window. Quantile fails as the
  // descriptive quantile does for q outside [0, 1].
  double compute(std::span<const double> window) const;

 private:
  constexpr TsFeature(Tag tag, double q, std::size_t lag) : tag_(tag), q_(q), lag_(lag) {}
  Tag tag_;
  double q_ = 0.0;
  std::size_t lag_ = 0;
};

// The 13 default features in row order: mean, variance, std_dev, min, max,
// median, skewness, kurtosis, range, sum, abs_energy, mean_abs_change,
// linear_trend_slope.
extern const TsFeature kDefaultFeatures[13];

// One row of 13 values per window start, row-major in one buffer.
struct FeatureTable {
  static constexpr std::size_t kColumns = 13;
  std::vector<std::string> names;
  std::size_t n_rows = 0;
  std::vector<double> values;
  std::span<const double> row(std::size_t i) const { return std::span<const double>(values).subspan(i * kColumns, kColumns); }
};

// EmptyInput, then InvalidParameter "window_size" for 0, then InsufficientData
// when the series is shorter than the window.
FeatureTable extract_default_features(std::span<const double> data, std::size_t window_size);

}  // namespace rovezi_rador::ts_features
