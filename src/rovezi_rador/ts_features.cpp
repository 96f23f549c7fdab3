#include "rovezi_rador/ts_features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "base/float_text.hpp"
#include "rovezi_rador/descriptive.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/internal/order.hpp"
#include "rovezi_rador/internal/sums.hpp"
#include "rovezi_rador/internal/window_units.hpp"

namespace rovezi_rador::ts_features {

using internal::as_f64;
using internal::ordered_sum;
using internal::squared_deviations;
using Tag = TsFeature::Tag;

const TsFeature kDefaultFeatures[13] = {
    Tag::Mean,  Tag::Variance, Tag::StdDev,    Tag::Min,           Tag::Max,
    Tag::Median, Tag::Skewness, Tag::Kurtosis, Tag::Range,         Tag::Sum,
    Tag::AbsEnergy, Tag::MeanAbsChange, Tag::LinearTrendSlope,
};

namespace {

// The time sums of the trend slope for a window of w values, St = w(w-1)/2
// and St2 = (w-1)w(2w-1)/6, formed exactly in integers and then rounded once.
struct TimeSums {
  double st;
  double st2;
  explicit TimeSums(std::size_t w) {
    const unsigned __int128 n = w;
    st = static_cast<double>(n * (n - (n > 0)) / 2);
    st2 = w == 0 ? 0.0 : static_cast<double>((n - 1) * n * (2 * n - 1) / 6);
  }
};

struct Moments {
  double cubes = -0.0;
  double fourths = -0.0;
};

Moments standardised_moments(std::span<const double> x, double m, double sd) {
  Moments p;
  for (double v : x) {
    const double z = (v - m) / sd;
    const double z2 = z * z;
    p.cubes += z2 * z;
    p.fourths += z2 * z2;
  }
  return p;
}

double minimum(std::span<const double> x) {
  double mn = x[0];
  for (double v : x.subspan(1)) {
    if (v < mn) mn = v;
  }
  return mn;
}

double maximum(std::span<const double> x) {
  double mx = x[0];
  for (double v : x.subspan(1)) {
    if (v > mx) mx = v;
  }
  return mx;
}

// Equal values have variance 0, whatever the rounding of their mean.
double sample_variance(std::span<const double> x, double m) {
  if (x.size() == 1) return 0.0;
  const double squares = squared_deviations(x, m);
  return internal::spread_is_rounding(x, m, squares) ? 0.0 : squares / as_f64(x.size() - 1);
}

double abs_energy(std::span<const double> x) {
  double s = -0.0;
  for (double v : x) s += v * v;
  return s;
}

double mean_abs_change(std::span<const double> x) {
  if (x.size() == 1) return 0.0;
  double s = -0.0;
  for (std::size_t i = 1; i < x.size(); ++i) s += std::abs(x[i] - x[i - 1]);
  return s / as_f64(x.size() - 1);
}

double trend_slope(std::span<const double> x, const TimeSums& ts) {
  const double w = as_f64(x.size());
  double sx = -0.0, stx = -0.0;
  for (std::size_t t = 0; t < x.size(); ++t) {
    sx += x[t];
    stx += as_f64(t) * x[t];
  }
  const double den = w * ts.st2 - ts.st * ts.st;
  return den == 0.0 ? 0.0 : (w * stx - ts.st * sx) / den;
}

double skewness_of(std::span<const double> x, double m, double s2) {
  if (x.size() < 3 || s2 == 0.0) return 0.0;
  return standardised_moments(x, m, std::sqrt(s2)).cubes / as_f64(x.size());
}

double kurtosis_of(std::span<const double> x, double m, double s2) {
  if (x.size() < 4 || s2 == 0.0) return 0.0;
  return standardised_moments(x, m, std::sqrt(s2)).fourths / as_f64(x.size()) - 3.0;
}

// The median of one window in the library's stable order (zeros in input
// order): the window is copied into `scratch` and sorted stably, as the
// descriptive median would order it.
double window_median(std::span<const double> x, std::vector<double>& scratch) {
  // A window holding NaN has a NaN median, as the descriptive median has.
  if (internal::has_nan(x)) return std::numeric_limits<double>::quiet_NaN();
  scratch.assign(x.begin(), x.end());
  internal::stable_merge_sort(scratch, [](double a, double b) { return a < b; });
  const std::size_t n = scratch.size();
  return n % 2 == 1 ? scratch[n / 2] : (scratch[n / 2 - 1] + scratch[n / 2]) * 0.5;
}

// The medians of consecutive windows. A NaN-free series keeps its current
// window as a sorted array, updated by one removal and one insertion per step:
// the order statistics are exact values, so they equal those of a fresh
// stable sort of each window, except possibly in the sign of a zero, and a
// zero median is therefore taken from the stable sort. A series with NaN
// sorts every window afresh.
class WindowMedians {
 public:
  WindowMedians(std::span<const double> data, std::size_t w)
      : data_(data), w_(w), sliding_(w > 1 && !internal::has_nan(data)) {
    scratch_.reserve(w);
    if (sliding_) {
      sorted_.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(w));
      std::sort(sorted_.begin(), sorted_.end());
    }
  }

  // The median of the window starting at i; calls come with i = 0, 1, 2, ...
  double at(std::size_t i) {
    const std::span<const double> window = data_.subspan(i, w_);
    if (w_ == 1) return window[0];
    if (!sliding_) return window_median(window, scratch_);
    if (i > 0) slide(data_[i - 1], window[w_ - 1]);
    const std::size_t n = w_;
    const double lo = sorted_[(n - 1) / 2], hi = sorted_[n / 2];
    if (lo == 0.0 || hi == 0.0) return window_median(window, scratch_);
    return n % 2 == 1 ? hi : (lo + hi) * 0.5;
  }

 private:
  void slide(double out, double in) {
    auto gone = std::lower_bound(sorted_.begin(), sorted_.end(), out);
    sorted_.erase(gone);
    sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), in), in);
  }

  std::span<const double> data_;
  std::size_t w_;
  bool sliding_;
  std::vector<double> sorted_;
  std::vector<double> scratch_;
};

// The 13 default values of `count` consecutive windows (count <= kBlock),
// rows written row-major into out. The windows are computed side by side: each
// running sum still meets its window's values left to right, exactly as the
// one-window formulas do, but the sums of neighbouring windows share the loop.
constexpr std::size_t kBlock = 128;

void default_rows(const double* x, std::size_t w, std::size_t count, const TimeSums& ts, const double* medians,
                  double* out) {
  double sum[kBlock], energy[kBlock], change[kBlock], stx[kBlock], mn[kBlock], mx[kBlock];
  double m[kBlock], sq[kBlock], s2[kBlock], cubes[kBlock], fourths[kBlock];
  for (std::size_t b = 0; b < count; ++b) {
    sum[b] = energy[b] = change[b] = stx[b] = -0.0;
    mn[b] = mx[b] = x[b];
  }
  for (std::size_t j = 0; j < w; ++j) {
    const double* v = x + j;
    const double t = as_f64(j);
    for (std::size_t b = 0; b < count; ++b) {
      sum[b] += v[b];
      energy[b] += v[b] * v[b];
      stx[b] += t * v[b];
    }
    if (j == 0) continue;
    for (std::size_t b = 0; b < count; ++b) {
      mn[b] = v[b] < mn[b] ? v[b] : mn[b];
      mx[b] = v[b] > mx[b] ? v[b] : mx[b];
      change[b] += std::abs(v[b] - v[b - 1]);
    }
  }
  const double wf = as_f64(w);
  for (std::size_t b = 0; b < count; ++b) {
    m[b] = sum[b] / wf;
    sq[b] = -0.0;
  }
  for (std::size_t j = 0; j < w; ++j) {
    const double* v = x + j;
    for (std::size_t b = 0; b < count; ++b) {
      const double d = v[b] - m[b];
      sq[b] += d * d;
    }
  }
  // A window of equal values (its least and largest equal, its mean finite:
  // no NaN, which neither of them sees) has variance 0, whatever the rounding
  // of its mean.
  for (std::size_t b = 0; b < count; ++b)
    s2[b] = w == 1 || (mn[b] == mx[b] && std::isfinite(m[b])) ? 0.0 : sq[b] / as_f64(w - 1);
  if (w >= 3) {
    double sd[kBlock];
    for (std::size_t b = 0; b < count; ++b) {
      sd[b] = std::sqrt(s2[b]);
      cubes[b] = fourths[b] = -0.0;
    }
    for (std::size_t j = 0; j < w; ++j) {
      const double* v = x + j;
      for (std::size_t b = 0; b < count; ++b) {
        const double z = (v[b] - m[b]) / sd[b];
        const double z2 = z * z;
        cubes[b] += z2 * z;
        fourths[b] += z2 * z2;
      }
    }
  }
  const double den = wf * ts.st2 - ts.st * ts.st;
  for (std::size_t b = 0; b < count; ++b) {
    double* row = out + b * FeatureTable::kColumns;
    const bool moments = w >= 3 && s2[b] != 0.0;
    row[0] = m[b];
    row[1] = s2[b];
    row[2] = std::sqrt(s2[b]);
    row[3] = mn[b];
    row[4] = mx[b];
    row[5] = medians[b];
    row[6] = moments ? cubes[b] / wf : 0.0;
    row[7] = moments && w >= 4 ? fourths[b] / wf - 3.0 : 0.0;
    row[8] = mx[b] - mn[b];
    row[9] = sum[b];
    row[10] = energy[b];
    row[11] = w == 1 ? 0.0 : change[b] / as_f64(w - 1);
    row[12] = den == 0.0 ? 0.0 : (wf * stx[b] - ts.st * sum[b]) / den;
  }
}

// Rows [r0, r1) of the table. The windows' moments are formed in the unit of
// the largest magnitude they hold, where the squares and fourth powers stay
// inside the double range; each column is brought back with the power of the
// data it carries. Windows far below that unit (ordinary values beside one
// huge value) would lose their spread there, so their runs of rows are formed
// again in a unit of their own; each such unit lies more than 2^256 below the
// last.
void fill_rows(std::span<const double> given, std::size_t w, std::size_t r0, std::size_t r1, const TimeSums& ts,
               FeatureTable& out) {
  int e = 0;
  {
    const internal::InUnit unit = internal::in_own_unit(given.subspan(r0, r1 - r0 + w - 1));
    const std::span<const double> data = unit.values;
    e = unit.e;
    WindowMedians medians(data, w);
    double block_medians[kBlock];
    for (std::size_t i = 0; i < r1 - r0; i += kBlock) {
      base::check_cancel();
      const std::size_t count = std::min(kBlock, r1 - r0 - i);
      for (std::size_t b = 0; b < count; ++b) block_medians[b] = medians.at(i + b);
      default_rows(data.data() + i, w, count, ts, block_medians,
                   out.values.data() + (r0 + i) * FeatureTable::kColumns);
    }
  }
  if (e != 0) {
    // Per column of the default list: 1 for values in the data's unit, 2 for
    // squares (variance, energy), 0 for the standardised moments.
    constexpr int kPower[FeatureTable::kColumns] = {1, 2, 1, 1, 1, 1, 0, 0, 1, 1, 2, 1, 1};
    base::CancelCounter cancel;
    for (std::size_t r = r0; r < r1; ++r) {
      cancel.add(FeatureTable::kColumns);
      for (std::size_t c = 0; c < FeatureTable::kColumns; ++c) {
        double& v = out.values[r * FeatureTable::kColumns + c];
        v = std::ldexp(v, kPower[c] * e);
      }
    }
  }
  for (const auto& [a, b] : internal::runs_far_below(given, r0, r1, 0, w - 1, e)) fill_rows(given, w, a, b, ts, out);
}

}  // namespace

std::string TsFeature::name() const {
  switch (tag_) {
    case Tag::Mean: return "mean";
    case Tag::Variance: return "variance";
    case Tag::StdDev: return "std_dev";
    case Tag::Min: return "min";
    case Tag::Max: return "max";
    case Tag::Median: return "median";
    case Tag::Skewness: return "skewness";
    case Tag::Kurtosis: return "kurtosis";
    case Tag::Range: return "range";
    case Tag::Quantile: {
      std::string s = "quantile_";
      base::float_text::append_shortest(s, q_);
      return s;
    }
    case Tag::Sum: return "sum";
    case Tag::AbsEnergy: return "abs_energy";
    case Tag::MeanAbsChange: return "mean_abs_change";
    case Tag::LongestStrikeAboveMean: return "longest_strike_above_mean";
    case Tag::AutocorrelationLag: return "autocorrelation_lag_" + std::to_string(lag_);
    case Tag::CountAboveMean: return "count_above_mean";
    case Tag::CountBelowMean: return "count_below_mean";
    case Tag::LinearTrendSlope: return "linear_trend_slope";
  }
  return {};
}

double TsFeature::compute(std::span<const double> x) const {
  const double m = ordered_sum(x) / as_f64(x.size());
  switch (tag_) {
    case Tag::Mean: return m;
    case Tag::Variance: return sample_variance(x, m);
    case Tag::StdDev: return std::sqrt(sample_variance(x, m));
    case Tag::Min: return minimum(x);
    case Tag::Max: return maximum(x);
    case Tag::Median: return descriptive::median(x);
    case Tag::Skewness: return skewness_of(x, m, sample_variance(x, m));
    case Tag::Kurtosis: return kurtosis_of(x, m, sample_variance(x, m));
    case Tag::Range: return maximum(x) - minimum(x);
    case Tag::Quantile: return descriptive::quantile(x, q_);
    case Tag::Sum: return ordered_sum(x);
    case Tag::AbsEnergy: return abs_energy(x);
    case Tag::MeanAbsChange: return mean_abs_change(x);
    case Tag::LongestStrikeAboveMean: {
      std::size_t best = 0, run = 0;
      for (double v : x) {
        run = v > m ? run + 1 : 0;
        if (run > best) best = run;
      }
      return as_f64(best);
    }
    case Tag::AutocorrelationLag: {
      const std::size_t w = x.size();
      const double c0 = squared_deviations(x, m);
      if (lag_ == 0 || lag_ >= w || c0 == 0.0 || internal::spread_is_rounding(x, m, c0)) return 0.0;
      double s = -0.0;
      for (std::size_t i = 0; i + lag_ < w; ++i) s += (x[i] - m) * (x[i + lag_] - m);
      return s / c0;
    }
    case Tag::CountAboveMean: {
      std::size_t c = 0;
      for (double v : x) c += v > m;
      return as_f64(c);
    }
    case Tag::CountBelowMean: {
      std::size_t c = 0;
      for (double v : x) c += v < m;
      return as_f64(c);
    }
    case Tag::LinearTrendSlope: return trend_slope(x, TimeSums(x.size()));
  }
  return 0.0;
}

FeatureTable extract_default_features(std::span<const double> given, std::size_t w) {
  const std::size_t n = given.size();
  if (n == 0) throw StatsError::empty_input();
  if (w == 0) throw StatsError::invalid_parameter("window_size", "must be greater than zero");
  if (n < w) throw StatsError::insufficient_data(w, n);
  FeatureTable out;
  out.names.reserve(std::size(kDefaultFeatures));
  for (const TsFeature& f : kDefaultFeatures) out.names.push_back(f.name());
  out.n_rows = n - w + 1;
  out.values.resize(out.n_rows * FeatureTable::kColumns);
  fill_rows(given, w, 0, out.n_rows, TimeSums(w), out);
  return out;
}

}  // namespace rovezi_rador::ts_features
