#pragma once
// K-fold splits over one shuffled row order, the train/test split and K-fold
// cross-validation scored by R². Every function draws from the caller's
// generator in a fixed order and never reseeds it: a shuffle of n rows takes
// n - 1 uniform draws, one per position from the top.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ondrel_ml/traits.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_ml::model_selection {

using voveve_zida::Tensor;
using voveve_zida::random::Rng;
// Makes a new, unfitted model on every call.
using ModelFactory = std::function<traits::BoxedPredictor<double>()>;

// 0, 1, ..., n - 1 shuffled by Fisher-Yates from the top: for i = n - 1 down
// to 1, j = min(trunc((i + 1) * u), i) with u uniform, and entries i and j swap.
std::vector<std::size_t> shuffled_rows(std::size_t n, Rng& rng);

struct Fold {
  std::vector<std::size_t> train;
  std::vector<std::size_t> test;
};

class KFold {
 public:
  // InvalidParameter {"n_folds", "must be at least 2"}, then {"n_folds",
  // "cannot exceed number of samples"}; nothing is drawn on a refusal.
  KFold(std::size_t n_folds, std::size_t n_samples, Rng& rng);

  // Fold k < n_folds: the test rows are the shuffled positions
  // [k * size, end) with size = n_samples / n_folds and end = start + size,
  // except that the last fold runs to n_samples; the train rows are the
  // positions before start followed by those from end.
  Fold fold(std::size_t k) const;
  // The positions [start, end) of fold k's test rows in indices(); its train
  // rows are the positions outside them.
  std::pair<std::size_t, std::size_t> test_positions(std::size_t k) const noexcept;

  const std::vector<std::size_t>& indices() const noexcept { return indices_; }
  std::size_t n_folds() const noexcept { return n_folds_; }
  std::size_t n_samples() const noexcept { return indices_.size(); }

 private:
  std::vector<std::size_t> indices_;
  std::size_t n_folds_;
};

// Refuses (base::MemoryLimit) listing every fold of n_samples rows at once:
// each fold names every row, in its train or its test list.
void require_fold_lists(std::size_t n_folds, std::size_t n_samples);

// Runs once through the folds of a KFold it borrows, from fold 0.
class KFoldIter {
 public:
  explicit KFoldIter(const KFold& folds) noexcept : folds_(&folds) {}
  std::optional<Fold> next();

 private:
  const KFold* folds_;
  std::size_t next_ = 0;
};

// R² of predictions against the true values (metrics::regression::r2_score):
// each sum in index order from 0, 0.0 for true values that are all equal.
// EmptyInput for no true values, DimensionMismatch {truth, predictions} when
// the counts differ.
double fold_score(std::span<const double> truth, std::span<const double> predictions);

// Rows `rows` (in that order) of the row-major matrix x with p values per row.
Tensor<double> subset_rows(const double* x, std::span<const std::size_t> rows, std::size_t p);
// Entries `rows` (in that order) of y.
Tensor<double> subset_vec(const double* y, std::span<const std::size_t> rows);

struct Split {
  Tensor<double> x_train, x_test, y_train, y_test;
};

// InvalidParameter {"test_ratio", "must be in (0, 1)"} for a ratio outside
// the open interval (NaN included). The test part takes n * ratio rows rounded
// half away from zero, at least 1 and at most n - 1; both parts keep the
// shuffled order, the train part first.
Split train_test_split(const Tensor<double>& x, const Tensor<double>& y, double test_ratio, Rng& rng);

// The R² of every fold in fold order, each from a fresh model of `make`
// fitted on the other folds. The models scored here (the linear ones) cannot
// use NaN: x holding one is refused before any fold, naming its row in x.
std::vector<double> cross_val_score_with(const ModelFactory& make, const Tensor<double>& x, const Tensor<double>& y,
                                         std::size_t n_folds, Rng& rng);

// Cross-validation of copies of `model`, which itself stays untouched.
template <class M>
std::vector<double> cross_val_score(const M& model, const Tensor<double>& x, const Tensor<double>& y,
                                    std::size_t n_folds, Rng& rng) {
  return cross_val_score_with([&model] { return std::make_unique<M>(model); }, x, y, n_folds, rng);
}

}  // namespace ondrel_ml::model_selection
