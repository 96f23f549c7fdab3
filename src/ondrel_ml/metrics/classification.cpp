/*
 * Scores predicted labels against true ones, with each public function validating the pair before
 * it counts. Precision, recall and F1 share one tally of true positives, false positives and false
 * negatives, and differ just in the ratio they form from it. Accuracy compares labels directly,
 * while the confusion matrix rounds each label to a class index instead.
 */
#include "ondrel_ml/metrics/classification.hpp"

#include <cmath>
#include <cstddef>
#include <string>

#include "base/memory.hpp"
#include "ondrel_ml/error.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "ondrel_ml/internal/pairs.hpp"

namespace ondrel_ml::metrics::classification {

namespace {

using internal::same_label;

struct Counts {
  std::size_t tp = 0, fp = 0, fn = 0;
};

Counts positive_counts(Labels t, Labels p) {
  // The positive label comes from the true labels alone, so a larger value that appears only among
  // the predictions counts as negative.
  const double pos = internal::max_passing_nan(t);
  Counts c;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // With positive label 2, a true 0 predicted as 1 adds to none of the counts, since neither
    // side is positive.
    const bool is_true = same_label(t[i], pos), is_pred = same_label(p[i], pos);
    c.tp += is_true && is_pred;
    c.fp += !is_true && is_pred;
    c.fn += is_true && !is_pred;
  }
  return c;
}

double ratio(std::size_t num, std::size_t den) {
  return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
}

// A label's class: round half away from zero, clamped into [0, n - 1]; the
// comparisons map NaN to 0 and keep huge values in range before the cast.
std::size_t class_of(double v, std::uint64_t n) {
  // Needs n of at least 1, or n - 1 wraps. With n = 3, 1.5 gives class 2, 7.0 is clamped to 2 and
  // -4.0 gives 0.
  const double r = std::round(v);
  if (!(r > 0.0)) return 0;
  const double last = static_cast<double>(n - 1);
  if (r >= last) return static_cast<std::size_t>(n - 1);
  return static_cast<std::size_t>(r);
}

}  // namespace

double accuracy(Labels y_true, Labels y_pred) {
  internal::require_pairs(y_true, y_pred);
  std::size_t hits = 0;
  for (std::size_t i = 0; i < y_true.size(); ++i) hits += same_label(y_true[i], y_pred[i]);
  return static_cast<double>(hits) / static_cast<double>(y_true.size());
}

double precision(Labels y_true, Labels y_pred) {
  internal::require_pairs(y_true, y_pred);
  const Counts c = positive_counts(y_true, y_pred);
  return ratio(c.tp, c.tp + c.fp);
}

double recall(Labels y_true, Labels y_pred) {
  internal::require_pairs(y_true, y_pred);
  const Counts c = positive_counts(y_true, y_pred);
  return ratio(c.tp, c.tp + c.fn);
}

double f1_score(Labels y_true, Labels y_pred) {
  internal::require_pairs(y_true, y_pred);
  const Counts c = positive_counts(y_true, y_pred);
  const double precision = ratio(c.tp, c.tp + c.fp), recall = ratio(c.tp, c.tp + c.fn);
  // Both terms are 0 when there are no true positives, and the division below would be 0/0. For tp
  // 2, fp 1, fn 2 the score is about 0.571.
  if (precision + recall < internal::kLabelTolerance) return 0.0;
  return precision * 2.0 * recall / (precision + recall);
}

std::vector<std::vector<std::uint64_t>> confusion_matrix(Labels y_true, Labels y_pred, std::uint64_t n_classes) {
  internal::require_pairs(y_true, y_pred);
  if (n_classes == 0) throw MlError::invalid_parameter("n_classes", "must be at least 1");
  base::require_memory(base::bytes_for(base::bytes_for(n_classes, n_classes), sizeof(std::uint64_t)),
                       "a confusion matrix of " + std::to_string(n_classes) + " x " + std::to_string(n_classes) + " counts");
  const std::size_t n = static_cast<std::size_t>(n_classes);
  std::vector<std::vector<std::uint64_t>> m(n, std::vector<std::uint64_t>(n, 0));
  // Out-of-range labels land in an edge class rather than being dropped, so the counts add up to
  // the number of pairs.
  for (std::size_t i = 0; i < y_true.size(); ++i) ++m[class_of(y_true[i], n_classes)][class_of(y_pred[i], n_classes)];
  return m;
}

}  // namespace ondrel_ml::metrics::classification
