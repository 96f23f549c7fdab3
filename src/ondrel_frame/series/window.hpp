#pragma once
// Moving-window statistics and the variance of a float column.
#include <cstdint>

#include "ondrel_frame/series/series.hpp"

namespace ondrel_frame::series {

struct RollingOptions {
  std::uint64_t window_size;  // rows per window, at least 1
  std::uint64_t min_periods;  // least non-null values for a row to get a value
  bool center;                // false: trailing window; true: centred on the row
};

// Each returns a column of the source's name and length; rows whose window
// holds fewer than min_periods non-null values are null (value 0.0). Throws
// FrameError::InvalidArgument "window_size must be > 0" for a zero window.
Series<double> rolling_sum(const Series<double>& s, const RollingOptions& opt);
Series<double> rolling_mean(const Series<double>& s, const RollingOptions& opt);
// The population deviation, sqrt of the mean squared deviation from the
// window's mean; a window whose non-null values are all one finite value
// gives exactly 0.
Series<double> rolling_std(const Series<double>& s, const RollingOptions& opt);
Series<double> rolling_min(const Series<double>& s, const RollingOptions& opt);
Series<double> rolling_max(const Series<double>& s, const RollingOptions& opt);

// Population variance of the non-null values; NaN when there is none.
double var(const Series<double>& s) noexcept;
// The square root of var.
double std_dev(const Series<double>& s) noexcept;

}  // namespace ondrel_frame::series
