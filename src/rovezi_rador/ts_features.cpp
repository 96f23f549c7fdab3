#include "rovezi_rador/ts_features.hpp"

#include <cmath>

#include "base/float_text.hpp"
#include "rovezi_rador/descriptive.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/internal/sums.hpp"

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

double sample_variance(std::span<const double> x, double m) {
  return x.size() == 1 ? 0.0 : squared_deviations(x, m) / as_f64(x.size() - 1);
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

// The 13 default values of one window into row.
void default_row(std::span<const double> x, const TimeSums& ts, double* row) {
  const double sum = ordered_sum(x);
  const double m = sum / as_f64(x.size());
  const double s2 = sample_variance(x, m);
  const double mn = minimum(x), mx = maximum(x);
  row[0] = m;
  row[1] = s2;
  row[2] = std::sqrt(s2);
  row[3] = mn;
  row[4] = mx;
  row[5] = descriptive::median(x);
  double skew = 0.0, kurt = 0.0;
  if (x.size() >= 3 && s2 != 0.0) {
    const Moments p = standardised_moments(x, m, std::sqrt(s2));
    skew = p.cubes / as_f64(x.size());
    if (x.size() >= 4) kurt = p.fourths / as_f64(x.size()) - 3.0;
  }
  row[6] = skew;
  row[7] = kurt;
  row[8] = mx - mn;
  row[9] = sum;
  row[10] = abs_energy(x);
  row[11] = mean_abs_change(x);
  row[12] = trend_slope(x, ts);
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
      if (lag_ == 0 || lag_ >= w || c0 == 0.0) return 0.0;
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

FeatureTable extract_default_features(std::span<const double> data, std::size_t w) {
  const std::size_t n = data.size();
  if (n == 0) throw StatsError::empty_input();
  if (w == 0) throw StatsError::invalid_parameter("window_size", "must be greater than zero");
  if (n < w) throw StatsError::insufficient_data(w, n);
  FeatureTable out;
  out.names.reserve(std::size(kDefaultFeatures));
  for (const TsFeature& f : kDefaultFeatures) out.names.push_back(f.name());
  const TimeSums ts(w);
  out.rows.resize(n - w + 1);
  for (std::size_t i = 0; i + w <= n; ++i) {
    out.rows[i].resize(std::size(kDefaultFeatures));
    default_row(data.subspan(i, w), ts, out.rows[i].data());
  }
  return out;
}

}  // namespace rovezi_rador::ts_features
