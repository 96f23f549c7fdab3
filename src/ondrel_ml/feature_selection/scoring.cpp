/*
 * Scores columns by grouping the rows of x by label. Both scorers validate their input, list the
 * distinct labels, give every row an index into that list and add up column totals per class. chi2
 * then compares the totals with those that the class sizes alone would predict, while f_classif
 * weighs the spread between class means against the spread inside the classes. Per-class tables
 * are flat, with class c and column j at c * p + j.
 */
#include "ondrel_ml/feature_selection/scoring.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "base/sort.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::feature_selection::scoring {

namespace {

using internal::kLabelTolerance;

// The shape of x is checked first because its row count is the length y must have. Refusing
// non-finite targets also means the scorers' class lists hold no NaN.
void require_labelled(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_samples(x);
  internal::require_targets(y, x.shape()[0]);
  internal::require_finite_targets(y);
}

// The class of every row: the first class (ascending) within the tolerance of
// its label, class 0 when none is (a NaN label). c - y grows with c, so the
// first class above y - tolerance is the only candidate.
std::vector<std::size_t> row_classes(std::span<const double> classes, std::span<const double> y) {
  const std::span<const double> ordered = internal::ordered_classes(classes);
  std::vector<std::size_t> out(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double v = y[i];
    const auto it = std::partition_point(ordered.begin(), ordered.end(),
                                         [&](double c) { return c - v <= -kLabelTolerance; });
    // The end test must precede the dereference. The offset is valid in the full class list too,
    // because the ordered part is its prefix.
    out[i] = it != ordered.end() && std::fabs(*it - v) < kLabelTolerance ? static_cast<std::size_t>(it - ordered.begin())
                                                                           : 0;
  }
  return out;
}

// Per class and column the sum of the column's values over the class's rows,
// in row order ([m, p]), and the row count of every class.
void class_sums(const Tensor<double>& x, const std::vector<std::size_t>& cls, std::size_t m,
                std::vector<double>& sums, std::vector<double>& counts) {
  // Every entry of cls must be below m, as it is used unchecked as a row of the totals table.
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  sums.assign(m * p, 0.0);
  counts.assign(m, 0.0);
  const double* in = x.raw();
  for (std::size_t i = 0; i < n; ++i) {
    double* s = sums.data() + cls[i] * p;
    const double* row = in + i * p;
    for (std::size_t j = 0; j < p; ++j) s[j] += row[j];
    counts[cls[i]] += 1.0;
  }
}

}  // namespace

std::vector<double> unique_sorted(std::span<const double> values) {
  std::vector<double> out;
  // Sorting puts equal values side by side, so comparing with the last one kept is enough: 2, 1, 2
  // gives 1, 2.
  for (std::size_t i : base::sort::stable_order(values, true)) {
    const double v = values[i];
    if (out.empty() || !(out.back() == v)) out.push_back(v);
  }
  return out;
}

std::vector<double> chi2(const Tensor<double>& x, const Tensor<double>& y) {
  require_labelled(x, y);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  for (double v : x.data())
    if (v < 0.0) throw MlError::invalid_parameter("x", "chi2 requires non-negative feature values");
  const std::vector<double> classes = unique_sorted(y.data());
  const std::size_t m = classes.size();
  std::vector<double> observed, counts;
  class_sums(x, row_classes(classes, y.data()), m, observed, counts);
  const double rows = static_cast<double>(n);
  std::vector<double> scores(p, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    double total = 0.0;
    for (std::size_t c = 0; c < m; ++c) total += observed[c * p + j];
    // With negative cells refused, a zero total means the column holds nothing but zeros, and
    // every expected value below would be 0.
    if (total == 0.0) continue;
    double score = 0.0;
    for (std::size_t c = 0; c < m; ++c) {
      // The share of the column total due to a class by its row count. Two classes of 2 rows with
      // totals 1 and 3 each expect 2 * 4 / 4 = 2, so the score is 1/2 + 1/2 = 1.
      const double expected = counts[c] * total / rows;
      if (expected > 0.0) {
        const double d = observed[c * p + j] - expected;
        score += d * d / expected;
      }
    }
    scores[j] = score;
  }
  return scores;
}

std::vector<double> f_classif(const Tensor<double>& x, const Tensor<double>& y) {
  require_labelled(x, y);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  const std::vector<double> classes = unique_sorted(y.data());
  const std::size_t m = classes.size();
  // Also keeps df_between, a divisor below, at 1 or more.
  if (m < 2) throw MlError::invalid_parameter("y", "f_classif requires at least 2 classes");
  const std::vector<std::size_t> cls = row_classes(classes, y.data());
  std::vector<double> sums, counts;
  class_sums(x, cls, m, sums, counts);
  const double* in = x.raw();
  std::vector<double> grand(p, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < p; ++j) grand[j] += in[i * p + j];
  for (std::size_t j = 0; j < p; ++j) grand[j] /= static_cast<double>(n);
  // class means once; the within sums run over the rows in order per column
  std::vector<double> means(m * p, 0.0);
  // A class can have no rows: 0.5 and 0.5 + 2^-53 are distinct values but within the tolerance, so
  // both rows go to the first. Its mean stays 0 and is never read, since no row points to it.
  for (std::size_t c = 0; c < m; ++c)
    if (counts[c] > 0.0)
      for (std::size_t j = 0; j < p; ++j) means[c * p + j] = sums[c * p + j] / counts[c];
  std::vector<double> ssw(p, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* mu = means.data() + cls[i] * p;
    const double* row = in + i * p;
    for (std::size_t j = 0; j < p; ++j) {
      const double d = row[j] - mu[j];
      ssw[j] += d * d;
    }
  }
  const double df_between = static_cast<double>(m - 1);
  // Distinct labels cannot outnumber rows, so this is 0 at the lowest.
  const double df_within = static_cast<double>(n) - static_cast<double>(m);
  std::vector<double> scores(p, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    double ssb = 0.0;
    for (std::size_t c = 0; c < m; ++c) {
      if (!(counts[c] > 0.0)) continue;
      const double d = sums[c * p + j] / counts[c] - grand[j];
      ssb += counts[c] * (d * d);
    }
    // Values 1, 2, 3, 4 with labels 0, 0, 1, 1 have class means 1.5 and 3.5 around 2.5: ssb = 4,
    // ssw = 1, and the score is (4 / 1) / (1 / 2) = 8. Both guards keep a zero out of the
    // divisions.
    if (df_within > 0.0 && ssw[j] > 0.0) scores[j] = (ssb / df_between) / (ssw[j] / df_within);
  }
  return scores;
}

}  // namespace ondrel_ml::feature_selection::scoring
