#include "ondrel_ml/ensemble/catboost.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_ml::ensemble::catboost {

namespace {

// The occupied leaves of a level, ascending, and each row's position among
// them. Children c = 2 * leaf + side then keep their order as 2 * position +
// side, so sums over the children run over at most 2 * n_rows slots however
// deep the level is.
std::size_t compact_leaves(const std::vector<std::size_t>& leaf, std::vector<std::size_t>& pos) {
  std::vector<std::size_t> occ(leaf);
  std::sort(occ.begin(), occ.end());
  occ.erase(std::unique(occ.begin(), occ.end()), occ.end());
  pos.resize(leaf.size());
  for (std::size_t r = 0; r < leaf.size(); ++r)
    pos[r] = static_cast<std::size_t>(std::lower_bound(occ.begin(), occ.end(), leaf[r]) - occ.begin());
  return occ.size();
}


// A depth the leaf tables can take: below 60 levels, and n_trees tables of
// 2^depth values this machine can hold (MemoryError otherwise).
void check_depth(std::uint64_t depth, std::uint64_t n_trees) {
  if (depth >= kDepthLimit) throw MlError::invalid_parameter("max_depth", "must be below 60");
  const std::uint64_t leaves = std::uint64_t{1} << depth;
  const std::uint64_t total =
      n_trees > std::numeric_limits<std::uint64_t>::max() / leaves ? std::numeric_limits<std::uint64_t>::max()
                                                                    : n_trees * leaves;
  internal::require_holdable(static_cast<std::size_t>(total), sizeof(double));
}


std::uint64_t width_of(const ObliviousTree& t) {
  std::uint64_t w = 0;
  for (const auto& s : t.splits) w = std::max<std::uint64_t>(w, s.first + 1);
  return w;
}

// The value of a training row; with no columns every row sits in leaf 0.
double tree_value(const ObliviousTree& t, const double* row, std::size_t p) {
  return p == 0 ? t.leaf_values[0] : t.value(row);
}

double mean_of(std::span<const double> v) {
  double sum = 0.0;
  for (double a : v) sum += a;
  return sum / static_cast<double>(v.size());
}

double raw_score(const std::vector<ObliviousTree>& trees, double init, double lr, const double* row) {
  double s = init;
  for (const ObliviousTree& t : trees) s = s + t.value(row) * lr;
  return s;
}

Tensor<double> scores_tensor(std::vector<double> v) {
  const std::size_t n = v.size();
  return error::from_core([&] { return Tensor<double>::from_vec(std::move(v), {n}); });
}

}  // namespace

namespace {

// Candidate thresholds scored together: every row is read once per block, and
// each candidate's child sums still take the rows in row order.
constexpr std::size_t kLanes = 16;

// scores[k] = the sum over the non-empty children c (ascending) of
// sum[c]^2 / count[c], for the kLanes thresholds t. The rows come grouped by
// leaf (rows [starts[s], starts[s + 1]) of leaf s, in row order); child c of
// a row of leaf s is 2 * s + (value > t). Grouping keeps each child's rows in
// row order and its sums in registers.
template <std::size_t K>
[[gnu::always_inline]] inline void score_block_impl(const double* col, const double* res, const std::size_t* starts,
                                                    std::size_t slots, const double* t, double* scores) {
  for (std::size_t k = 0; k < K; ++k) scores[k] = 0.0;
  for (std::size_t slot = 0; slot < slots; ++slot) {
    double s0[K] = {}, s1[K] = {}, c0[K] = {}, c1[K] = {};
    for (std::size_t r = starts[slot]; r < starts[slot + 1]; ++r) {
      const double v = col[r], rr = res[r];
      for (std::size_t k = 0; k < K; ++k) {
        const bool gt = v > t[k];
        s0[k] = gt ? s0[k] : s0[k] + rr;
        s1[k] = gt ? s1[k] + rr : s1[k];
        c0[k] = gt ? c0[k] : c0[k] + 1.0;
        c1[k] = gt ? c1[k] + 1.0 : c1[k];
      }
    }
    for (std::size_t k = 0; k < K; ++k) {
      if (c0[k] > 0.0) scores[k] += s0[k] * s0[k] / c0[k];
      if (c1[k] > 0.0) scores[k] += s1[k] * s1[k] / c1[k];
    }
  }
}

using ScoreBlockFn = void (*)(const double*, const double*, const std::size_t*, std::size_t, const double*,
                              double*);
#define ONDREL_ML_SCORE_BLOCK(NAME, TARGET)                                                                  \
  TARGET void NAME(const double* col, const double* res, const std::size_t* starts, std::size_t slots,       \
                   const double* t, double* scores) {                                                         \
    score_block_impl<kLanes>(col, res, starts, slots, t, scores);                                             \
  }
ONDREL_ML_SCORE_BLOCK(score_block_baseline, )
ONDREL_ML_SCORE_BLOCK(score_block_avx2, __attribute__((target("avx2"))))
ONDREL_ML_SCORE_BLOCK(score_block_avx512, __attribute__((target("avx512f"))))
#undef ONDREL_ML_SCORE_BLOCK

ScoreBlockFn best_score_block() {
  static const ScoreBlockFn fn = [] {
    if (base::cpu::has_avx512f()) return &score_block_avx512;
    if (base::cpu::has_avx2()) return &score_block_avx2;
    return &score_block_baseline;
  }();
  return fn;
}

}  // namespace

ObliviousTree fit_oblivious_tree(std::span<const double> x, std::span<const double> residuals, std::size_t n_rows,
                                 double l2_reg, std::pair<std::size_t, std::size_t> features_depth) {
  const auto [p, depth] = features_depth;
  if (depth >= kDepthLimit) throw MlError::invalid_parameter("max_depth", "must be below 60");
  internal::require_holdable(std::size_t{1} << depth, sizeof(double));
  const ScoreBlockFn score_block = best_score_block();
  ObliviousTree tree;
  tree.depth = depth;
  std::vector<std::size_t> leaf(n_rows, 0), pos;
  std::vector<double> col(n_rows), res(n_rows), u, thresholds;
  std::vector<std::size_t> order(n_rows), starts;
  double t[kLanes], scores[kLanes];
  for (std::size_t level = 0; level < depth; ++level) {
    const std::size_t slots = compact_leaves(leaf, pos);
    // rows grouped by leaf, in row order within each leaf (a counting sort)
    starts.assign(slots + 1, 0);
    for (std::size_t r = 0; r < n_rows; ++r) ++starts[pos[r] + 1];
    for (std::size_t s = 0; s < slots; ++s) starts[s + 1] += starts[s];
    {
      std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
      for (std::size_t r = 0; r < n_rows; ++r) order[next[pos[r]]++] = r;
    }
    for (std::size_t i = 0; i < n_rows; ++i) res[i] = residuals[order[i]];
    std::size_t best_f = 0;
    double best_t = 0.0;
    double best = std::numeric_limits<double>::max();
    for (std::size_t f = 0; f < p; ++f) {
      for (std::size_t i = 0; i < n_rows; ++i) col[i] = x[order[i] * p + f];
      u = col;
      const auto mid = std::partition(u.begin(), u.end(), [](double a) { return !std::isnan(a); });
      std::sort(u.begin(), mid);
      // consecutive duplicates go (NaN equals nothing, so every NaN stays)
      u.erase(std::unique(u.begin(), u.end(), [](double a, double b) { return a == b; }), u.end());
      if (u.size() < 2) continue;
      thresholds.resize(u.size() - 1);
      for (std::size_t k = 0; k + 1 < u.size(); ++k) thresholds[k] = (u[k] + u[k + 1]) * 0.5;
      for (std::size_t k0 = 0; k0 < thresholds.size(); k0 += kLanes) {
        const std::size_t lanes = std::min(kLanes, thresholds.size() - k0);
        for (std::size_t k = 0; k < kLanes; ++k) t[k] = thresholds[k0 + std::min(k, lanes - 1)];
        score_block(col.data(), res.data(), starts.data(), slots, t, scores);
        for (std::size_t k = 0; k < lanes; ++k)
          if (-scores[k] < best) {
            best = -scores[k];
            best_f = f;
            best_t = t[k];
          }
      }
    }
    tree.splits.emplace_back(best_f, best_t);
    for (std::size_t r = 0; r < n_rows; ++r)
      leaf[r] = leaf[r] * 2 + (p > 0 && x[r * p + best_f] > best_t ? 1 : 0);
  }
  const std::size_t n_leaves = compact_leaves(leaf, pos);
  std::vector<double> leaf_sum(n_leaves, 0.0), leaf_count(n_leaves, 0.0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    leaf_sum[pos[r]] += residuals[r];
    leaf_count[pos[r]] += 1.0;
  }
  tree.leaf_values.assign(std::size_t{1} << depth, 0.0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::size_t k = pos[r];
    tree.leaf_values[leaf[r]] = leaf_sum[k] / (leaf_count[k] + l2_reg);
  }
  return tree;
}

void CatBoostRegressor::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_fit_input(x, y);
  check_depth(settings.max_depth, settings.n_estimators);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  const std::size_t depth = static_cast<std::size_t>(settings.max_depth);
  const std::span<const double> xs = x.data(), ys = y.data();
  init_score_ = mean_of(ys);
  std::vector<double> f(n, init_score_);
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  voveve_zida::random::Rng rng(42);
  for (std::size_t i = n; i-- > 1;) std::swap(perm[i], perm[internal::draw_row(rng.next_f64(), i + 1)]);
  const double lr = settings.learning_rate;
  const std::size_t min_prefix = std::size_t{1} << depth;
  std::vector<ObliviousTree> trees;
  std::vector<double> r(n), prefix_x, prefix_r;
  prefix_x.reserve(n * p);
  prefix_r.reserve(n);
  std::uint64_t width = 0;
  for (std::uint64_t round = 0; round < settings.n_estimators; ++round) {
    base::check_cancel();
    for (std::size_t i = 0; i < n; ++i) r[i] = ys[i] - f[i];
    ObliviousTree full = fit_oblivious_tree(xs, r, n, settings.l2_reg, {p, depth});
    prefix_x.clear();
    prefix_r.clear();
    for (std::size_t q = 0; q < n; ++q) {
      const std::size_t i = perm[q];
      const double* row = xs.data() + i * p;
      if (q >= min_prefix) {
        const ObliviousTree temp = fit_oblivious_tree(prefix_x, prefix_r, q, settings.l2_reg, {p, depth});
        f[i] += tree_value(temp, row, p) * lr;
      } else {
        f[i] += tree_value(full, row, p) * lr;
      }
      prefix_x.insert(prefix_x.end(), row, row + p);
      prefix_r.push_back(r[i]);
    }
    width = std::max(width, width_of(full));
    trees.push_back(std::move(full));
  }
  trees_ = std::move(trees);
  width_ = width;
}

Tensor<double> CatBoostRegressor::predict(const Tensor<double>& x) const {
  internal::require_readable(trees_.has_value(), x, width_);
  const std::size_t m = x.shape()[0], p = x.shape()[1];
  std::vector<double> out(m);
  for (std::size_t i = 0; i < m; ++i) out[i] = raw_score(*trees_, init_score_, settings.learning_rate, x.raw() + i * p);
  return scores_tensor(std::move(out));
}

void CatBoostClassifier::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_fit_input(x, y);
  const std::span<const double> xs = x.data(), ys = y.data();
  for (double v : ys)
    if (std::fabs(v) > 1e-10 && std::fabs(v - 1.0) > 1e-10)
      throw MlError::invalid_parameter("y", "must contain only 0.0 and 1.0 for binary classification");
  check_depth(settings.max_depth, settings.n_estimators);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  const std::size_t depth = static_cast<std::size_t>(settings.max_depth);
  const double share = std::clamp(mean_of(ys), 1e-10, 0.9999999999);
  init_score_ = std::log(share / (1.0 - share));
  std::vector<double> f(n, init_score_), r(n);
  std::vector<ObliviousTree> trees;
  std::uint64_t width = 0;
  const double lr = settings.learning_rate;
  for (std::uint64_t round = 0; round < settings.n_estimators; ++round) {
    base::check_cancel();
    for (std::size_t i = 0; i < n; ++i) r[i] = ys[i] - 1.0 / (std::exp(-f[i]) + 1.0);
    ObliviousTree t = fit_oblivious_tree(xs, r, n, settings.l2_reg, {p, depth});
    for (std::size_t i = 0; i < n; ++i) f[i] += tree_value(t, xs.data() + i * p, p) * lr;
    width = std::max(width, width_of(t));
    trees.push_back(std::move(t));
  }
  trees_ = std::move(trees);
  width_ = width;
}

Tensor<double> CatBoostClassifier::predict(const Tensor<double>& x) const {
  internal::require_readable(trees_.has_value(), x, width_);
  const std::size_t m = x.shape()[0], p = x.shape()[1];
  std::vector<double> out(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double s = raw_score(*trees_, init_score_, settings.learning_rate, x.raw() + i * p);
    const double p1 = 1.0 / (std::exp(-s) + 1.0);
    out[i] = 0.5 <= p1 ? 1.0 : 0.0;
  }
  return scores_tensor(std::move(out));
}

}  // namespace ondrel_ml::ensemble::catboost
