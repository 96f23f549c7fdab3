/*
 * Splits rows into training and test parts at random and scores models by cross-validation. Both
 * paths start from one shuffled list of row indices: the split cuts off its tail for testing,
 * while the folds take consecutive slices of it. Index lists are then turned into copied tensors,
 * which are what the models see. Arguments are checked before the generator is used, so a refused
 * call does not advance it.
 */
#include "ondrel_ml/model_selection.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_ml/error.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "ondrel_ml/metrics/regression.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_ml::model_selection {

namespace {

// x 2-D with rows, y one value per row: the checks cross-validation and the
// split make before drawing.
void require_data(const Tensor<double>& x, const Tensor<double>& y) {
  // This goes first because the next check reads x's row count from its shape.
  internal::require_samples(x);
  internal::require_targets(y, x.shape()[0]);
}

}  // namespace

std::vector<std::size_t> shuffled_rows(std::size_t n, Rng& rng) {
  // a count from Python may exceed what the machine holds
  internal::require_holdable(n, sizeof(std::size_t));
  // Written once, a run at a time between checks for a stop.
  std::vector<std::size_t> rows = voveve_zida::tensor::buffer::reserved<std::size_t>(n);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(1);
    rows.push_back(i);
  }
  // Fisher-Yates from the back: position i swaps with a position from 0 to i, using n - 1 draws,
  // and none for n of 0 or 1. The min keeps j within i even if the scaled draw rounds up to i + 1.
  // Changing the order of the draws changes the permutation a given generator state produces.
  for (std::size_t i = n; i-- > 1;) {
    cancel.add(1);
    const double scaled = static_cast<double>(i + 1) * rng.next_f64();
    const std::uint64_t j = std::min<std::uint64_t>(internal::saturating_u64(scaled), i);
    std::swap(rows[i], rows[static_cast<std::size_t>(j)]);
  }
  return rows;
}

// Each fold's training and test lists together hold every row once, hence folds times rows
// entries. With 8-byte indices, 10 folds of 1,000,000 rows come to 80 MB.
void require_fold_lists(std::size_t n_folds, std::size_t n_samples) {
  base::require_memory(base::bytes_for(base::bytes_for(n_folds, n_samples), sizeof(std::size_t)),
                       "the lists of " + std::to_string(n_folds) + " folds of " + std::to_string(n_samples) + " rows");
}

KFold::KFold(std::size_t n_folds, std::size_t n_samples, Rng& rng) : n_folds_(n_folds) {
  if (n_folds < 2) throw MlError::invalid_parameter("n_folds", "must be at least 2");
  // This bound gives every fold at least one test row, since the slice size n / n_folds is then at
  // least 1.
  if (n_folds > n_samples) throw MlError::invalid_parameter("n_folds", "cannot exceed number of samples");
  indices_ = shuffled_rows(n_samples, rng);
}

// The last fold absorbs the remainder. For 10 rows in 3 folds the ranges are [0, 3), [3, 6) and
// [6, 10). k must be below n_folds_.
std::pair<std::size_t, std::size_t> KFold::test_positions(std::size_t k) const noexcept {
  const std::size_t n = indices_.size(), size = n / n_folds_, start = k * size;
  return {start, k + 1 == n_folds_ ? n : start + size};
}

Fold KFold::fold(std::size_t k) const {
  const std::size_t n = indices_.size();
  const auto [start, end] = test_positions(k);
  Fold f;
  f.test.assign(indices_.begin() + static_cast<std::ptrdiff_t>(start), indices_.begin() + static_cast<std::ptrdiff_t>(end));
  f.train.reserve(n - (end - start));
  // Training rows are the two stretches around the test slice, still in shuffled order.
  f.train.insert(f.train.end(), indices_.begin(), indices_.begin() + static_cast<std::ptrdiff_t>(start));
  f.train.insert(f.train.end(), indices_.begin() + static_cast<std::ptrdiff_t>(end), indices_.end());
  return f;
}

std::optional<Fold> KFoldIter::next() {
  // next_ stops at the fold count, so further calls after the end keep returning nullopt.
  if (next_ == folds_->n_folds()) return std::nullopt;
  return folds_->fold(next_++);
}

// The score is R², which is 0 for constant truth. With as many folds as rows, each test fold has
// one row, so every score is 0.
double fold_score(std::span<const double> truth, std::span<const double> predictions) {
  return metrics::regression::r2_score(truth, predictions);
}

// Expects x in row-major order with p values per row; the result follows the order of rows,
// repeats included.
Tensor<double> subset_rows(const double* x, std::span<const std::size_t> rows, std::size_t p) {
  std::vector<double> out = internal::rows_filled(rows.size(), p, [&](std::size_t r, double* dst) {
    std::copy_n(x + rows[r] * p, p, dst);
  });
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {rows.size(), p}); });
}

Tensor<double> subset_vec(const double* y, std::span<const std::size_t> rows) {
  std::vector<double> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = y[rows[i]];
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {rows.size()}); });
}

Split train_test_split(const Tensor<double>& x, const Tensor<double>& y, double test_ratio, Rng& rng) {
  require_data(x, y);
  // a NaN ratio names no part of the rows
  if (!(test_ratio > 0.0 && test_ratio < 1.0)) throw MlError::invalid_parameter("test_ratio", "must be in (0, 1)");
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  const std::vector<std::size_t> rows = shuffled_rows(n, rng);
  std::size_t n_test = static_cast<std::size_t>(
      std::min<std::uint64_t>(internal::saturating_u64(std::round(static_cast<double>(n) * test_ratio)), n));
  // Rounding can reach either extreme, and the clamps keep both parts non-empty for n of 2 or
  // more. For 10 rows, a ratio of 0.25 gives 3 test rows; for 3 rows, 0.1 rounds to 0 and is
  // raised to 1. With one row the second clamp wins and n_test ends at 0.
  if (n_test == 0) n_test = 1;
  if (n_test > n - 1) n_test = n - 1;
  const std::span<const std::size_t> train(rows.data(), n - n_test), test(rows.data() + (n - n_test), n_test);
  // y's parts keep its shape: a column [n, 1] is split into columns
  const auto part = [&](std::span<const std::size_t> r) {
    Tensor<double> v = subset_vec(y.raw(), r);
    if (y.ndim() == 1) return v;
    return base::error::rewrap<MlError>([&] {
      return Tensor<double>::from_vec(std::vector<double>(v.data().begin(), v.data().end()), {r.size(), 1});
    });
  };
  return {subset_rows(x.raw(), train, p), subset_rows(x.raw(), test, p), part(train), part(test)};
}

std::vector<double> cross_val_score_with(const ModelFactory& make, const Tensor<double>& x, const Tensor<double>& y,
                                         std::size_t n_folds, Rng& rng) {
  require_data(x, y);
  // The scores read y itself; a model's refusal of a value of a fold's rows
  // is reported against x.
  internal::require_finite_targets(y);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  // Constructed before the reserve below, so an n_folds above the row count is refused before it
  // sizes anything.
  const KFold folds(n_folds, n, rng);
  std::vector<double> scores;
  scores.reserve(n_folds);
  internal::naming_callers_x(x, [&] {
    KFoldIter it(folds);
    // Folds are built one per round and released at its end, so the index lists of just one fold
    // are held at a time.
    while (std::optional<Fold> f = it.next()) {
      // Asking the factory again for each fold means the loop itself never refits a model on
      // another fold's rows.
      std::unique_ptr<Predictor<double>> model = make();
      model->fit(subset_rows(x.raw(), f->train, p), subset_vec(y.raw(), f->train));
      const Tensor<double> predicted = model->predict(subset_rows(x.raw(), f->test, p));
      // subset_vec returns a 1-D tensor even when y is a column, so truth and training targets are
      // flat here.
      const Tensor<double> truth = subset_vec(y.raw(), f->test);
      scores.push_back(fold_score(truth.data(), predicted.data()));
    }
  });
  return scores;
}

}  // namespace ondrel_ml::model_selection
