#pragma once
// Exponential smoothing with constants fixed at construction: simple smoothing
// of a level, Holt's level and linear trend, and additive Holt-Winters with a
// seasonal pattern. A fit runs the recursions once and keeps the final state;
// a failed fit leaves the model as it was, and a later fit starts afresh.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace rovezi_rador::timeseries {

enum class SmoothingMethod : std::uint8_t { Simple = 0, Double = 1, Triple = 2 };

// "simple"/"ses", "double"/"holt", "triple"/"holt-winters", compared exactly;
// refused, with the names to use, for any other text.
SmoothingMethod parse_smoothing_method(std::string_view name);

class ExponentialSmoothing {
 public:
  // Each constant must lie strictly between 0 and 1 (InvalidParameter
  // "alpha/beta/gamma"; NaN passes); Holt-Winters then needs a season of at
  // least 2.
  static ExponentialSmoothing simple(double alpha);
  static ExponentialSmoothing holt(double alpha, double beta);
  static ExponentialSmoothing holt_winters(double alpha, double beta, double gamma, std::size_t season_length);
  // One of the three by method, with the constants that method uses.
  static ExponentialSmoothing of_method(SmoothingMethod method, double alpha, double beta, double gamma,
                                        std::size_t season_length);

  // InvalidParameter "data" for a NaN or an infinity; EmptyInput (simple) or
  // InsufficientData below 2 (Holt) or 2m (Holt-Winters) values.
  void fit(std::span<const double> data);
  std::vector<double> forecast(std::size_t steps) const;

  SmoothingMethod method() const noexcept { return method_; }
  bool fitted() const noexcept { return fitted_; }
  double level() const noexcept { return level_; }
  double trend() const noexcept { return trend_; }
  const std::vector<double>& seasonal() const noexcept { return seasonal_; }

 private:
  ExponentialSmoothing(SmoothingMethod method, double alpha, std::optional<double> beta, std::optional<double> gamma,
                       std::size_t season_length)
      : method_(method), alpha_(alpha), beta_(beta), gamma_(gamma), season_length_(season_length) {}

  SmoothingMethod method_;
  double alpha_;
  std::optional<double> beta_;
  std::optional<double> gamma_;
  std::size_t season_length_;
  double level_ = 0.0;
  double trend_ = 0.0;
  std::vector<double> seasonal_;
  std::size_t n_obs_ = 0;
  bool fitted_ = false;
};

}  // namespace rovezi_rador::timeseries
