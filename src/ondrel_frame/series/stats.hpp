#pragma once
// Whole-column statistics of float columns: the exponentially weighted mean,
// null-skipping sum and extremes, and the stable sort by value.
#include <optional>

#include "ondrel_frame/series/series.hpp"

namespace ondrel_frame::series::stats {

// Exponentially weighted mean, the ratio of the weighted sums; a value equal to
// the mean shown last leaves it as it is, and a null row shows the mean shown
// last and ages every earlier value by one step. alpha must lie in (0, 1].
Series<double> ewm_mean(const Series<double>& s, double alpha);
// Sum of the non-null values in row order (0.0 when there is none).
double sum(const Series<double>& s) noexcept;
// That sum divided by the number of non-null values (NaN when there is none).
double mean(const Series<double>& s) noexcept;
// The first non-null value, replaced by every later strictly smaller (larger) one.
std::optional<double> min(const Series<double>& s) noexcept;
std::optional<double> max(const Series<double>& s) noexcept;
// Stable ascending or descending order of the rows by value; NaN rows last.
Series<double> sorted(const Series<double>& s, bool ascending);

}  // namespace ondrel_frame::series::stats
