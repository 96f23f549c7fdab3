/*
 * Fits additive score tables by boosting and scores rows by table lookup. Both fit methods choose
 * an intercept and a residual function and hand them to fit_parts, which bins the columns, boosts
 * one table per feature in turn and then, when enabled, fits the pair tables. One vector of
 * running predictions is updated in place through both stages, so the pairs learn only what the
 * single features left over. The learning rate is already inside the stored tables, so prediction
 * needs just the fitted parts and the same bin_of lookup that placed the training rows.
 */
#include "ondrel_ml/ensemble/ebm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::ensemble::ebm {

namespace {


// Sums and counts of the residuals per bin of one binned feature, then each
// non-empty bin's step: (sum * learning_rate) / count.
template <class Bin>
void bin_steps(std::span<const double> res, std::span<const Bin> bins, std::size_t n_bins, double lr,
               std::vector<double>& sum, std::vector<std::uint64_t>& count, std::vector<double>& step) {
  // The three buffers belong to the caller and are reused between steps, so old sums and counts
  // must be cleared here.
  sum.assign(n_bins, 0.0);
  count.assign(n_bins, 0);
  for (std::size_t r = 0; r < bins.size(); ++r) {
    sum[bins[r]] += res[r];
    ++count[bins[r]];
  }
  // Empty bins keep a step of 0, which also avoids 0 / 0. Residuals 1 and 3 in one bin at a rate
  // of 0.1 give 4 * 0.1 / 2 = 0.2.
  step.assign(n_bins, 0.0);
  for (std::size_t b = 0; b < n_bins; ++b)
    if (count[b] > 0) step[b] = (sum[b] * lr) / static_cast<double>(count[b]);
}

EbmParts fit_parts(const EbmSettings& s, const Tensor<double>& x, std::span<const double> y, double intercept,
                   ResidualFn residuals) {
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  EbmParts parts;
  parts.init_score = intercept;
  auto [edges, binned] = compute_bins(x.data(), n, p, static_cast<std::size_t>(s.max_bins));
  std::vector<std::size_t> counts(p);
  parts.shape_functions.resize(p);
  for (std::size_t f = 0; f < p; ++f) {
    // m edges separate m + 1 bins, so a feature without edges still has one bin.
    counts[f] = edges[f].size() + 1;
    parts.shape_functions[f].assign(counts[f], 0.0);
  }
  // Each row starts at the intercept. boost_shape_fns moves these values and fit_interactions goes
  // on from them, so swapping the two calls would change the fit.
  std::vector<double> predictions(n, intercept);
  boost_shape_fns(y, predictions, parts.shape_functions, s.learning_rate, binned, counts,
                  static_cast<std::size_t>(s.max_rounds), residuals);
  parts.interactions = fit_interactions(s.interactions_enabled, p, x.data(), n, s.learning_rate,
                                        static_cast<std::size_t>(s.interaction_bins), y, predictions,
                                        static_cast<std::size_t>(s.max_rounds), residuals);
  parts.bin_edges = std::move(edges);
  return parts;
}

Tensor<double> vector_tensor(std::vector<double> v) {
  // The length must be read before v is moved into the tensor.
  const std::size_t n = v.size();
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(v), {n}); });
}

}  // namespace

std::vector<double> mse_residuals(std::span<const double> y, std::span<const double> predictions) {
  const std::size_t n = std::min(y.size(), predictions.size());
  std::vector<double> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = y[i] - predictions[i];
  return r;
}

// Scores are log-odds, so the sigmoid turns them into probabilities before the subtraction: label
// 1 at score 0 gives 1 - 0.5 = 0.5.
std::vector<double> logloss_residuals(std::span<const double> y, std::span<const double> scores) {
  const std::size_t n = std::min(y.size(), scores.size());
  std::vector<double> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = y[i] - 1.0 / (1.0 + std::exp(-scores[i]));
  return r;
}

std::size_t bin_of(double v, std::span<const double> e) noexcept {
  const std::size_t m = e.size();
  if (m == 0) return 0;
  std::size_t base = 0, size = m;
  // Binary search for the last edge not above v; base stays 0 if there is none. NaN makes the
  // negated test true each time, so it ends at the last edge.
  while (size > 1) {
    const std::size_t half = size / 2, mid = base + half;
    if (!(e[mid] > v)) base = mid;
    size -= half;
  }
  // With edges 1, 2, 3 the value 0.5 gets bin 0, 2 gets bin 2, and both 3 and NaN get bin 2. Bin 3
  // takes only values above 3.
  if (v == e[base] || std::isnan(v)) return base + 1 < m ? base + 1 : base;
  return v > e[base] ? base + 1 : base;
}

std::pair<std::vector<std::vector<double>>, std::vector<std::vector<std::uint32_t>>> compute_bins(
    std::span<const double> x, std::size_t n_rows, std::size_t n_features, std::size_t max_bins) {
  std::vector<std::vector<double>> edges(n_features);
  std::vector<std::vector<std::uint32_t>> binned(n_features);
  // Bins are stored as 32-bit numbers: at most 2^32 - 1 of them per feature.
  const std::size_t h = std::min({n_rows, max_bins, std::size_t{std::numeric_limits<std::uint32_t>::max()}});
  std::vector<double> col(n_rows);
  for (std::size_t f = 0; f < n_features; ++f) {
    base::check_cancel();
    for (std::size_t r = 0; r < n_rows; ++r) col[r] = x[r * n_features + f];
    std::vector<double> sorted(col);
    // NaN breaks the ordering std::sort requires, so NaNs are moved behind the sorted range first.
    const auto mid = std::partition(sorted.begin(), sorted.end(), [](double a) { return !std::isnan(a); });
    std::sort(sorted.begin(), mid);
    std::vector<double>& e = edges[f];
    if (h >= 2)
      for (std::size_t i = 1; i < h; ++i) {
        // Reads h - 1 evenly spaced positions: for sorted values 1, 2, 3, 4 and h = 4 these are
        // positions 1, 2, 3, giving edges 2, 3, 4.
        const double v = sorted[std::min(i * n_rows / h, n_rows - 1)];
        // Skipping repeats keeps the edges strictly increasing, as bin_of needs. A constant column
        // ends up with one edge and all its rows in bin 0.
        if (e.empty() || v > e.back()) e.push_back(v);
      }
    std::vector<std::uint32_t>& b = binned[f];
    b.resize(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) b[r] = static_cast<std::uint32_t>(bin_of(col[r], e));
  }
  return {std::move(edges), std::move(binned)};
}

void boost_shape_fns(std::span<const double> y, std::vector<double>& predictions,
                     std::vector<std::vector<double>>& shape_fns, double lr,
                     const std::vector<std::vector<std::uint32_t>>& binned, std::span<const std::size_t> bin_counts,
                     std::size_t max_rounds, ResidualFn residuals) {
  std::vector<double> sum, step;
  std::vector<std::uint64_t> count;
  for (std::size_t round = 0; round < max_rounds; ++round)
    for (std::size_t f = 0; f < binned.size(); ++f) {
      base::check_cancel();
      // Recomputed for each feature, not once per round, so a feature sees the steps just taken by
      // the features before it.
      const std::vector<double> res = residuals(y, predictions);
      const std::vector<std::uint32_t>& bins = binned[f];
      bin_steps<std::uint32_t>(res, bins, bin_counts[f], lr, sum, count, step);
      for (std::size_t b = 0; b < bin_counts[f]; ++b)
        if (count[b] > 0) shape_fns[f][b] += step[b];
      // Rows get the same step as their bin's table entry. This keeps predictions equal to the
      // intercept plus the table values, up to rounding.
      for (std::size_t r = 0; r < bins.size(); ++r) predictions[r] += step[bins[r]];
    }
}

std::vector<InteractionTerm> fit_interactions(bool enabled, std::size_t p, std::span<const double> x,
                                              std::size_t n_rows, double lr, std::size_t interaction_bins,
                                              std::span<const double> y, std::vector<double>& predictions,
                                              std::size_t max_rounds, ResidualFn residuals) {
  std::vector<InteractionTerm> terms;
  if (!enabled || p < 2) return terms;
  const auto [edges, binned] = compute_bins(x, n_rows, p, interaction_bins);
  std::vector<double> sum, step;
  std::vector<std::uint64_t> count;
  std::vector<std::size_t> cell(n_rows);
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = i + 1; j < p; ++j) {
      const std::size_t nb_i = edges[i].size() + 1, nb_j = edges[j].size() + 1;
      // Flattens the bin pair row by row so that bin_steps can treat it as one feature: with nb_j
      // = 4, bins 2 and 3 share cell 2 * 4 + 3 = 11.
      for (std::size_t r = 0; r < n_rows; ++r) cell[r] = binned[i][r] * nb_j + binned[j][r];
      std::vector<double> flat(nb_i * nb_j, 0.0);
      // A pair runs through all its rounds before the next pair starts, unlike the cyclic order
      // used for single features.
      for (std::size_t round = 0; round < max_rounds; ++round) {
        base::check_cancel();
        const std::vector<double> res = residuals(y, predictions);
        bin_steps<std::size_t>(res, cell, nb_i * nb_j, lr, sum, count, step);
        for (std::size_t c = 0; c < flat.size(); ++c)
          if (count[c] > 0) flat[c] += step[c];
        for (std::size_t r = 0; r < n_rows; ++r) predictions[r] += step[cell[r]];
      }
      InteractionTerm t{i, j, std::vector<std::vector<double>>(nb_i), edges[i], edges[j]};
      // Cuts the flat cells back into rows of nb_j entries, matching the cell numbering above.
      for (std::size_t a = 0; a < nb_i; ++a)
        t.table[a].assign(flat.begin() + static_cast<std::ptrdiff_t>(a * nb_j),
                          flat.begin() + static_cast<std::ptrdiff_t>((a + 1) * nb_j));
      terms.push_back(std::move(t));
    }
  return terms;
}

std::vector<double> compute_scores(const Tensor<double>& x, const std::vector<std::vector<double>>& shape_fns,
                                   const std::vector<std::vector<double>>& bin_edges, double intercept,
                                   const std::vector<InteractionTerm>& interactions) {
  internal::require_samples(x);
  const std::size_t n = x.shape()[0], c = x.shape()[1];
  // Every fitted feature is read and nothing else: the columns must match.
  if (c != shape_fns.size()) throw MlError::dimension_mismatch(shape_fns.size(), c);
  const double* xs = x.raw();
  std::vector<double> scores(n, intercept);
  for (std::size_t f = 0; f < c; ++f) {
    base::check_cancel();
    for (std::size_t r = 0; r < n; ++r) scores[r] += shape_fns[f][bin_of(xs[r * c + f], bin_edges[f])];
  }
  for (const InteractionTerm& t : interactions) {
    base::check_cancel();
    // A table without cells adds nothing, and skipping it keeps the size() - 1 below from wrapping
    // around.
    if (t.table.empty() || t.table[0].empty()) continue;
    const std::size_t rows = t.table.size() - 1, cols = t.table[0].size() - 1;
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t a = std::min(bin_of(xs[r * c + t.feature_i], t.edges_i), rows);
      const std::size_t b = std::min(bin_of(xs[r * c + t.feature_j], t.edges_j), cols);
      scores[r] += t.table[a][b];
    }
  }
  return scores;
}

void EbmRegressor::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_fit_input(x, y);
  double sum = 0.0;
  for (double v : y.data()) sum += v;
  // The mean target is the intercept. parts_ is assigned only after fit_parts returns, so an
  // exception during boosting leaves the earlier model in place.
  parts_ = fit_parts(settings, x, y.data(), sum / static_cast<double>(x.shape()[0]), &mse_residuals);
}

Tensor<double> EbmRegressor::predict(const Tensor<double>& x) const {
  internal::require_fitted(parts_.has_value());
  return vector_tensor(
      compute_scores(x, parts_->shape_functions, parts_->bin_edges, parts_->init_score, parts_->interactions));
}

void EbmClassifier::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_fit_input(x, y);
  for (double v : y.data())
    if (std::fabs(v) > 1e-10 && std::fabs(v - 1.0) > 1e-10)
      throw MlError::invalid_parameter("y", "must contain only 0.0 or 1.0 for binary classification");
  double sum = 0.0;
  for (double v : y.data()) sum += v;
  // The intercept is the log-odds of the share of ones: 0.25 gives log(1/3), about -1.1. The clamp
  // keeps it finite when all labels are equal; all ones give about 23.
  const double m = std::clamp(sum / static_cast<double>(x.shape()[0]), 1e-10, 0.9999999999);
  parts_ = fit_parts(settings, x, y.data(), std::log(m / (1.0 - m)), &logloss_residuals);
}

Tensor<double> EbmClassifier::predict(const Tensor<double>& x) const {
  internal::require_fitted(parts_.has_value());
  std::vector<double> s =
      compute_scores(x, parts_->shape_functions, parts_->bin_edges, parts_->init_score, parts_->interactions);
  // A score of 0 gives exactly 0.5 and therefore class 1.
  for (double& v : s) v = 1.0 / (1.0 + std::exp(-v)) >= 0.5 ? 1.0 : 0.0;
  return vector_tensor(std::move(s));
}

// The interaction settings keep their defaults, so pair tables are fitted only if the caller
// changes settings before fit.
EbmModel::EbmModel(std::uint64_t max_rounds, std::uint64_t max_bins, double learning_rate)
    : settings{max_rounds, max_bins, learning_rate} {
  internal::require_rounds("max_rounds", max_rounds);
  if (max_bins < 2) throw MlError::invalid_parameter("max_bins", "must be at least 2");
  internal::require_rate(learning_rate);
}

}  // namespace ondrel_ml::ensemble::ebm
