/*
 * Fits forests of decision trees on bootstrap samples and predicts from them. Each fit runs one
 * generator through its loop over the trees, so a tree depends on how many draws came before it.
 * Trees, column lists and the width are built in locals and stored in the members at the end of
 * fit. predict checks its input against that width first, because routing then reads rows through
 * raw pointers.
 */
#include "ondrel_ml/ensemble/random_forest.hpp"

#include <algorithm>
#include <cmath>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::ensemble::random_forest {

namespace {



// Takes v by value so that callers can move a large buffer in. v must hold rows * cols values in
// row-major order.
Tensor<double> matrix(std::vector<double> v, std::size_t rows, std::size_t cols) {
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(v), {rows, cols}); });
}

}  // namespace

// One draw picks both the row and its target, so the two stay aligned even when a row is drawn
// repeatedly. With y of 4 values, a draw of 0.6 gives row 2, and with p = 3 entries 6 to 8 of x
// are copied. The generator advances by one value per sampled row.
std::pair<std::vector<double>, Tensor<double>> bootstrap_sample(Rng& rng, std::span<const double> x,
                                                                std::span<const double> y, std::size_t n_samples,
                                                                std::size_t p) {
  std::vector<double> rows;
  if (y.empty()) n_samples = 0;  // nothing to draw from
  rows.reserve(n_samples * p);
  std::vector<double> targets(n_samples);
  for (std::size_t j = 0; j < n_samples; ++j) {
    const std::size_t r = internal::draw_row(rng.next_f64(), y.size());
    rows.insert(rows.end(), x.begin() + static_cast<std::ptrdiff_t>(r * p),
                x.begin() + static_cast<std::ptrdiff_t>((r + 1) * p));
    targets[j] = y[r];
  }
  Tensor<double> t = base::error::rewrap<MlError>(
      [&] { return Tensor<double>::from_vec(std::move(targets), {n_samples}); });
  return {std::move(rows), std::move(t)};
}

void RandomForestRegressor::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_fit_input(x, y);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  Rng rng(s_.seed);
  std::vector<DecisionTreeRegressor> trees;
  // Counts only the tree objects themselves, not the nodes they grow later.
  base::require_memory(base::bytes_for(s_.n_trees, sizeof(DecisionTreeRegressor)),
                       "a forest of " + std::to_string(s_.n_trees) + " trees");
  trees.reserve(s_.n_trees);
  std::uint64_t width = 0;
  for (std::uint64_t t = 0; t < s_.n_trees; ++t) {
    base::check_cancel();
    auto [rows, targets] = bootstrap_sample(rng, x.data(), y.data(), n, p);
    DecisionTreeRegressor tree(s_.max_depth, s_.min_samples_split);
    tree.fit(matrix(std::move(rows), n, p), targets);
    // Keeps the widest tree's requirement, so one check in predict covers the whole forest.
    width = std::max(width, tree.root()->width);
    trees.push_back(std::move(tree));
  }
  // Reached only when every tree has been fitted: a cancelled or failed fit leaves the previous
  // forest in place.
  trees_ = std::move(trees);
  width_ = width;
}

Tensor<double> RandomForestRegressor::predict(const Tensor<double>& x) const {
  internal::require_readable(trees_.has_value(), x, width_);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  std::vector<double> sum(n, 0.0);
  const double* in = x.raw();
  for (const DecisionTreeRegressor& t : *trees_) {
    base::check_cancel();
    const tree::decision_tree::Tree& tr = *t.root();
    // x may have more columns than width_, so the row stride is p, the input's own column count.
    for (std::size_t i = 0; i < n; ++i) sum[i] += tr.route(in + i * p);
  }
  const double k = static_cast<double>(trees_->size());
  for (double& v : sum) v /= k;
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(sum), {n}); });
}

void RandomForestClassifier::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_fit_input(x, y);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  // Without a setting, p = 10 gives sqrt 3.16 and so m = 4. A setting above p is capped by k
  // below.
  const std::uint64_t m =
      s_.max_features ? *s_.max_features : internal::saturating_u64(std::ceil(std::sqrt(static_cast<double>(p))));
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(p, m));
  Rng rng(s_.seed);
  std::vector<DecisionTreeClassifier> trees;
  std::vector<std::vector<std::size_t>> columns;
  base::require_memory(base::bytes_for(s_.n_trees, sizeof(DecisionTreeClassifier) + sizeof(std::vector<std::size_t>)),
                       "a forest of " + std::to_string(s_.n_trees) + " trees");
  trees.reserve(s_.n_trees);
  columns.reserve(s_.n_trees);
  std::uint64_t width = 0;
  for (std::uint64_t t = 0; t < s_.n_trees; ++t) {
    base::check_cancel();
    auto sample = bootstrap_sample(rng, x.data(), y.data(), n, p);
    std::vector<double>& rows = sample.first;
    const Tensor<double>& targets = sample.second;
    std::vector<std::size_t> cols(p);
    for (std::size_t j = 0; j < p; ++j) cols[j] = j;
    // When all columns are used, nothing is drawn for them and cols stays in natural order, so the
    // next tree's sample starts right after this one's rows in the generator's stream.
    Tensor<double> tx = [&] {
      if (m >= p) return matrix(std::move(rows), n, p);
      // a partial Fisher-Yates shuffle from the front picks the columns
      for (std::size_t j = 0; j < k; ++j) {
        // r lies in j .. p - 1, so slots already filled are not touched and no column is picked
        // twice. With p = 5, j = 1 and a draw of 0.5, r is 1 + 2 = 3 and columns 1 and 3 of the
        // list swap.
        const std::size_t r = j + internal::draw_row(rng.next_f64(), p - j);
        std::swap(cols[j], cols[r]);
      }
      // The first k entries are the picked ones, and their order defines the tree's features:
      // column l of sub is column cols[l] of x.
      cols.resize(k);
      std::vector<double> sub(n * k);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t l = 0; l < k; ++l) sub[i * k + l] = rows[i * p + cols[l]];
      return matrix(std::move(sub), n, k);
    }();
    DecisionTreeClassifier tree(s_.max_depth, s_.min_samples_split);
    tree.fit(tx, targets);
    // Counts every listed column, even one no split uses, because predict copies all of them for
    // each row.
    for (std::size_t c : cols) width = std::max<std::uint64_t>(width, c + 1);
    trees.push_back(std::move(tree));
    columns.push_back(std::move(cols));
  }
  trees_ = std::move(trees);
  // Entry t of columns_ belongs to tree t, so both lists must be replaced together.
  columns_ = std::move(columns);
  width_ = width;
}

Tensor<double> RandomForestClassifier::predict(const Tensor<double>& x) const {
  internal::require_readable(trees_.has_value(), x, width_);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  const std::size_t n_trees = trees_->size();
  base::require_memory(base::bytes_for(base::bytes_for(n, n_trees), sizeof(double)),
                       "the votes of " + std::to_string(n_trees) + " trees for " + std::to_string(n) + " rows");
  std::vector<double> votes(n * n_trees);  // row-major: the votes of row i in tree order
  std::vector<double> row;
  const double* in = x.raw();
  for (std::size_t t = 0; t < n_trees; ++t) {
    base::check_cancel();
    const tree::decision_tree::Tree& tr = *(*trees_)[t].root();
    const std::vector<std::size_t>& cols = columns_[t];
    row.resize(cols.size());
    for (std::size_t i = 0; i < n; ++i) {
      const double* src = in + i * p;
      // The tree was fitted on the reduced matrix and its split features index cols, so the row
      // has to be gathered in that same order before routing.
      for (std::size_t l = 0; l < cols.size(); ++l) row[l] = src[cols[l]];
      votes[i * n_trees + t] = tr.route(row.data());
    }
  }
  std::vector<double> out(n, 0.0);
  std::vector<std::pair<double, std::size_t>> tally;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(n_trees);
    tally.clear();
    for (std::size_t t = 0; t < n_trees; ++t) {
      const double v = votes[i * n_trees + t];
      auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& e) { return internal::same_label(e.first, v); });
      if (it == tally.end()) tally.emplace_back(v, 1);
      else ++it->second;
    }
    // the latest-created entry wins a tie
    std::size_t most = 0;
    // Entries stand in the order their labels were first voted, and >= lets a later one replace an
    // equal count. Votes 1, 0, 0, 1 give two each, and label 0 wins because its entry came second.
    for (const auto& e : tally)
      if (e.second >= most) most = e.second, out[i] = e.first;
  }
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {n}); });
}

// Refusing zero trees here keeps the division by the tree count in predict well defined.
RandomForestRegressor::RandomForestRegressor(ForestSettings s) : s_(s) {
  internal::require_rounds("n_trees", s.n_trees);
}

RandomForestClassifier::RandomForestClassifier(ForestSettings s) : s_(s) {
  internal::require_rounds("n_trees", s.n_trees);
}

}  // namespace ondrel_ml::ensemble::random_forest
