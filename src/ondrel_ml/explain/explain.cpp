#include "ondrel_ml/explain/explain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "base/cancel.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "ondrel_ml/internal/dense_solve.hpp"
#include "ondrel_ml/metrics/regression.hpp"

namespace ondrel_ml::explain {

namespace {

using voveve_zida::random::Rng;

// The diagonal lift that keeps the local normal equations solvable. Those
// matrices hold only kernel weights and 0/1 patterns, never the data's units,
// so the lift is the same whatever units x and y are in.
constexpr double kRidgeLift = 1e-10;
constexpr double kRoundoff = 0x1.0p-52;

// Sums of squares beyond this band are taken again in units of a power of two
// near the largest magnitude, where squares neither overflow nor go subnormal;
// such a power of two changes no rounding, so in range the results are those
// of the plain sums.
constexpr double kSquaresLow = 0x1.0p-969, kSquaresHigh = 0x1.0p+968;

bool in_square_range(double s) { return s >= kSquaresLow && s <= kSquaresHigh; }

// The exponent that brings `big` (finite, > 0) just below 1.
int unit_exponent(double big) { return -(std::ilogb(big) + 1); }

Tensor<double> make(std::vector<double> v, std::vector<std::size_t> shape) {
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(v), std::move(shape)); });
}

void require_matrix(const Tensor<double>& x) {
  if (x.ndim() != 2) throw MlError::dimension_mismatch(2, x.ndim());
}

double mean_prediction(const DecisionTreeRegressor& model, const Tensor<double>& x) {
  const Tensor<double> pred = model.predict(x);
  double s = 0.0;
  for (double v : pred.data()) s += v;
  return s / static_cast<double>(x.shape()[0]);
}

double mean_prediction(const DecisionTreeRegressor& model, std::vector<double> rows, std::size_t n, std::size_t p) {
  return mean_prediction(model, make(std::move(rows), {n, p}));
}

double first_prediction(const DecisionTreeRegressor& model, const double* row, std::size_t p) {
  return model.predict(make(std::vector<double>(row, row + p), {1, p})).data()[0];
}

std::size_t saturating_next(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

}  // namespace

namespace pdp {

std::pair<Tensor<double>, Tensor<double>> partial_dependence(const DecisionTreeRegressor& model, const Tensor<double>& x,
                                                             std::uint64_t feature, std::uint64_t grid_resolution) {
  require_matrix(x);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  if (feature >= p) throw MlError::dimension_mismatch(p, saturating_next(feature));
  if (grid_resolution == 0) throw MlError::invalid_parameter("grid_resolution", "must be at least 1");
  if (n == 0) throw MlError::empty_input();
  const double* in = x.raw();
  double lo = in[feature], hi = in[feature];
  for (std::size_t i = 1; i < n; ++i) {
    const double v = in[i * p + feature];
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  internal::require_holdable(grid_resolution, sizeof(double));
  std::vector<double> grid(grid_resolution), means(grid_resolution);
  if (grid_resolution == 1) {
    grid[0] = (lo + hi) * 0.5;
  } else {
    const double step = (hi - lo) / static_cast<double>(grid_resolution - 1);
    for (std::size_t i = 0; i < grid_resolution; ++i) grid[i] = static_cast<double>(i) * step + lo;
  }
  for (std::size_t g = 0; g < grid_resolution; ++g) {
    base::check_cancel();
    std::vector<double> copy(in, in + n * p);
    for (std::size_t i = 0; i < n; ++i) copy[i * p + feature] = grid[g];
    means[g] = mean_prediction(model, std::move(copy), n, p);
  }
  return {make(std::move(grid), {grid_resolution}), make(std::move(means), {grid_resolution})};
}

}  // namespace pdp

namespace shap_tree {

std::vector<double> annotate_tree(const tree::decision_tree::Tree& t) {
  // Children follow their parent in pre-order, so one backward pass sees both
  // children of a split before the split itself.
  std::vector<double> cover(t.nodes.size());
  for (std::size_t i = t.nodes.size(); i-- > 0;) {
    const auto& node = t.nodes[i];
    cover[i] = node.is_leaf() ? 1.0 : cover[t.left_of(i)] + cover[node.right];
  }
  return cover;
}

Tensor<double> tree_shap(const DecisionTreeRegressor& model, const Tensor<double>& x) {
  internal::require_fitted(model.root().has_value());
  require_matrix(x);
  const tree::decision_tree::Tree& t = *model.root();
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  if (p < t.width) throw MlError::dimension_mismatch(t.width, p);
  const std::vector<double> cover = annotate_tree(t);
  std::vector<double> out(n * p, 0.0);
  const double* in = x.raw();
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p + 64);
    const double* row = in + i * p;
    double* a = out.data() + i * p;
    double g = 1.0;
    std::size_t at = 0;
    bool reached = true;
    while (!t.nodes[at].is_leaf()) {
      const auto& node = t.nodes[at];
      const double cl = cover[t.left_of(at)], cr = cover[node.right];
      if (cl + cr <= 0.0) {
        reached = false;
        break;
      }
      at = row[node.feature] <= node.value ? t.left_of(at) : node.right;
      g = g * cover[at] / (cl + cr);
      a[node.feature] += 1.0 - g;
    }
    if (!reached) continue;
    const double share = (1.0 - g) * t.nodes[at].value / static_cast<double>(p);
    for (std::size_t j = 0; j < p; ++j) a[j] += share;
  }
  return make(std::move(out), {n, p});
}

}  // namespace shap_tree

namespace shap_kernel {

double shap_kernel_weight(std::uint64_t m, std::uint64_t s) {
  if (s > m || s == 0 || s == m) return 0.0;
  const std::uint64_t k = std::min(s, m - s);
  double c = 1.0;
  for (std::uint64_t i = 0; i < k; ++i) c = c * static_cast<double>(m - i) / static_cast<double>(i + 1);
  if (c == 0.0) return 0.0;
  return static_cast<double>(m - 1) / (static_cast<double>(m - s) * (c * static_cast<double>(s)));
}

Tensor<double> kernel_shap(const DecisionTreeRegressor& model, const Tensor<double>& x_background,
                           const Tensor<double>& x_explain, std::uint64_t n_samples, std::uint64_t seed) {
  require_matrix(x_background);
  require_matrix(x_explain);
  const std::size_t p = x_background.shape()[1];
  if (x_explain.shape()[1] != p) throw MlError::dimension_mismatch(p, x_explain.shape()[1]);
  const std::size_t nb = x_background.shape()[0], ne = x_explain.shape()[0];
  Rng rng(seed);
  std::vector<double> out(ne * p, 0.0);
  const double* bg = x_background.raw();
  std::vector<unsigned char> present(p);
  std::vector<double> z, targets, weights;
  if (ne > 0) {
    // room for every coalition a row may keep, refused at once when it cannot be held
    internal::require_holdable(n_samples, sizeof(double) * (p + 2));
    z.reserve(n_samples * p);
    targets.reserve(n_samples);
    weights.reserve(n_samples);
  }
  for (std::size_t i = 0; i < ne; ++i) {
    const double* row = x_explain.raw() + i * p;
    const double base = mean_prediction(model, x_background);
    const double fx = first_prediction(model, row, p);
    z.clear();
    targets.clear();
    weights.clear();
    for (std::uint64_t t = 0; t < n_samples; ++t) {
      base::check_cancel();
      std::size_t s = 0;
      for (std::size_t j = 0; j < p; ++j) s += present[j] = rng.next_f64() > 0.5;
      if (s == 0 || s == p) continue;
      // every background row with the present features taken from the row
      std::vector<double> rows = internal::rows_filled(nb, p, [&](std::size_t r, double* dst) {
        for (std::size_t j = 0; j < p; ++j) dst[j] = present[j] ? row[j] : bg[r * p + j];
      });
      const double v = mean_prediction(model, std::move(rows), nb, p);
      for (std::size_t j = 0; j < p; ++j) z.push_back(present[j] ? 1.0 : 0.0);
      targets.push_back(v - base);
      weights.push_back(shap_kernel_weight(p, s));
    }
    if (targets.empty()) continue;
    std::vector<double> a(p * p, 0.0), b(p, 0.0);
    base::CancelCounter cancel;
    for (std::size_t k = 0; k < targets.size(); ++k) {
      cancel.add(p * p);
      const double* zk = z.data() + k * p;
      for (std::size_t m = 0; m < p; ++m) {
        const double c = zk[m] * weights[k];
        b[m] += targets[k] * c;
        for (std::size_t q = 0; q < p; ++q) a[m * p + q] += zk[q] * c;
      }
    }
    for (std::size_t j = 0; j < p; ++j) a[j * p + j] += kRidgeLift;
    const std::vector<double> phi = internal::solve_pivoted(a, b, p);
    double total = 0.0, magnitude = 0.0;
    for (double v : phi) {
      total += v;
      magnitude += std::fabs(v);
    }
    // A sum within its own rounding error of zero carries no sign or size to
    // rescale by; the test is in the contributions' units, whatever they are.
    const bool cancels = !(std::fabs(total) > static_cast<double>(p) * kRoundoff * magnitude);
    const double scale = cancels ? 1.0 : (fx - base) / total;
    for (std::size_t j = 0; j < p; ++j) out[i * p + j] = phi[j] * scale;
  }
  return make(std::move(out), {ne, p});
}

}  // namespace shap_kernel

namespace lime {

namespace {

struct ColumnSpread {
  double mean, sd;
  bool constant;
};

// Mean and population standard deviation of n values `stride` apart, both
// taken in units of 2^-e (e = 0 while the squares stay in range).
ColumnSpread spread_at(const double* x, std::size_t n, std::size_t stride, int e) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += std::ldexp(x[i * stride], e);
  const double mean = sum / static_cast<double>(n);
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = std::ldexp(x[i * stride], e) - mean;
    ss += d * d;
  }
  return {mean, std::sqrt(ss / static_cast<double>(n)), false};
}

ColumnSpread column_spread(const double* x, std::size_t n, std::size_t stride) {
  bool constant = true;
  double big = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    constant = constant && x[i * stride] == x[0];
    big = std::fmax(big, std::fabs(x[i * stride]));
  }
  ColumnSpread c = spread_at(x, n, stride, 0);
  const double ss = c.sd * c.sd;
  if (!constant && !in_square_range(ss) && big > 0.0 && std::isfinite(big)) {
    const int e = unit_exponent(big);
    c = spread_at(x, n, stride, e);
    c.mean = std::ldexp(c.mean, -e);
    c.sd = std::ldexp(c.sd, -e);
  }
  c.constant = constant;
  return c;
}

struct WeightedSquares {
  double residual, total;
};

// The weighted residual and total sums of squares of the local fit to the
// centred predictions, the values taken in units of 2^-e.
WeightedSquares weighted_squares(const std::vector<double>& yc, const std::vector<double>& w,
                                 const std::vector<unsigned char>& keep, const std::vector<double>& coef,
                                 std::size_t p, int e) {
  WeightedSquares s{0.0, 0.0};
  for (std::size_t k = 0; k < yc.size(); ++k) {
    double yhat = coef[0];
    for (std::size_t j = 0; j < p; ++j)
      if (keep[k * p + j]) yhat += coef[j + 1];
    const double r = std::ldexp(yc[k], e) - std::ldexp(yhat, e);
    const double t = std::ldexp(yc[k], e);
    s.residual += w[k] * (r * r);
    s.total += w[k] * (t * t);
  }
  return s;
}

}  // namespace

std::vector<unsigned char> generate_binary_masks(Rng& rng, std::uint64_t n_samples, std::uint64_t n_features) {
  if (n_samples == 0 || n_features == 0) return {};
  internal::require_holdable(n_samples, static_cast<std::size_t>(n_features));
  std::vector<unsigned char> out(n_samples * n_features);
  for (unsigned char& v : out) v = rng.next_f64() > 0.5;
  return out;
}

std::vector<LimeExplanation> lime(const DecisionTreeRegressor& model, const Tensor<double>& x_train,
                                  const Tensor<double>& x_explain, std::uint64_t n_perturbations,
                                  std::optional<double> kernel_width, std::uint64_t seed) {
  require_matrix(x_train);
  require_matrix(x_explain);
  const std::size_t nt = x_train.shape()[0], p = x_train.shape()[1];
  if (p == 0) throw MlError::empty_input();
  if (x_explain.shape()[1] != p) throw MlError::dimension_mismatch(p, x_explain.shape()[1]);
  const std::size_t ne = x_explain.shape()[0];
  if (nt == 0 || ne == 0) throw MlError::empty_input();
  // a zero width would make every kernel weight 0/0
  if (kernel_width && *kernel_width == 0.0) throw MlError::invalid_parameter("kernel_width", "must be non-zero");

  std::vector<double> mean(p), sd(p);
  base::CancelCounter stats_cancel;
  for (std::size_t j = 0; j < p; ++j) {
    stats_cancel.add(nt);
    const ColumnSpread c = column_spread(x_train.raw() + j, nt, p);
    mean[j] = c.mean;
    // only a column of one value has no spread of its own to draw in
    sd[j] = c.constant || !(c.sd > 0.0) ? 1.0 : c.sd;
  }
  const double width = kernel_width ? *kernel_width : 0.75 * std::sqrt(static_cast<double>(p));
  const double width2 = width * width;

  Rng rng(seed);
  const std::size_t q = p + 1;
  std::vector<LimeExplanation> out;
  out.reserve(ne);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < ne; ++i) {
    base::check_cancel();
    const double* row = x_explain.raw() + i * p;
    const double prediction = first_prediction(model, row, p);
    internal::require_holdable(n_perturbations, sizeof(double) * p);
    const std::vector<unsigned char> keep = generate_binary_masks(rng, n_perturbations, p);
    std::vector<double> rows(keep.size());
    for (std::size_t c = 0; c < keep.size(); ++c) {
      const std::size_t j = c % p;
      rows[c] = keep[c] ? row[j] : mean[j] + rng.next_f64() * sd[j];
    }
    const Tensor<double> pred = model.predict(make(std::move(rows), {n_perturbations, p}));
    const std::span<const double> y = pred.data();
    std::vector<double> w(n_perturbations);
    for (std::size_t k = 0; k < n_perturbations; ++k) {
      std::size_t replaced = 0;
      for (std::size_t j = 0; j < p; ++j) replaced += keep[k * p + j] ? 0 : 1;
      const double d = static_cast<double>(replaced);
      w[k] = std::exp(-(d * d) / width2);
    }
    // The fit runs on the predictions less their weighted mean, and the lift
    // that keeps the normal equations solvable spares the intercept: y's
    // level then reaches the intercept alone, without the rounding of a
    // large level in the slopes.
    double sw = 0.0, swy = 0.0;
    for (std::size_t k = 0; k < n_perturbations; ++k) {
      sw += w[k];
      swy += w[k] * y[k];
    }
    double ym = sw > 0.0 ? swy / sw : 0.0;
    // One correction pass (the corrected two-pass mean): the plain sum of
    // predictions at a large level carries that level's rounding, which
    // would stand for a spread the predictions do not have.
    if (sw > 0.0) {
      double r = 0.0;
      for (std::size_t k = 0; k < n_perturbations; ++k) r += w[k] * (y[k] - ym);
      ym += r / sw;
    }
    std::vector<double> yc(n_perturbations);
    for (std::size_t k = 0; k < n_perturbations; ++k) yc[k] = y[k] - ym;
    std::vector<double> a(q * q, 0.0), b(q, 0.0);
    for (std::size_t k = 0; k < n_perturbations; ++k) {
      cancel.add(p * p);
      const unsigned char* zk = keep.data() + k * p;
      a[0] += w[k];
      b[0] += w[k] * yc[k];
      for (std::size_t h = 0; h < p; ++h) {
        const double c = (zk[h] ? 1.0 : 0.0) * w[k];
        a[h + 1] += c;
        a[(h + 1) * q] += c;
        b[h + 1] += yc[k] * c;
        for (std::size_t g = 0; g < p; ++g) a[(h + 1) * q + g + 1] += (zk[g] ? 1.0 : 0.0) * c;
      }
    }
    for (std::size_t j = 1; j < q; ++j) a[j * q + j] += kRidgeLift;
    const std::vector<double> coef = internal::solve_pivoted(a, b, q);
    // Predictions of one value (among the perturbations that weigh anything)
    // leave nothing to explain; their total sum of squares is only the
    // rounding of the mean.
    bool flat = true;
    double big = 0.0;
    std::optional<double> seen;
    for (std::size_t k = 0; k < n_perturbations; ++k) {
      if (w[k] == 0.0) continue;
      if (!seen) seen = y[k];
      flat = flat && y[k] == *seen;
      big = std::fmax(big, std::fabs(yc[k]));
    }
    WeightedSquares sq = weighted_squares(yc, w, keep, coef, p, 0);
    if (!flat && !in_square_range(sq.total) && big > 0.0 && std::isfinite(big))
      sq = weighted_squares(yc, w, keep, coef, p, unit_exponent(big));
    // a NaN sum (predictions spanning more than the double range) stays NaN
    const double score = flat || sq.total == 0.0 ? 0.0 : 1.0 - sq.residual / sq.total;
    out.push_back({std::vector<double>(coef.begin() + 1, coef.end()), coef[0] + ym, score, prediction});
  }
  return out;
}

}  // namespace lime

namespace permutation_importance {

double r2_scorer(const Tensor<double>& y_true, const Tensor<double>& y_pred) {
  return metrics::regression::r2_unchecked(y_true.data(), y_pred.data());
}

PermutationImportanceResult permutation_importance(const DecisionTreeRegressor& model, const Tensor<double>& x,
                                                   const Tensor<double>& y, std::uint64_t n_repeats, Scorer scorer,
                                                   std::uint64_t seed) {
  require_matrix(x);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  const double baseline = scorer(y, model.predict(x));
  internal::require_holdable(n_repeats, sizeof(double) * std::max<std::size_t>(p, 1));
  std::vector<double> drops(p * n_repeats, 0.0);
  if (p != 0 && n_repeats != 0) {
    Rng rng(seed);
    const double* in = x.raw();
    for (std::size_t j = 0; j < p; ++j) {
      for (std::uint64_t r = 0; r < n_repeats; ++r) {
        base::check_cancel();
        std::vector<double> copy(in, in + n * p);
        for (std::size_t i = n; i-- > 1;) {
          const std::size_t k = static_cast<std::size_t>(rng.next_u64() % (i + 1));
          std::swap(copy[i * p + j], copy[k * p + j]);
        }
        drops[j * n_repeats + r] = baseline - scorer(y, model.predict(make(std::move(copy), {n, p})));
      }
    }
  }
  std::vector<double> mean(p), sd(p);
  const double reps = static_cast<double>(n_repeats);
  for (std::size_t j = 0; j < p; ++j) {
    double s = 0.0;
    for (std::uint64_t r = 0; r < n_repeats; ++r) s += drops[j * n_repeats + r];
    mean[j] = s / reps;
    double q = 0.0;
    for (std::uint64_t r = 0; r < n_repeats; ++r) {
      const double d = drops[j * n_repeats + r] - mean[j];
      q += d * d;
    }
    sd[j] = std::sqrt(q / reps);
  }
  return {make(std::move(mean), {p}), make(std::move(sd), {p}), make(std::move(drops), {p, n_repeats})};
}

}  // namespace permutation_importance

}  // namespace ondrel_ml::explain
