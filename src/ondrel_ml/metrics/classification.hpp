#pragma once
// Scores of predicted class labels against true ones. Two labels are equal
// when they differ by less than 2^-52. Every score checks, in order: y_true
// not empty (EmptyInput), then y_pred of the same length (DimensionMismatch
// {len y_true, len y_pred}).
#include <cstdint>
#include <span>
#include <vector>

namespace ondrel_ml::metrics::classification {

using Labels = std::span<const double>;

// The fraction of positions whose labels are equal.
double accuracy(Labels y_true, Labels y_pred);

// Binary scores of the positive label, the largest value of y_true (NaN
// values passed over, starting from -infinity), against all others; a ratio
// without a denominator is 0.0.
double precision(Labels y_true, Labels y_pred);
double recall(Labels y_true, Labels y_pred);
double f1_score(Labels y_true, Labels y_pred);

// n_classes x n_classes counts, row = true class, column = predicted class. A
// label's class is round(v) (halves away from zero) clamped into
// [0, n_classes - 1], NaN giving 0. n_classes 0 is refused with
// InvalidParameter {"n_classes", "must be at least 1"}.
std::vector<std::vector<std::uint64_t>> confusion_matrix(Labels y_true, Labels y_pred, std::uint64_t n_classes);

}  // namespace ondrel_ml::metrics::classification
