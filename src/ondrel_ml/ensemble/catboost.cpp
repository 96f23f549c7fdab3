#include "ondrel_ml/ensemble/catboost.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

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
    const double greatest = bracket(order, starts, pos, res);
    const std::size_t slots = starts.size() - 1;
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

  // The brackets of the last bracket() call: per column, the upper ends of
  // its finite thresholds' scores (empty when the column was not bracketed),
  // and the upper end of the score of leaving every row in child 1.
  const std::vector<double>& highs(std::size_t f) const noexcept { return highs_[f]; }
  double unsplit_high(std::size_t f) const noexcept { return unsplit_high_[f]; }
  bool bracketed() const noexcept { return bracketed_; }
  const ColumnThresholds& column(std::size_t f) const noexcept { return columns_[f]; }

  // Brackets every finite threshold's score (see the class comment); returns
  // the greatest lower end.
  double bracket(const std::vector<std::size_t>& order, const std::vector<std::size_t>& starts,
                 const std::vector<std::size_t>& pos, const std::vector<double>& res) {
    const std::size_t slots = starts.size() - 1;
    constexpr double u = 0x1p-53;
    double greatest = -std::numeric_limits<double>::infinity();  // the greatest lower end
    lows_.resize(p_);
    highs_.resize(p_);
    unsplit_high_.assign(p_, std::numeric_limits<double>::infinity());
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
      unsplit_high_[f] = base + spread;
      greatest = std::max(greatest, top);
    }
    return greatest;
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
  std::vector<double> unsplit_high_;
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

// Rows grouped by leaf: `pos` each row's slot (its leaf's rank among the
// occupied ones), `starts` the slots' bounds in `order`, which lists the rows
// of each slot in row order (a counting sort), and `res` their residuals in
// that order.
void group_by_leaf(const std::vector<std::size_t>& leaf, std::span<const double> residuals,
                   std::vector<std::size_t>& pos, std::vector<std::size_t>& starts, std::vector<std::size_t>& order,
                   std::vector<double>& res) {
  const std::size_t n_rows = leaf.size();
  const std::size_t slots = compact_leaves(leaf, pos);
  starts.assign(slots + 1, 0);
  for (std::size_t r = 0; r < n_rows; ++r) ++starts[pos[r] + 1];
  for (std::size_t s = 0; s < slots; ++s) starts[s + 1] += starts[s];
  order.resize(n_rows);
  {
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t r = 0; r < n_rows; ++r) order[next[pos[r]]++] = r;
  }
  res.resize(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) res[i] = residuals[order[i]];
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
    group_by_leaf(leaf, residuals, pos, starts, order, res);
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

// The temporary trees of ordered boosting: for each prefix of the permuted
// rows, in turn, the tree fit_tree grows on it, and its value for the next
// row. Consecutive prefixes differ by one row, and a level's scores change
// little when a row joins: in a slot whose child gains the row, the child's
// sum^2 / count grows by at most the row's r^2 (it changes by r^2 - c / (c + 1)
// (r - mean)^2). So a level whose upper splits part the rows as they did at an
// earlier prefix keeps the bracket computed there: each threshold's upper end
// grows by the sum of r^2 of the rows joined since. Only the thresholds whose
// upper end reaches an exactly scored one are scored exactly, the same way
// fit_tree scores them (the same rows, order and kernel), so the first best
// is the same threshold. A level is bracketed again when its upper splits
// part the rows differently or too many thresholds come near the best.
// Thresholds are named by value ranks of the whole column: a split's key, the
// rank of the largest value at or below its threshold, fixes which rows of
// every prefix go to child 0.
class PrefixTrees {
 public:
  // x: the permuted rows (n x p, p >= 1), every value finite; ranked: each
  // column's rows in ascending order of value.
  PrefixTrees(std::span<const double> x, std::size_t n, std::size_t p, std::size_t depth,
              const std::vector<std::vector<std::size_t>>& ranked)
      : x_(x), n_(n), p_(p), depth_(depth), ranked_(ranked), values_(p), rank_(p), present_(p), place_(p),
        prefix_ranked_(p), threshold_keys_(p), levels_(depth, std::vector<Level>(kKept)) {
    for (std::size_t f = 0; f < p; ++f) {
      rank_[f].assign(n, 0);
      place_[f].assign(n, 0);
      for (std::size_t i = 0; i < ranked[f].size(); ++i) place_[f][ranked[f][i]] = static_cast<std::uint32_t>(i);
      for (std::size_t r : ranked[f]) {
        const double v = x[r * p + f];
        if (values_[f].empty() || values_[f].back() != v) values_[f].push_back(v);
        rank_[f][r] = static_cast<std::uint32_t>(values_[f].size() - 1);
      }
    }
  }

  // Whether the values suit: finite and well within the range of doubles (so
  // no midpoint overflows); fewer than 2^31 rows.
  static bool suits(std::span<const double> x, std::size_t n, std::size_t p) {
    if (p == 0 || n >= (std::size_t{1} << 31)) return false;
    for (double v : x)
      if (!(std::fabs(v) <= 1e300)) return false;
    return true;
  }

  // A round on new residuals (in permuted order) whose first tree is that of
  // the rows [0, first); false when a residual is beyond 1e100 or not finite
  // (the bracket does not hold there: fit_tree scores every threshold).
  bool start(std::span<const double> residuals, std::size_t first) {
    res_ = residuals;
    cum_.assign(n_ + 1, 0.0);
    for (std::size_t r = 0; r < n_; ++r) {
      const double v = residuals[r];
      if (!(std::fabs(v) <= 1e100)) return false;
      cum_[r + 1] = cum_[r] + v * v;
    }
    // The scores' distance from the real ones, and rounding in the bounds,
    // lies far within this (see ObliviousSearch).
    constexpr double u = 0x1p-53;
    std::size_t widest = 0;
    for (const auto& v : values_) widest = std::max(widest, v.size());
    const double terms = static_cast<double>(2 * n_ + (std::size_t{2} << std::min<std::size_t>(depth_, 40)) + widest + 16);
    slack_ = 96.0 * terms * u * cum_[n_] + 4.0 * terms * 1e-300;
    for (auto& kept : levels_)
      for (Level& l : kept) l.valid = false;
    q_ = first;
    for (std::size_t f = 0; f < p_; ++f) {
      present_[f].clear();
      for (std::size_t r = 0; r < first; ++r) present_[f].push_back(rank_[f][r]);
      std::sort(present_[f].begin(), present_[f].end());
      present_[f].erase(std::unique(present_[f].begin(), present_[f].end()), present_[f].end());
      prefix_ranked_[f].clear();
      for (std::size_t r : ranked_[f])
        if (r < first) prefix_ranked_[f].push_back(r);
    }
    return true;
  }

  // The value of row q of the tree on rows [0, q); q runs up from `first`.
  double value(std::size_t q, double l2_reg) {
    for (; q_ < q; ++q_)
      for (std::size_t f = 0; f < p_; ++f) {
        const std::uint32_t k = rank_[f][q_];
        auto& pr = present_[f];
        const auto it = std::lower_bound(pr.begin(), pr.end(), k);
        if (it == pr.end() || *it != k) pr.insert(it, k);
        // the row joins the prefix's ranking where the whole ranking has it
        auto& ranked = prefix_ranked_[f];
        const auto& place = place_[f];
        const std::uint32_t at = place[q_];
        ranked.insert(std::lower_bound(ranked.begin(), ranked.end(), at,
                                       [&](std::size_t r, std::uint32_t v) { return place[r] < v; }),
                      q_);
      }
    // every threshold's key, read by each level
    for (std::size_t f = 0; f < p_; ++f) {
      auto& keys = threshold_keys_[f];
      const std::size_t count = present_[f].size() < 2 ? 0 : present_[f].size() - 1;
      keys.resize(count);
      for (std::size_t j = 0; j < count; ++j) keys[j] = static_cast<std::uint32_t>(key_of(f, j, threshold(f, j)));
    }
    const ScoreBlockFn score_block = best_score_block();
    leaf_.assign(q, 0);
    search_.reset();
    keys_.clear();
    splits_.clear();
    for (std::size_t level = 0; level < depth_; ++level) {
      group_by_leaf(leaf_, res_, pos_, starts_, order_, res_grouped_);
      const auto [f, j] = best(level, q, score_block);
      double t = 0.0;
      std::int64_t key = -1;
      if (j == kNone) {  // no column has two values: fit_tree's (0, 0.0)
        const auto& v = values_[0];
        key = static_cast<std::int64_t>(std::upper_bound(v.begin(), v.end(), 0.0) - v.begin()) - 1;
      } else {
        t = threshold(f, j);
        key = key_of(f, j, t);
      }
      splits_.emplace_back(f, t);
      keys_.emplace_back(f, key);
      for (std::size_t r = 0; r < q; ++r) leaf_[r] = leaf_[r] * 2 + (x_[r * p_ + f] > t ? 1 : 0);
    }
    std::size_t idx = 0;
    for (const auto& [f, t] : splits_) idx = idx * 2 + (x_[q * p_ + f] > t ? 1 : 0);
    double sum = 0.0, count = 0.0;
    for (std::size_t r = 0; r < q; ++r)
      if (leaf_[r] == idx) sum += res_[r], count += 1.0;
    return count > 0.0 ? sum / (count + l2_reg) : 0.0;
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // Blocks of near thresholds scored exactly before the level is bracketed again.
  static constexpr std::size_t kBlocksBeforeBracket = 8;
  // States kept per level: upper splits often alternate between a few.
  static constexpr std::size_t kKept = 4;

  struct Level {
    bool valid = false;
    std::vector<std::pair<std::size_t, std::int64_t>> upper;  // the upper splits' (column, key)
    double cum0 = 0.0;                                         // sum of r^2 of the rows then
    std::vector<std::vector<std::uint32_t>> at_or_below;  // per column and rank: prefix values then at or below
    std::vector<std::vector<double>> high;                // per column, by that count: the upper end then
    std::vector<double> top;                              // per column, the largest upper end
    std::size_t win_f = 0;
    std::int64_t win_key = -1;
    bool won = false;
    std::uint64_t used = 0;  // when last used, for replacing the oldest
  };

  double threshold(std::size_t f, std::size_t j) const {
    const auto& pr = present_[f];
    return (values_[f][pr[j]] + values_[f][pr[j + 1]]) * 0.5;
  }
  // The rank of the largest value at or below threshold j (t): its lower
  // neighbour's, or its upper neighbour's when the midpoint rounds onto it.
  std::int64_t key_of(std::size_t f, std::size_t j, double t) const {
    const auto& pr = present_[f];
    return t < values_[f][pr[j + 1]] ? pr[j] : pr[j + 1];
  }

  // The level's state from a bracket at this prefix.
  double rebracket(Level& l, std::size_t q) {
    if (!search_) search_.emplace(x_, res_, q, p_, &prefix_ranked_);
    const double greatest = search_->bracket(order_, starts_, pos_, res_grouped_);
    l.valid = true;
    l.upper.assign(keys_.begin(), keys_.end());
    l.cum0 = cum_[q];
    l.at_or_below.resize(p_);
    l.high.resize(p_);
    l.top.assign(p_, -std::numeric_limits<double>::infinity());
    for (std::size_t f = 0; f < p_; ++f) {
      const auto& pr = present_[f];
      auto& below = l.at_or_below[f];
      below.assign(values_[f].size(), 0);
      for (std::uint32_t k : pr) below[k] = 1;
      std::uint32_t run = 0;
      for (auto& b : below) b = run += b;
      auto& high = l.high[f];
      const std::size_t d0 = pr.size();
      // a count no threshold then had (none should remain) bounds nothing;
      // nor does anything bound the thresholds of a column that had none
      constexpr double unset = -std::numeric_limits<double>::infinity();
      high.assign(d0 + 1, unset);
      if (d0 < 2) {
        high.assign(d0 + 1, std::numeric_limits<double>::infinity());
        l.top[f] = std::numeric_limits<double>::infinity();
        continue;
      }
      const std::vector<double>& h = search_->highs(f);
      const bool known = search_->bracketed() && h.size() == d0 - 1;
      const double none = known ? search_->unsplit_high(f) : std::numeric_limits<double>::infinity();
      high[0] = high[d0] = none;
      for (std::size_t j = 0; j + 1 < d0; ++j) {
        const std::size_t c = below[threshold_keys_[f][j]];
        high[c] = std::max(high[c], known ? h[j] : std::numeric_limits<double>::infinity());
      }
      double top = l.top[f];
      for (double& v : high) {
        if (v == unset) v = std::numeric_limits<double>::infinity();
        top = std::max(top, v);
      }
      l.top[f] = top;
    }
    return greatest;
  }

  // Scores thresholds `js` (ascending) of column f exactly; appends them to scored_.
  void score(std::size_t f, const std::vector<std::size_t>& js, ScoreBlockFn score_block) {
    if (js.empty()) return;
    const std::size_t q = order_.size(), slots = starts_.size() - 1;
    col_.resize(q);
    for (std::size_t i = 0; i < q; ++i) col_[i] = x_[order_[i] * p_ + f];
    double t[kLanes], s[kLanes];
    for (std::size_t k0 = 0; k0 < js.size(); k0 += kLanes) {
      const std::size_t lanes = std::min(kLanes, js.size() - k0);
      for (std::size_t k = 0; k < kLanes; ++k) t[k] = threshold(f, js[k0 + std::min(k, lanes - 1)]);
      score_block(col_.data(), res_grouped_.data(), starts_.data(), slots, t, s);
      for (std::size_t k = 0; k < lanes; ++k) {
        scored_.push_back({f, js[k0 + k], s[k]});
        done_[f].push_back(js[k0 + k]);
      }
    }
  }

  // The level's first best (column, threshold index); kNone when no column
  // has a threshold.
  std::pair<std::size_t, std::size_t> best(std::size_t level, std::size_t q, ScoreBlockFn score_block) {
    // the level's state for these upper splits, kept or made
    auto& kept = levels_[level];
    Level* found = nullptr;
    for (Level& c : kept)
      if (c.valid && c.upper == keys_) found = &c;
    scored_.clear();
    done_.assign(p_, {});
    double floor = -std::numeric_limits<double>::infinity();  // some threshold's exact score, or below
    bool fresh = false;
    if (!found) {
      found = &kept[0];
      for (Level& c : kept)
        if (!c.valid || c.used < found->used) found = &c;
      floor = rebracket(*found, q);
      fresh = true;
      found->won = false;
    }
    Level& l = *found;
    l.used = ++uses_;
    if (l.won && present_[l.win_f].size() >= 2) {
      // the previous best's neighbourhood first: its exact scores set the floor
      const auto& pr = present_[l.win_f];
      const std::size_t count = pr.size() - 1;
      const std::size_t at = static_cast<std::size_t>(
          std::lower_bound(pr.begin(), pr.end(), static_cast<std::uint32_t>(std::max<std::int64_t>(l.win_key, 0))) -
          pr.begin());
      const std::size_t from = std::min(at > kLanes / 2 ? at - kLanes / 2 : 0, count > kLanes ? count - kLanes : 0);
      pick_.clear();
      for (std::size_t j = from; j < std::min(count, from + kLanes); ++j) pick_.push_back(j);
      score(l.win_f, pick_, score_block);
      for (const Scored& e : scored_) floor = std::max(floor, e.score);
    }
    for (int pass = 0;; ++pass) {
      // every threshold whose upper end reaches the floor, not yet scored
      const double grown = cum_[q] - l.cum0 + 3.0 * slack_;
      std::size_t blocks = 0;
      wanted_.assign(p_, {});
      for (std::size_t f = 0; f < p_; ++f) {
        const auto& pr = present_[f];
        if (pr.size() < 2 || l.top[f] + grown < floor) continue;
        const auto& below = l.at_or_below[f];
        const auto& high = l.high[f];
        auto& want = wanted_[f];
        const auto& done = done_[f];
        const auto& keys = threshold_keys_[f];
        for (std::size_t j = 0; j + 1 < pr.size(); ++j) {
          const std::size_t c = below[keys[j]];
          if (high[c] + grown >= floor && !std::binary_search(done.begin(), done.end(), j)) want.push_back(j);
        }
        blocks += (want.size() + kLanes - 1) / kLanes;
      }
      if (blocks > kBlocksBeforeBracket && !fresh) {
        floor = std::max(floor, rebracket(l, q));
        fresh = true;
        continue;
      }
      for (std::size_t f = 0; f < p_; ++f) score(f, wanted_[f], score_block);
      break;
    }
    if (scored_.empty()) return {0, kNone};
    // the first (column, then threshold) of the greatest score, as fit_tree
    const Scored* win = &scored_[0];
    for (const Scored& e : scored_)
      if (e.score > win->score || (e.score == win->score && std::pair(e.f, e.j) < std::pair(win->f, win->j))) win = &e;
    l.won = true;
    l.win_f = win->f;
    l.win_key = key_of(win->f, win->j, threshold(win->f, win->j));
    return {win->f, win->j};
  }

  struct Scored {
    std::size_t f, j;
    double score;
  };

  std::span<const double> x_, res_;
  std::size_t n_, p_, depth_;
  const std::vector<std::vector<std::size_t>>& ranked_;
  std::vector<std::vector<double>> values_;          // per column, its distinct values ascending
  std::vector<std::vector<std::uint32_t>> rank_;     // per column and row, the value's rank
  std::vector<std::vector<std::uint32_t>> present_;  // per column, the ranks in the prefix, ascending
  std::vector<std::vector<std::uint32_t>> place_;    // per column and row, its place in ranked_
  std::vector<std::vector<std::size_t>> prefix_ranked_;  // per column, the prefix's rows in ranked_'s order
  std::vector<std::vector<std::uint32_t>> threshold_keys_;  // per column and threshold of the prefix, its key
  std::vector<double> cum_;                          // sums of r^2 of the first rows, in row order
  double slack_ = 0.0;
  std::size_t q_ = 0;
  std::vector<std::vector<Level>> levels_;  // per level, states for kKept upper splits
  std::uint64_t uses_ = 0;
  std::optional<ObliviousSearch> search_;  // of this prefix, made when a level is bracketed
  std::vector<std::pair<std::size_t, std::int64_t>> keys_;
  std::vector<std::pair<std::size_t, double>> splits_;
  std::vector<std::size_t> leaf_, pos_, starts_, order_, pick_;
  std::vector<double> res_grouped_, col_;
  std::vector<Scored> scored_;
  std::vector<std::vector<std::size_t>> done_, wanted_;
};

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
  std::optional<PrefixTrees> prefixes;
  if (min_prefix < n && PrefixTrees::suits(permuted_x, n, p)) prefixes.emplace(permuted_x, n, p, depth, ranked);
  std::uint64_t width = 0;
  for (std::uint64_t round = 0; round < settings.n_estimators; ++round) {
    base::check_cancel();
    for (std::size_t i = 0; i < n; ++i) r[i] = ys[i] - f[i];
    ObliviousTree full = fit_oblivious_tree(xs, r, n, settings.l2_reg, {p, depth});
    for (std::size_t q = 0; q < n; ++q) permuted_r[q] = r[perm[q]];
    const bool carried = prefixes && prefixes->start(permuted_r, min_prefix);
    for (std::size_t q = 0; q < n; ++q) {
      const double* row = xs.data() + perm[q] * p;
      if (q >= min_prefix && carried) {
        base::check_cancel();
        f[perm[q]] += prefixes->value(q, settings.l2_reg) * lr;
      } else if (q >= min_prefix) {
        base::check_cancel();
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

CatBoostModel::CatBoostModel(std::uint64_t n_estimators, double learning_rate, std::uint64_t max_depth, double l2_reg)
    : settings{n_estimators, learning_rate, max_depth, l2_reg} {
  internal::require_rounds("n_estimators", n_estimators);
  internal::require_rate(learning_rate);
  if (max_depth == 0) throw MlError::invalid_parameter("max_depth", "must be at least 1");
  if (l2_reg < 0.0) throw MlError::invalid_parameter("l2_reg", "must be non-negative");
}

}  // namespace ondrel_ml::ensemble::catboost
