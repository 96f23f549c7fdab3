// The score functions of `ml`: labels and values arrive as plain sequences of
// numbers (a str is refused) and the score leaves as a float.
#include <cstdint>
#include <vector>

#include "dizidoda/ml.hpp"
#include "ondrel_ml/metrics/classification.hpp"
#include "ondrel_ml/metrics/regression.hpp"

namespace dizidoda::ml {

namespace {

namespace cls = ondrel_ml::metrics::classification;
namespace reg = ondrel_ml::metrics::regression;
using Numbers = std::vector<double>;

// The vectors are taken by value: the Python sequences become arrays of doubles, class labels
// included, before the library compares them.
double accuracy(Numbers y_true, Numbers y_pred) { return cls::accuracy(y_true, y_pred); }
// The argument order matters, as swapping truth and prediction turns false positives into false
// negatives. With truth 1, 1, 0 and prediction 1, 0, 0, and 1 as the positive class, precision is
// 1/1 and recall is 1/2.
double precision(Numbers y_true, Numbers y_pred) { return cls::precision(y_true, y_pred); }
double recall(Numbers y_true, Numbers y_pred) { return cls::recall(y_true, y_pred); }
double f1_score(Numbers y_true, Numbers y_pred) { return cls::f1_score(y_true, y_pred); }
// The caller states `n_classes`; it is not derived here from the labels. The cells are integer
// counts, although the labels come in as doubles.
std::vector<std::vector<std::uint64_t>> confusion_matrix(Numbers y_true, Numbers y_pred, std::uint64_t n_classes) {
  return cls::confusion_matrix(y_true, y_pred, n_classes);
}
double mse(Numbers y_true, Numbers y_pred) { return reg::mse(y_true, y_pred); }
// In the units of the target, unlike `mse`. Errors of 3 and 4 give an mse of 12.5, an rmse of
// about 3.54 and an mae of 3.5.
double rmse(Numbers y_true, Numbers y_pred) { return reg::rmse(y_true, y_pred); }
double mae(Numbers y_true, Numbers y_pred) { return reg::mae(y_true, y_pred); }
// Not symmetric: the baseline it compares against is the spread of `y_true`, so the two arguments
// must not be exchanged.
double r2_score(Numbers y_true, Numbers y_pred) { return reg::r2_score(y_true, y_pred); }

}  // namespace

// The one function here with external linkage. The wrappers above are local to this source file
// and reach Python only through this list, so a new metric needs both a wrapper and an entry.
void add_metric_functions(py::Module& m) {
  m.add_function<&accuracy>("accuracy", "(y_true, y_pred)",
                            "Compute classification accuracy (fraction of correct predictions).");
  m.add_function<&precision>("precision", "(y_true, y_pred)",
                             "Compute precision (positive predictive value) for binary classification.");
  m.add_function<&recall>("recall", "(y_true, y_pred)",
                          "Compute recall (sensitivity / true positive rate) for binary classification.");
  m.add_function<&f1_score>("f1_score", "(y_true, y_pred)",
                            "Compute the F1 score (harmonic mean of precision and recall).");
  m.add_function<&confusion_matrix>("confusion_matrix", "(y_true, y_pred, n_classes)",
                                    "Build an n_classes x n_classes confusion matrix from true and predicted labels.");
  m.add_function<&mse>("mse", "(y_true, y_pred)", "Compute mean squared error between true and predicted values.");
  m.add_function<&rmse>("rmse", "(y_true, y_pred)",
                        "Compute root mean squared error between true and predicted values.");
  m.add_function<&mae>("mae", "(y_true, y_pred)", "Compute mean absolute error between true and predicted values.");
  m.add_function<&r2_score>("r2_score", "(y_true, y_pred)",
                            "Compute the R-squared (coefficient of determination) regression score.");
}

}  // namespace dizidoda::ml
