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
  std::size_t top = 0;
  for (std::size_t v : leaf) top = std::max(top, v);
  if (top < 4 * leaf.size() + 64) {  // a table of the leaves below the largest
    std::vector<std::size_t> rank(top + 1, 0);
    for (std::size_t v : leaf) rank[v] = 1;
    std::size_t occupied = 0;
    for (std::size_t& r : rank) {
      const std::size_t here = r;
      r = occupied;
      occupied += here;
    }
    pos.resize(leaf.size());
    for (std::size_t r = 0; r < leaf.size(); ++r) pos[r] = rank[leaf[r]];
    return occupied;
  }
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
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(v), {n}); });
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

// One column's candidate thresholds for every level of one tree: the
// midpoints between neighbouring entries of its sorted distinct values with
// the NaN values after them (a NaN never equals a neighbour, so each NaN
// makes a NaN midpoint), the rows with a value in ascending order, and for
// each row the first finite threshold at or above its value (every one from
// there on sends the row to child 0; NaN values always go there).
struct ColumnThresholds {
  std::vector<double> thresholds;
  std::size_t finite = 0;                 // thresholds[0, finite) are ascending numbers
  std::vector<std::size_t> by_value;      // rows with a value, ascending
  std::vector<std::size_t> first_at;      // per row; `finite` when none, for NaN too
};

// `ranked`, when given, lists rows with a value of a superset of the rows
// (rows at or beyond n_rows are left out) in ascending order of value.
void column_thresholds(std::span<const double> x, std::size_t p, std::size_t f, std::size_t n_rows,
                       const std::vector<std::size_t>* ranked, ColumnThresholds& c) {
  c.by_value.clear();
  if (ranked) {
    for (std::size_t r : *ranked)
      if (r < n_rows) c.by_value.push_back(r);
  } else {
    for (std::size_t r = 0; r < n_rows; ++r)
      if (!std::isnan(x[r * p + f])) c.by_value.push_back(r);
    std::sort(c.by_value.begin(), c.by_value.end(),
              [&](std::size_t a, std::size_t b) { return x[a * p + f] < x[b * p + f]; });
  }
  const std::size_t nans = n_rows - c.by_value.size();
  c.thresholds.clear();
  std::size_t distinct = 0;
  for (std::size_t k = 0; k < c.by_value.size(); ++k) {
    const double v = x[c.by_value[k] * p + f];
    if (k > 0) {
      const double before = x[c.by_value[k - 1] * p + f];
      if (before == v) continue;
      c.thresholds.push_back((before + v) * 0.5);
    }
    ++distinct;
  }
  c.finite = c.thresholds.size();
  // NaN midpoints follow: one per NaN, less one when there is no value
  const std::size_t entries = distinct + nans;
  if (entries >= 2) c.thresholds.resize(entries - 1, std::numeric_limits<double>::quiet_NaN());
  else c.thresholds.clear(), c.finite = 0;
  c.first_at.assign(n_rows, c.finite);
  std::size_t k = 0;
  for (std::size_t r : c.by_value) {
    const double v = x[r * p + f];
    while (k < c.finite && !(c.thresholds[k] >= v)) ++k;
    c.first_at[r] = k;
  }
}

// A level's split among all columns' thresholds. A threshold's score is
// sum over the non-empty children (slots ascending, child 0 before 1) of
// sum^2 / count, each sum over its rows in row order; near-equal scores
// decide, so those sums are the ones to take, yet only for the thresholds
// that can win. Every score is first bracketed: per slot, the rows in value
// order move one threshold at a time from child 1 to child 0, and the change
// in the slot's terms is added at that threshold, so a prefix sum over the
// thresholds gives every score in O(rows + thresholds) per column. Both that
// and the row-order score lie within a few (2 rows + thresholds)u of the real
// score, measured against sum r^2 plus the magnitudes summed (a child's
// sum^2 / count is at most its sum r^2); the bracket is 16 times that. Only
// thresholds whose upper end reaches the greatest lower end are scored
// exactly, in the order a full search scores them, so the split is the one
// the full search picks. NaN thresholds, residuals beyond 1e100 and
// non-finite residuals are always scored exactly.
class ObliviousSearch {
 public:
  ObliviousSearch(std::span<const double> x, std::span<const double> residuals, std::size_t n_rows, std::size_t p,
                  const std::vector<std::vector<std::size_t>>* ranked)
      : x_(x), residuals_(residuals), n_(n_rows), p_(p), columns_(p) {
    bracketed_ = n_rows < (std::size_t{1} << 40);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double v = residuals[r];
      if (!(std::fabs(v) <= 1e100)) bracketed_ = false;
      r2_ += v * v;
    }
    for (std::size_t f = 0; f < p; ++f) {
      column_thresholds(x, p, f, n_rows, ranked ? &(*ranked)[f] : nullptr, columns_[f]);
      const ColumnThresholds& c = columns_[f];
      for (std::size_t k = 0; k < c.finite; ++k)
        if (std::isnan(c.thresholds[k])) columns_[f].finite = 0;  // -inf and inf met: score all exactly
    }
  }

  // The best (feature, threshold) for rows grouped by slot (`order`, `starts`,
  // `pos` the slot of each row); `col` and `res` are scratch of n_rows.
  std::pair<std::size_t, double> best(const std::vector<std::size_t>& order, const std::vector<std::size_t>& starts,
                                      const std::vector<std::size_t>& pos, std::vector<double>& col,
                                      const std::vector<double>& res, ScoreBlockFn score_block) {
    const std::size_t slots = starts.size() - 1;
    constexpr double u = 0x1p-53;
    double greatest = -std::numeric_limits<double>::infinity();  // the greatest lower end
    lows_.resize(p_);
    highs_.resize(p_);
    slot_sum_.assign(slots, 0.0);
    for (std::size_t sl = 0; sl < slots; ++sl)
      for (std::size_t i = starts[sl]; i < starts[sl + 1]; ++i) slot_sum_[sl] += res[i];
    for (std::size_t f = 0; f < p_; ++f) {
      const ColumnThresholds& c = columns_[f];
      lows_[f].clear();
      highs_[f].clear();
      if (!bracketed_ || c.finite == 0) continue;
      // Every slot's sums start with all its rows with a value in child 1;
      // the rows then move to child 0 in value order, each changing its
      // slot's terms at its threshold.
      const bool complete = c.by_value.size() == n_;  // no NaN in the column
      state_.resize(slots);
      double base = 0.0, magnitude = 0.0;
      for (std::size_t s = 0; s < slots; ++s) {
        Side& e = state_[s];
        e = {0.0, 0.0, slot_sum_[s], static_cast<double>(starts[s + 1] - starts[s]), 0.0};
        if (!complete)
          for (std::size_t i = starts[s]; i < starts[s + 1]; ++i) {
            const std::size_t r = order[i];
            if (std::isnan(x_[r * p_ + f])) e.s0 += residuals_[r], e.c0 += 1.0, e.s1 -= residuals_[r], e.c1 -= 1.0;
          }
        e.term = terms(e.s0, e.c0, e.s1, e.c1);
        base += e.term;
        magnitude += e.term;
      }
      delta_.assign(c.finite, 0.0);
      for (std::size_t r : c.by_value) {
        const std::size_t k = c.first_at[r];
        if (k == c.finite) break;  // the rest stay in child 1
        Side& e = state_[pos[r]];
        const double v = residuals_[r];
        e.s0 += v, e.c0 += 1.0, e.s1 -= v, e.c1 -= 1.0;
        const double now = terms(e.s0, e.c0, e.s1, e.c1);
        delta_[k] += now - e.term;
        magnitude += std::fabs(now - e.term);
        e.term = now;
      }
      const double nf = static_cast<double>(n_ + n_ + c.thresholds.size() + 16);
      const double spread = 16.0 * nf * u * (r2_ + magnitude) + nf * 1e-300;
      std::vector<double>& lo = lows_[f];
      std::vector<double>& hi = highs_[f];
      lo.resize(c.finite);
      hi.resize(c.finite);
      double score = base, top = -std::numeric_limits<double>::infinity();
      for (std::size_t k = 0; k < c.finite; ++k) {
        score += delta_[k];
        lo[k] = score - spread;
        hi[k] = score + spread;
        top = std::max(top, lo[k]);
      }
      greatest = std::max(greatest, top);
    }
    std::size_t best_f = 0;
    double best_t = 0.0;
    double best = std::numeric_limits<double>::max();
    double t[kLanes], scores[kLanes];
    for (std::size_t f = 0; f < p_; ++f) {
      const ColumnThresholds& c = columns_[f];
      picked_.clear();
      for (std::size_t k = 0; k < c.thresholds.size(); ++k)
        if (k >= c.finite || !bracketed_ || highs_[f].empty() || highs_[f][k] >= greatest)
          picked_.push_back(c.thresholds[k]);
      if (picked_.empty()) continue;
      for (std::size_t i = 0; i < n_; ++i) col[i] = x_[order[i] * p_ + f];
      for (std::size_t k0 = 0; k0 < picked_.size(); k0 += kLanes) {
        const std::size_t lanes = std::min(kLanes, picked_.size() - k0);
        for (std::size_t k = 0; k < kLanes; ++k) t[k] = picked_[k0 + std::min(k, lanes - 1)];
        score_block(col.data(), res.data(), starts.data(), slots, t, scores);
        for (std::size_t k = 0; k < lanes; ++k)
          if (-scores[k] < best) {
            best = -scores[k];
            best_f = f;
            best_t = t[k];
          }
      }
    }
    return {best_f, best_t};
  }

 private:
  static double terms(double s0, double c0, double s1, double c1) {
    double v = 0.0;
    if (c0 > 0.0) v += s0 * s0 / c0;
    if (c1 > 0.0) v += s1 * s1 / c1;
    return v;
  }

  std::span<const double> x_, residuals_;
  std::size_t n_, p_;
  std::vector<ColumnThresholds> columns_;
  bool bracketed_ = true;
  double r2_ = 0.0;
  std::vector<std::vector<double>> lows_, highs_;
  struct Side {
    double s0, c0, s1, c1, term;  // a slot's child sums and counts, and its terms
  };
  std::vector<Side> state_;
  std::vector<double> delta_, picked_, slot_sum_;
};

}  // namespace

namespace {

// Each column's rows with a value in ascending order of value.
std::vector<std::vector<std::size_t>> rank_columns(std::span<const double> x, std::size_t n, std::size_t p) {
  std::vector<std::vector<std::size_t>> ranked(p);
  for (std::size_t f = 0; f < p; ++f) {
    for (std::size_t r = 0; r < n; ++r)
      if (!std::isnan(x[r * p + f])) ranked[f].push_back(r);
    std::sort(ranked[f].begin(), ranked[f].end(), [&](std::size_t a, std::size_t b) { return x[a * p + f] < x[b * p + f]; });
  }
  return ranked;
}

// The tree on the first n_rows rows; `ranked` (see rank_columns, of these
// rows or of more) spares the sorts.
ObliviousTree fit_tree(std::span<const double> x, std::span<const double> residuals, std::size_t n_rows,
                       double l2_reg, std::pair<std::size_t, std::size_t> features_depth,
                       const std::vector<std::vector<std::size_t>>* ranked) {
  const auto [p, depth] = features_depth;
  if (depth >= kDepthLimit) throw MlError::invalid_parameter("max_depth", "must be below 60");
  internal::require_holdable(std::size_t{1} << depth, sizeof(double));
  const ScoreBlockFn score_block = best_score_block();
  ObliviousTree tree;
  tree.depth = depth;
  std::vector<std::size_t> leaf(n_rows, 0), pos;
  std::vector<double> col(n_rows), res(n_rows);
  std::vector<std::size_t> order(n_rows), starts;
  ObliviousSearch search(x, residuals, n_rows, p, ranked);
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
    const auto [best_f, best_t] = search.best(order, starts, pos, col, res, score_block);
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

}  // namespace

ObliviousTree fit_oblivious_tree(std::span<const double> x, std::span<const double> residuals, std::size_t n_rows,
                                 double l2_reg, std::pair<std::size_t, std::size_t> features_depth) {
  return fit_tree(x, residuals, n_rows, l2_reg, features_depth, nullptr);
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
  // The rows in the permuted order, ranked once per column: the temporary
  // tree of the rows before position q reads the first q of them and takes
  // their order of value from the ranking instead of sorting.
  std::vector<double> r(n), permuted_x, permuted_r(n);
  permuted_x.reserve(n * p);
  for (std::size_t q = 0; q < n; ++q)
    permuted_x.insert(permuted_x.end(), xs.data() + perm[q] * p, xs.data() + perm[q] * p + p);
  const std::vector<std::vector<std::size_t>> ranked = rank_columns(permuted_x, n, p);
  std::uint64_t width = 0;
  for (std::uint64_t round = 0; round < settings.n_estimators; ++round) {
    base::check_cancel();
    for (std::size_t i = 0; i < n; ++i) r[i] = ys[i] - f[i];
    ObliviousTree full = fit_oblivious_tree(xs, r, n, settings.l2_reg, {p, depth});
    for (std::size_t q = 0; q < n; ++q) permuted_r[q] = r[perm[q]];
    for (std::size_t q = 0; q < n; ++q) {
      const double* row = xs.data() + perm[q] * p;
      if (q >= min_prefix) {
        const ObliviousTree temp = fit_tree(permuted_x, permuted_r, q, settings.l2_reg, {p, depth}, &ranked);
        f[perm[q]] += tree_value(temp, row, p) * lr;
      } else {
        f[perm[q]] += tree_value(full, row, p) * lr;
      }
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
