#pragma once
// Scores of predicted values against true ones, summed in index order from
// 0.0. The checks are those of the classification scores: y_true not empty,
// then y_pred of the same length.
#include <span>

namespace ondrel_ml::metrics::regression {

using Values = std::span<const double>;

double mae(Values y_true, Values y_pred);
double mse(Values y_true, Values y_pred);
// The root mean square error, formed in units of the largest error: finite
// wherever the result is.
double rmse(Values y_true, Values y_pred);
// 1 - ss_res / ss_tot, or 0.0 for a constant y_true (every value equal): a
// y_true that varies however little, in whatever units, is scored.
double r2_score(Values y_true, Values y_pred);
// r2_score without the checks: an empty y_true scores 0, and the residual runs
// over the positions both hold (the scorer of permutation importance, whose
// targets are passed through unexamined).
double r2_unchecked(Values y_true, Values y_pred);

}  // namespace ondrel_ml::metrics::regression
