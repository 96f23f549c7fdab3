#include "ondrel_ml/preprocessing/scaler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <tuple>
#include <utility>

#include "base/cancel.hpp"
#include "base/fault.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "ondrel_ml/persist/model_file.hpp"

namespace ondrel_ml::preprocessing::scaler {

namespace {

// A column without spread is left unscaled (divided by 1). Spread is judged
// by exact equality, never against a fixed number: a column of 1e-300 steps
// is scaled like one of unit steps.
double usable_scale(double s) { return s > 0.0 || std::isnan(s) ? s : 1.0; }

// The plain sums of a column stayed far enough inside the normal range that
// neither its mean nor its sum of squared deviations lost anything to
// overflow or underflow (a column of zeros holds too).
bool plain_sums_hold(double mean, double ss) {
  constexpr double kLow = 0x1.0p-969, kHigh = 0x1.0p+968;
  return std::isfinite(mean) && (ss == 0.0 || (ss >= kLow && ss <= kHigh));
}

// The plain mean m of n values, corrected by the mean of the deviations from
// it (their sum `residual`), and their sum of squared deviations `ss` moved to
// the corrected mean. A plain sum of values at a level (1e15 + a few units)
// rounds at the level's last place, which is a large part of the spread; the
// deviations are exact there, so the corrected mean is the values' mean
// rounded once.
void correct(double& m, double& ss, double residual, std::size_t n) {
  const double shift = residual / static_cast<double>(n);
  m += shift;
  ss -= residual * shift;
  // rounding must not take a spread of (nearly) equal values below 0
  if (ss < 0.0) ss = 0.0;
}

// The mean and the population standard deviation of the column x[0],
// x[stride], … (n values, none NaN) formed in units of a power of two near
// its largest magnitude and brought back: the deviations of values near the
// top of the range square beyond it, those near the bottom to nothing.
std::pair<double, double> rescaled_mean_std(const double* x, std::size_t n, std::size_t stride) {
  double big = 0.0;
  for (std::size_t i = 0; i < n; ++i) big = std::max(big, std::fabs(x[i * stride]));
  // an infinite column keeps the plain sums and their infinite or NaN result
  const int e = std::isfinite(big) && big > 0.0 ? std::ilogb(big) + 1 : 0;
  base::CancelCounter cancel(std::uint64_t{1} << 20);
  double mean = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add();
    mean += std::ldexp(x[i * stride], -e);
  }
  mean /= static_cast<double>(n);
  double residual = 0.0, ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add();
    const double d = std::ldexp(x[i * stride], -e) - mean;
    residual += d;
    ss += d * d;
  }
  correct(mean, ss, residual, n);
  return {std::ldexp(mean, e), std::ldexp(std::sqrt(ss / static_cast<double>(n)), e)};
}

// The transform both scalers share: checks, then (x - a) / b per cell.
// `finite` refuses x holding a NaN or an infinity. Where b is +infinity and
// `high` holds the column's largest value (a min-max column whose range lies
// beyond the double range), the cell is (x/2 - a/2) / (high/2 - a/2): the
// same quotient in units of 2, where the range is finite.
Tensor<double> affine(const Tensor<double>& x, const Column& a, const Column& b, bool finite,
                      const Column& high = std::nullopt) {
  internal::require_fitted(a && b);
  internal::require_samples(x);
  internal::require_width(x, a->size());
  if (finite) internal::require_finite(x);
  // the model file refuses vectors of different lengths
  base::ensure(b->size() == a->size(), "scaler vectors of one length");
  const std::size_t p = a->size();
  const double* in = x.raw();
  const double* av = a->data();
  const double* bv = b->data();
  std::vector<std::size_t> halved;
  if (high && high->size() == p)
    for (std::size_t j = 0; j < p; ++j)
      if (bv[j] == std::numeric_limits<double>::infinity()) halved.push_back(j);
  std::vector<double> out = internal::rows_filled(x.shape()[0], p, [&](std::size_t i, double* o) {
    const double* row = in + i * p;
    for (std::size_t j = 0; j < p; ++j) o[j] = (row[j] - av[j]) / bv[j];
    for (std::size_t j : halved) o[j] = (row[j] * 0.5 - av[j] * 0.5) / ((*high)[j] * 0.5 - av[j] * 0.5);
  });
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), x.shape()); });
}

void save_pair(const std::string& path, const char* tag, const Column& a, const Column& b) {
  persist::BinWriter w = persist::BinWriter::create(path, tag);
  w.write_option_vec_float(a);
  w.write_option_vec_float(b);
  w.finish();
}

// Both vectors, refused when both are present with different lengths.
std::pair<Column, Column> load_pair(const std::string& path, const char* tag) {
  persist::BinReader r = persist::BinReader::open(path, tag);
  Column a = r.read_option_vec_float();
  Column b = r.read_option_vec_float();
  if (a && b && a->size() != b->size()) throw persist::invalid_file();
  return {std::move(a), std::move(b)};
}

}  // namespace

void MinMaxScaler::fit(const Tensor<double>& x) {
  internal::require_samples(x);
  // NaN is skipped as a missing value; an infinity would make its column's
  // range infinite and scale every other value of it to 0.
  internal::require_no_infinity(x);
  const std::size_t p = x.shape()[1];
  std::vector<double> low(p, std::numeric_limits<double>::infinity());
  std::vector<double> high(p, -std::numeric_limits<double>::infinity());
  const std::span<const double> in = x.data();
  double* lo = low.data();
  double* hi = high.data();
  // Counts the values read: a fit passes over millions of rows.
  base::CancelCounter cancel(std::uint64_t{1} << 20);
  for (std::size_t r = 0; r < in.size(); r += p) {
    cancel.add(p);
    const double* row = in.data() + r;
    // a NaN compares false and never replaces the current bound
    for (std::size_t j = 0; j < p; ++j) {
      lo[j] = row[j] < lo[j] ? row[j] : lo[j];
      hi[j] = row[j] > hi[j] ? row[j] : hi[j];
    }
  }
  // A range of finite values beyond the double range stays +infinity;
  // transform then takes the column in units of 2, from its largest value.
  bool overflows = false;
  for (std::size_t j = 0; j < p; ++j) overflows = overflows || (std::isinf(hi[j] - lo[j]) && hi[j] > lo[j]);
  Column largest;
  if (overflows) largest = high;
  for (std::size_t j = 0; j < p; ++j) hi[j] = usable_scale(hi[j] - lo[j]);
  min_ = std::move(low);
  range_ = std::move(high);
  high_ = std::move(largest);
}

Tensor<double> MinMaxScaler::transform(const Tensor<double>& x) const {
  return affine(x, min_, range_, false, high_);
}

// The largest values follow the two vectors only when some range lies
// beyond the double range, so every other model's file is as before.
void MinMaxScaler::save(const std::string& path) const {
  persist::BinWriter w = persist::BinWriter::create(path, "MinMaxScaler");
  w.write_option_vec_float(min_);
  w.write_option_vec_float(range_);
  if (high_) w.write_option_vec_float(high_);
  w.finish();
}

MinMaxScaler MinMaxScaler::load(const std::string& path) {
  persist::BinReader r = persist::BinReader::open(path, "MinMaxScaler");
  MinMaxScaler s;
  s.min_ = r.read_option_vec_float();
  s.range_ = r.read_option_vec_float();
  if (s.min_ && s.range_ && s.min_->size() != s.range_->size()) throw persist::invalid_file();
  if (s.min_) s.high_ = r.read_trailing_vec_float(s.min_->size());
  return s;
}

void StandardScaler::fit(const Tensor<double>& x) {
  internal::require_samples(x);
  internal::require_finite(x);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  const std::span<const double> in = x.data();
  std::vector<double> mean(p, 0.0), ss(p, 0.0), residual(p, 0.0);
  double* m = mean.data();
  double* s = ss.data();
  double* res = residual.data();
  // Whether a column holds two different values: the mean of a constant
  // column may round away from it, leaving deviations of rounding size.
  std::vector<char> varies(p, 0);
  const double* first = in.data();
  // Counts the values read: a fit passes over millions of rows, twice.
  base::CancelCounter cancel(std::uint64_t{1} << 20);
  for (std::size_t r = 0; r < in.size(); r += p) {
    cancel.add(p);
    const double* row = in.data() + r;
    for (std::size_t j = 0; j < p; ++j) {
      m[j] += row[j];
      varies[j] |= static_cast<char>(row[j] != first[j]);
    }
  }
  for (std::size_t j = 0; j < p; ++j) m[j] /= static_cast<double>(n);
  for (std::size_t r = 0; r < in.size(); r += p) {
    cancel.add(p);
    const double* row = in.data() + r;
    for (std::size_t j = 0; j < p; ++j) {
      const double d = row[j] - m[j];
      res[j] += d;
      s[j] += d * d;
    }
  }
  for (std::size_t j = 0; j < p; ++j) {
    if (std::isfinite(m[j]) && std::isfinite(s[j])) correct(m[j], s[j], res[j], n);
    if (plain_sums_hold(m[j], s[j]) && (s[j] > 0.0 || !varies[j]))
      s[j] = std::sqrt(s[j] / static_cast<double>(n));
    else
      std::tie(m[j], s[j]) = rescaled_mean_std(in.data() + j, n, p);
    s[j] = varies[j] ? usable_scale(s[j]) : 1.0;
  }
  mean_ = std::move(mean);
  std_ = std::move(ss);
}

Tensor<double> StandardScaler::transform(const Tensor<double>& x) const { return affine(x, mean_, std_, true); }

void StandardScaler::save(const std::string& path) const { save_pair(path, "StandardScaler", mean_, std_); }

StandardScaler StandardScaler::load(const std::string& path) {
  StandardScaler s;
  std::tie(s.mean_, s.std_) = load_pair(path, "StandardScaler");
  return s;
}

}  // namespace ondrel_ml::preprocessing::scaler
