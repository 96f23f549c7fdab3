/*
 * Boosts regression trees on residuals, for numeric targets and for two or more classes. Each
 * round takes residuals from the current scores, grows a tree on them with grow_regressor and adds
 * its scaled output to those scores, so rounds depend on each other and run in order. The
 * regressor keeps one sequence of trees; the classifier keeps one per class, tied together by a
 * softmax. Stored trees are unscaled: prediction applies learning_rate again, so it must still
 * hold the value used in fit.
 */
#include "ondrel_ml/ensemble/gradient_boosting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "base/unicode.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_ml::ensemble::gradient_boosting {

// The name is lowercased before comparison, so "MAE" and "mae" both match. An unknown name gives
// nullopt here and an exception in parse_loss.
std::optional<BoostingLoss> loss_named(std::string_view name) {
  std::string lower;
  base::unicode::CaseMapper().append_lower(lower, name);
  if (lower == "mse") return BoostingLoss::Mse;
  if (lower == "mae") return BoostingLoss::Mae;
  if (lower == "huber") return BoostingLoss::Huber;
  return std::nullopt;
}

BoostingLoss parse_loss(std::string_view name) {
  if (auto loss = loss_named(name)) return *loss;
  throw MlError::refused("loss must be 'mse', 'mae', or 'huber'");
}

// Only the round count and the rate are checked here; max_depth is stored as given, including no
// value.
GradientBoostingRegressor::GradientBoostingRegressor(std::uint64_t n_estimators, double learning_rate,
                                                     std::optional<std::uint64_t> max_depth, BoostingLoss loss)
    : max_depth(max_depth), n_estimators(n_estimators), learning_rate(learning_rate), loss(loss) {
  internal::require_rounds("n_estimators", n_estimators);
  internal::require_rate(learning_rate);
}

GradientBoostingClassifier::GradientBoostingClassifier(std::uint64_t n_estimators, double learning_rate,
                                                       std::optional<std::uint64_t> max_depth)
    : max_depth(max_depth), n_estimators(n_estimators), learning_rate(learning_rate) {
  internal::require_rounds("n_estimators", n_estimators);
  internal::require_rate(learning_rate);
}

namespace {

using tree::decision_tree::grow_regressor;
using tree::decision_tree::Settings;



Tensor<double> vector_tensor(std::vector<double> v) {
  const std::size_t n = v.size();
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(v), {n}); });
}

// F[i] = tree(row i) * factor + F[i] for every row of the row-major x.
void add_tree(const Tree& t, const double* x, std::size_t n, std::size_t p, double factor, double* f) {
  // Rows lie p values apart in x, so p must be the column count of that same matrix.
  for (std::size_t i = 0; i < n; ++i) f[i] = t.route(x + i * p) * factor + f[i];
}

double pseudo_residual(BoostingLoss loss, double d, double delta) {
  // d is target minus score. Mse passes it through, Mae keeps only its sign, and Huber limits its
  // size to delta: with delta 1, a d of 3 becomes 1 while -0.4 stays.
  switch (loss) {
    case BoostingLoss::Mse:
      return d;
    case BoostingLoss::Mae:
      return d > 0.0 ? 1.0 : (d < 0.0 ? -1.0 : 0.0);
    case BoostingLoss::Huber:
      if (std::fabs(d) <= delta) return d;
      return d > 0.0 ? delta : -delta;
  }
  return d;
}

// Softmax of one row of scores (column i of the per-class score vectors),
// the largest score subtracted first.
void softmax_at(const std::vector<std::vector<double>>& f, std::size_t i, std::vector<double>& e) {
  // Subtracting the largest score makes the largest exponential 1, so finite scores can't overflow
  // and the sum is at least 1. Scores 1000 and 999 become 1 and 0.368, then 0.731 and 0.269.
  double m = -std::numeric_limits<double>::infinity();
  for (const auto& fk : f)
    if (fk[i] > m) m = fk[i];
  double sum = 0.0;
  for (std::size_t k = 0; k < f.size(); ++k) {
    e[k] = std::exp(f[k][i] - m);
    sum += e[k];
  }
  for (double& v : e) v /= sum;
}

}  // namespace

void GradientBoostingRegressor::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_fit_input(x, y);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  const std::span<const double> xs = x.data(), ys = y.data();
  internal::require_rounds_held(n_estimators, 1, sizeof(Tree) + sizeof(tree::decision_tree::Node));
  double sum = 0.0;
  for (double v : ys) sum += v;
  const double init = sum / static_cast<double>(n);
  init_value_ = init;
  std::vector<double> f(n, init);
  std::vector<Tree> trees;
  // The reservation is capped at 65536 trees so that a huge round count doesn't claim memory up
  // front; the vector grows beyond that if needed.
  trees.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n_estimators, 1u << 16)));
  voveve_zida::random::Rng rng(seed);
  // The sample size is rounded up and kept between 1 and n: a subsample of 0.5 on 5 rows gives 3.
  const std::size_t n_sub = static_cast<std::size_t>(
      std::min<std::uint64_t>(n, std::max<std::uint64_t>(1, internal::saturating_u64(std::ceil(subsample * static_cast<double>(n))))));
  const Settings settings{max_depth, min_samples_split};
  std::vector<double> r(n), sample_x, sample_r;
  std::uint64_t width = 0;
  for (std::uint64_t round = 0; round < n_estimators; ++round) {
    base::check_cancel();
    for (std::size_t i = 0; i < n; ++i) r[i] = pseudo_residual(loss, ys[i] - f[i], huber_delta);
    Tree t;
    if (subsample < 1.0) {
      sample_x.resize(n_sub * p);
      sample_r.resize(n_sub);
      for (std::size_t m = 0; m < n_sub; ++m) {
        // Each draw ignores the earlier ones, so a row can appear more than once in a sample. Its
        // features and residual are copied together to stay paired.
        const std::size_t row = internal::draw_row(rng.next_f64(), n);
        std::copy_n(xs.data() + row * p, p, sample_x.data() + m * p);
        sample_r[m] = r[row];
      }
      t = grow_regressor(settings, sample_x, sample_r, p);
    } else {
      t = grow_regressor(settings, xs, r, p);
    }
    // All n rows are updated, not just the sampled ones, because the next round needs residuals
    // for every row.
    add_tree(t, xs.data(), n, p, learning_rate, f.data());
    // The largest tree width is kept so that predict can pass it to the input check before any row
    // is routed.
    width = std::max(width, t.width);
    trees.push_back(std::move(t));
  }
  trees_ = std::move(trees);
  width_ = width;
}

Tensor<double> GradientBoostingRegressor::predict(const Tensor<double>& x) const {
  internal::require_readable(trees_.has_value() && init_value_.has_value(), x, width_);
  const std::size_t m = x.shape()[0], p = x.shape()[1];
  // Starts from the same initial value and adds the trees as fit did: an initial 2, a rate of 0.1
  // and tree outputs 5 and 3 give 2.8.
  std::vector<double> out(m, *init_value_);
  for (const Tree& t : *trees_) {
    base::check_cancel();
    add_tree(t, x.raw(), m, p, learning_rate, out.data());
  }
  return vector_tensor(std::move(out));
}

void GradientBoostingClassifier::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_fit_input(x, y);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  const std::span<const double> xs = x.data(), ys = y.data();
  std::vector<double> classes = internal::label_set(ys);
  const std::size_t k_count = classes.size();
  if (k_count < 2) throw MlError::invalid_parameter("y", "must contain at least 2 classes");
  internal::require_rounds_held(n_estimators, k_count, sizeof(Tree) + sizeof(tree::decision_tree::Node));
  std::vector<std::vector<double>> indicator(k_count, std::vector<double>(n));
  std::vector<double> init(k_count);
  for (std::size_t k = 0; k < k_count; ++k) {
    double count = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // One 0/1 target vector per class: for labels 3, 7, 3 the vector of class 3 is 1, 0, 1.
      indicator[k][i] = internal::same_label(ys[i], classes[k]) ? 1.0 : 0.0;
      count += indicator[k][i];
    }
    // Initial scores are log shares, so the first softmax gives back the class shares, such as
    // 0.75 and 0.25. The clamp bounds the share away from 0 and 1 before the logarithm.
    const double share = std::clamp(count / static_cast<double>(n), 1e-10, 0.9999999999);
    init[k] = std::log(share);
  }
  std::vector<std::vector<double>> f(k_count);
  for (std::size_t k = 0; k < k_count; ++k) f[k].assign(n, init[k]);
  std::vector<std::vector<Tree>> trees(k_count);
  // The rate is scaled by (K - 1) / K: at 0.1, two classes give a step of 0.05 and three about
  // 0.067.
  const double step = learning_rate * (static_cast<double>(k_count - 1) / static_cast<double>(k_count));
  const Settings settings{max_depth, min_samples_split};
  std::vector<std::vector<double>> prob(k_count, std::vector<double>(n));
  std::vector<double> e(k_count), r(n);
  std::uint64_t width = 0;
  for (std::uint64_t round = 0; round < n_estimators; ++round) {
    base::check_cancel();
    // The probabilities of all classes are fixed before the round grows a tree. Computing them
    // inside the class loop would mix in scores that earlier classes have already moved.
    for (std::size_t i = 0; i < n; ++i) {
      softmax_at(f, i, e);
      for (std::size_t k = 0; k < k_count; ++k) prob[k][i] = e[k];
    }
    for (std::size_t k = 0; k < k_count; ++k) {
      // A row of class k with probability 0.25 has residual 0.75; for another class at that
      // probability it is -0.25.
      for (std::size_t i = 0; i < n; ++i) r[i] = indicator[k][i] - prob[k][i];
      Tree t = grow_regressor(settings, xs, r, p);
      add_tree(t, xs.data(), n, p, step, f[k].data());
      width = std::max(width, t.width);
      trees[k].push_back(std::move(t));
    }
  }
  // The members are replaced together after the last round, so an exception while growing trees
  // leaves the earlier model whole.
  classes_ = std::move(classes);
  init_scores_ = std::move(init);
  trees_ = std::move(trees);
  width_ = width;
}

Tensor<double> GradientBoostingClassifier::predict_proba(const Tensor<double>& x) const {
  internal::require_readable(classes_.has_value() && trees_.has_value() && init_scores_.has_value(), x, width_);
  const std::size_t m = x.shape()[0], p = x.shape()[1];
  const std::size_t k_count = classes_->size();
  // Scores move by the step fit used, learning_rate * (K - 1) / K, so the
  // model predicts from the scores it was trained on.
  const double step = learning_rate * (static_cast<double>(k_count - 1) / static_cast<double>(k_count));
  std::vector<std::vector<double>> s(k_count);
  for (std::size_t k = 0; k < k_count; ++k) {
    s[k].assign(m, (*init_scores_)[k]);
    for (const Tree& t : (*trees_)[k]) {
      base::check_cancel();
      add_tree(t, x.raw(), m, p, step, s[k].data());
    }
  }
  // The output is row-major, one row per sample, with columns in the order of classes_; predict
  // relies on that order.
  std::vector<double> out(m * k_count), e(k_count);
  for (std::size_t i = 0; i < m; ++i) {
    softmax_at(s, i, e);
    std::copy(e.begin(), e.end(), out.begin() + static_cast<std::ptrdiff_t>(i * k_count));
  }
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {m, k_count}); });
}

Tensor<double> GradientBoostingClassifier::predict(const Tensor<double>& x) const {
  const Tensor<double> proba = predict_proba(x);
  const std::size_t m = proba.shape()[0], k_count = proba.shape()[1];
  const double* pr = proba.raw();
  std::vector<double> out(m);
  for (std::size_t i = 0; i < m; ++i) {
    std::size_t best = 0;
    double best_p = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < k_count; ++k)
      if (pr[i * k_count + k] > best_p) best_p = pr[i * k_count + k], best = k;
    // The winning column is mapped back to the label seen in training, so labels needn't be 0 to K
    // - 1.
    out[i] = (*classes_)[best];
  }
  return vector_tensor(std::move(out));
}

}  // namespace ondrel_ml::ensemble::gradient_boosting
