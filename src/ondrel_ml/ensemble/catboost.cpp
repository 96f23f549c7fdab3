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
std::size_t compact_leaves(const std::vector<std::size_t>& leaf, std::vector<std::size_t>& pos,
                           std::vector<std::size_t>& rank) {
  std::size_t top = 0;
  for (std::size_t v : leaf) top = std::max(top, v);
  if (top < 4 * leaf.size() + 64) {  // a table of the leaves below the largest
    rank.assign(top + 1, 0);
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

// Each slot's child sums and counts over kLanes thresholds t. The rows come
// grouped by leaf (rows [starts[s], starts[s + 1]) of leaf s, in row order);
// child c of a row of leaf s is 2 * s + (value > t). Grouping keeps each
// child's rows in row order and its sums in registers. Scoring (kStore
// false): out[k] = the sum over the non-empty children c (ascending) of
// sum[c]^2 / count[c]. Storing: out[(s * kLanes + k) * 4 ...] = s0, c0, s1, c1
// of slot s.
template <std::size_t K, bool kStore>
[[gnu::always_inline]] inline void block_impl(const double* col, const double* res, const std::size_t* starts,
                                              std::size_t slots, const double* t, double* out) {
  if constexpr (!kStore)
    for (std::size_t k = 0; k < K; ++k) out[k] = 0.0;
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
      if constexpr (kStore) {
        double* d = out + (slot * K + k) * 4;
        d[0] = s0[k], d[1] = c0[k], d[2] = s1[k], d[3] = c1[k];
      } else {
        if (c0[k] > 0.0) out[k] += s0[k] * s0[k] / c0[k];
        if (c1[k] > 0.0) out[k] += s1[k] * s1[k] / c1[k];
      }
    }
  }
}

using ScoreBlockFn = void (*)(const double*, const double*, const std::size_t*, std::size_t, const double*,
                              double*);
#define ONDREL_ML_SCORE_BLOCK(NAME, TARGET, LANES, STORE)                                                    \
  TARGET void NAME(const double* col, const double* res, const std::size_t* starts, std::size_t slots,       \
                   const double* t, double* out) {                                                            \
    block_impl<LANES, STORE>(col, res, starts, slots, t, out);                                                \
  }
#define ONDREL_ML_BLOCKS(ISA, TARGET)                                  \
  ONDREL_ML_SCORE_BLOCK(score_block_##ISA, TARGET, kLanes, false)      \
  ONDREL_ML_SCORE_BLOCK(sums_block_4_##ISA, TARGET, 4, true)           \
  ONDREL_ML_SCORE_BLOCK(sums_block_8_##ISA, TARGET, 8, true)           \
  ONDREL_ML_SCORE_BLOCK(sums_block_16_##ISA, TARGET, kLanes, true)
ONDREL_ML_BLOCKS(baseline, )
ONDREL_ML_BLOCKS(avx2, __attribute__((target("avx2"))))
ONDREL_ML_BLOCKS(avx512, __attribute__((target("avx512f"))))
#undef ONDREL_ML_BLOCKS
#undef ONDREL_ML_SCORE_BLOCK

// The scoring kernel, and the storing ones of 4, 8 and kLanes lanes, for this machine.
struct BlockKernels {
  ScoreBlockFn score, sums4, sums8, sums16;
};

const BlockKernels& block_kernels() {
  static const BlockKernels k = [] {
    if (base::cpu::has_avx512f())
      return BlockKernels{&score_block_avx512, &sums_block_4_avx512, &sums_block_8_avx512, &sums_block_16_avx512};
    if (base::cpu::has_avx2())
      return BlockKernels{&score_block_avx2, &sums_block_4_avx2, &sums_block_8_avx2, &sums_block_16_avx2};
    return BlockKernels{&score_block_baseline, &sums_block_4_baseline, &sums_block_8_baseline,
                        &sums_block_16_baseline};
  }();
  return k;
}

ScoreBlockFn best_score_block() { return block_kernels().score; }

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
      base::check_cancel();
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
  // Brackets every finite threshold's score (see the class comment); returns
  // the greatest lower end.
  double bracket(const std::vector<std::size_t>& order, const std::vector<std::size_t>& starts,
                 const std::vector<std::size_t>& pos, const std::vector<double>& res) {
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
    return greatest;
  }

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
    base::check_cancel();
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
// `scratch` is working space.
void group_by_leaf(const std::vector<std::size_t>& leaf, std::span<const double> residuals,
                   std::vector<std::size_t>& pos, std::vector<std::size_t>& starts, std::vector<std::size_t>& order,
                   std::vector<double>& res, std::vector<std::size_t>& scratch) {
  const std::size_t n_rows = leaf.size();
  const std::size_t slots = compact_leaves(leaf, pos, scratch);
  starts.assign(slots + 1, 0);
  for (std::size_t r = 0; r < n_rows; ++r) ++starts[pos[r] + 1];
  for (std::size_t s = 0; s < slots; ++s) starts[s + 1] += starts[s];
  order.resize(n_rows);
  scratch.assign(starts.begin(), starts.end() - 1);  // each slot's next place
  for (std::size_t r = 0; r < n_rows; ++r) order[scratch[pos[r]]++] = r;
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
  std::vector<std::size_t> order(n_rows), starts, scratch;
  ObliviousSearch search(x, residuals, n_rows, p, ranked);
  for (std::size_t level = 0; level < depth; ++level) {
    base::check_cancel();
    group_by_leaf(leaf, residuals, pos, starts, order, res, scratch);
    const auto [best_f, best_t] = search.best(order, starts, pos, col, res, score_block);
    tree.splits.emplace_back(best_f, best_t);
    for (std::size_t r = 0; r < n_rows; ++r)
      leaf[r] = leaf[r] * 2 + (p > 0 && x[r * p + best_f] > best_t ? 1 : 0);
  }
  const std::size_t n_leaves = compact_leaves(leaf, pos, scratch);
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
// earlier prefix keeps the brackets computed there: each threshold's upper
// end grows by the sum of r^2 of the rows joined since. Only the thresholds
// whose upper end reaches an exactly scored one are scored exactly, with the
// sums fit_tree forms (each child's rows in row order), so the first best is
// the same threshold. Those sums are carried from prefix to prefix: a joining
// row is the last of its child, so adding it to the sums gives the sums a
// pass would. A column is bracketed again when thresholds without carried
// sums come near the best; a level, when its upper splits part the rows
// differently. Thresholds are named by value ranks of the whole column: a
// split's key, the rank of the largest value at or below its threshold, fixes
// which rows of every prefix go to child 0.
class PrefixTrees {
 public:
  // x: the permuted rows (n x p, p >= 1), every value finite; ranked: each
  // column's rows in ascending order of value.
  PrefixTrees(std::span<const double> x, std::size_t n, std::size_t p, std::size_t depth,
              const std::vector<std::vector<std::size_t>>& ranked)
      : x_(x), n_(n), p_(p), depth_(depth), ranked_(ranked), values_(p), rank_(p), present_(p), place_(p),
        prefix_ranked_(p), threshold_keys_(p), levels_(depth, std::vector<Level>(kKept)) {
    for (std::size_t f = 0; f < p; ++f) {
      base::check_cancel();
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
    sweeps_.assign(p_, Sweep{});
    if (inv_.size() != n_ + 1) {
      inv_.assign(n_ + 1, 0.0);
      for (std::size_t c = 1; c <= n_; ++c) inv_[c] = 1.0 / static_cast<double>(c);
    }
    q_ = first;
    for (std::size_t f = 0; f < p_; ++f) {
      present_[f].clear();
      for (std::size_t r = 0; r < first; ++r) present_[f].push_back(rank_[f][r]);
      std::sort(present_[f].begin(), present_[f].end());
      present_[f].erase(std::unique(present_[f].begin(), present_[f].end()), present_[f].end());
      prefix_ranked_[f].clear();
      for (std::size_t r : ranked_[f])
        if (r < first) prefix_ranked_[f].push_back(r);
      auto& keys = threshold_keys_[f];
      keys.resize(present_[f].size() < 2 ? 0 : present_[f].size() - 1);
      for (std::size_t j = 0; j < keys.size(); ++j) keys[j] = static_cast<std::uint32_t>(key_of(f, j, threshold(f, j)));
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
        if (it == pr.end() || *it != k) {
          // a new value: the thresholds beside it are new, the others keep their keys
          const std::size_t at = static_cast<std::size_t>(it - pr.begin());
          pr.insert(it, k);
          auto& keys = threshold_keys_[f];
          if (pr.size() >= 2) {
            keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(std::min(at, keys.size())), 0);
            for (std::size_t j = at > 0 ? at - 1 : 0; j <= at && j + 1 < pr.size(); ++j)
              keys[j] = static_cast<std::uint32_t>(key_of(f, j, threshold(f, j)));
          }
        }
        // the row joins the prefix's ranking where the whole ranking has it
        auto& ranked = prefix_ranked_[f];
        const auto& place = place_[f];
        const std::uint32_t at = place[q_];
        ranked.insert(std::lower_bound(ranked.begin(), ranked.end(), at,
                                       [&](std::size_t r, std::uint32_t v) { return place[r] < v; }),
                      q_);
      }
    leaf_.assign(q, 0);
    keys_.clear();
    splits_.clear();
    for (std::size_t level = 0; level < depth_; ++level) {
      grouped_ = bracket_ready_ = false;
      const auto [f, j] = best(level, q);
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
      // a value is above t when its rank is above the key
      const std::uint32_t* rank = rank_[f].data();
      const std::int64_t above = key;
      for (std::size_t r = 0; r < q; ++r) leaf_[r] = leaf_[r] * 2 + (static_cast<std::int64_t>(rank[r]) > above ? 1 : 0);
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
  // A column is bracketed again once a near threshold has no carried sums,
  // or this many have them: bracketing costs less than scoring by passes.
  static constexpr std::size_t kCarriedNear = 16;
  // States kept per level: upper splits often alternate between a few.
  static constexpr std::size_t kKept = 4;
  // Levels of at most this many leaves carry sums, at most kCarriedCells
  // doubles of them per state.
  static constexpr std::size_t kCarriedLeaves = 256;
  static constexpr std::size_t kCarriedCells = std::size_t{1} << 17;
  static constexpr std::size_t kBucketBlock = 32;
  // Carried scores summed together, to overlap their chains of additions.
  static constexpr std::size_t kGroup = 8;

  // A threshold scored from sums carried from prefix to prefix: per leaf of
  // the level, each child's sum and count over the prefix's rows in row
  // order, and its term sum^2 / count. A joining row is the last row of its
  // child, so adding it gives the sums a pass over the rows gives.
  struct Carried {
    std::size_t f;
    std::uint32_t key;
    std::size_t upto;           // rows [0, upto) are in the sums
    std::vector<double> cells;  // per leaf s0, c0, s1, c1; then per leaf term0, term1
  };

  // A column's bracket: the ranks its prefix then had, and per bucket (the
  // count of those ranks at or below a key) the upper end of the scores then.
  struct Bracketed {
    std::vector<std::uint32_t> ranks;
    std::vector<double> high;
    std::vector<double> block_top;  // the largest upper end of each kBucketBlock buckets
    double top = 0.0;   // the largest upper end
    double cum0 = 0.0;  // sum of r^2 of the rows then
  };

  struct Level {
    bool valid = false;
    std::vector<std::pair<std::size_t, std::int64_t>> upper;  // the upper splits' (column, key)
    std::vector<Bracketed> columns;
    std::size_t win_f = 0;
    std::int64_t win_key = -1;
    bool won = false;
    std::uint64_t used = 0;  // when last used, for replacing the oldest
    std::vector<Carried> carried;
    std::vector<std::vector<std::int32_t>> carried_at;  // per column and key: its index in carried, or -1
    std::size_t carried_cells = 0;
  };

  struct Scored {
    std::size_t f, j;
    double score;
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

  // The prefix's rows grouped by leaf, made when a level first needs them.
  void group() {
    if (grouped_) return;
    group_by_leaf(leaf_, res_, pos_, starts_, order_, res_grouped_, scratch_);
    grouped_ = true;
  }

  // A column's rows of this prefix in value order that some threshold sends
  // to child 0, with each one's first such threshold and its residual; the
  // same at every level.
  struct Sweep {
    std::size_t q = 0;  // the prefix it is of, 0 when none
    std::vector<std::uint32_t> rows, first;
    std::vector<double> res;
  };

  const Sweep& sweep(std::size_t f) {
    Sweep& w = sweeps_[f];
    const std::size_t q = leaf_.size();
    if (w.q == q) return w;
    w.q = q;
    w.rows.clear(), w.first.clear(), w.res.clear();
    const auto& keys = threshold_keys_[f];
    const auto& rank = rank_[f];
    std::size_t j = 0;
    for (std::size_t r : prefix_ranked_[f]) {
      while (j < keys.size() && keys[j] < rank[r]) ++j;
      if (j == keys.size()) break;  // the rest stay in child 1
      w.rows.push_back(static_cast<std::uint32_t>(r));
      w.first.push_back(static_cast<std::uint32_t>(j));
      w.res.push_back(res_[r]);
    }
    return w;
  }

  // Starts bracketing at this prefix: the rows grouped and each slot's sum.
  void begin_bracket() {
    if (bracket_ready_) return;
    group();
    const std::size_t slots = starts_.size() - 1;
    slot_sum_.assign(slots, 0.0);
    for (std::size_t sl = 0; sl < slots; ++sl)
      for (std::size_t i = starts_[sl]; i < starts_[sl + 1]; ++i) slot_sum_[sl] += res_grouped_[i];
    bracket_ready_ = true;
  }

  // Brackets every threshold's score of column f at this prefix into the
  // level's state, by the sweep and spread of ObliviousSearch::bracket (a
  // term's 1 / count comes from a table, one more rounding, far within the
  // spread); returns the greatest lower end.
  double bracket(Level& l, std::size_t f, std::size_t q) {
    begin_bracket();
    constexpr double u = 0x1p-53;
    const std::size_t slots = starts_.size() - 1;
    const auto& pr = present_[f];
    Bracketed& b = l.columns[f];
    b.ranks.assign(pr.begin(), pr.end());
    b.cum0 = cum_[q];
    const std::size_t d0 = pr.size();
    if (d0 < 2) {  // nothing bounds the thresholds of a column that had none
      b.high.assign(d0 + 1, std::numeric_limits<double>::infinity());
      b.block_top.assign(1, std::numeric_limits<double>::infinity());
      b.top = std::numeric_limits<double>::infinity();
      return -std::numeric_limits<double>::infinity();
    }
    const auto& keys = threshold_keys_[f];
    const std::size_t count = d0 - 1;
    const double* inv = inv_.data();
    // every slot's rows start in child 1 and move to child 0 in value order
    state_.resize(slots);
    double base = 0.0, magnitude[2] = {0.0, 0.0};
    for (std::size_t s = 0; s < slots; ++s) {
      Side& e = state_[s];
      const std::uint32_t c = static_cast<std::uint32_t>(starts_[s + 1] - starts_[s]);
      e = {0.0, slot_sum_[s], 0.0, 0, c};
      e.term = e.s1 * e.s1 * inv[c];
      base += e.term;
    }
    magnitude[0] = base;
    delta_.assign(count, 0.0);
    const Sweep& w = sweep(f);
    const std::size_t* pos = pos_.data();
    double* delta = delta_.data();
    for (std::size_t i = 0; i < w.rows.size(); ++i) {
      Side& e = state_[pos[w.rows[i]]];
      const double v = w.res[i];
      e.s0 += v, e.s1 -= v, ++e.c0, --e.c1;
      const double now = e.s0 * e.s0 * inv[e.c0] + e.s1 * e.s1 * inv[e.c1];
      delta[w.first[i]] += now - e.term;
      magnitude[i & 1] += std::fabs(now - e.term);
      e.term = now;
    }
    const double nf = static_cast<double>(q + q + count + 16);
    const double spread = 16.0 * nf * u * (cum_[q] + magnitude[0] + magnitude[1]) + nf * 1e-300;
    // a threshold's bucket: the ranks then at or below its key
    constexpr double unset = -std::numeric_limits<double>::infinity();
    b.high.assign(d0 + 1, unset);
    b.high[0] = b.high[d0] = base + spread;  // every row on one side
    double score = base, greatest = unset;
    for (std::size_t k = 0; k < count; ++k) {
      score += delta_[k];
      greatest = std::max(greatest, score);
      double& h = b.high[keys[k] == pr[k] ? k + 1 : k + 2];
      h = std::max(h, score + spread);
    }
    greatest -= spread;  // (subtracting keeps the order)
    for (double& h : b.high)
      if (h == unset) h = std::numeric_limits<double>::infinity();  // a count no threshold then had
    b.block_top.resize((d0 + kBucketBlock) / kBucketBlock);
    for (std::size_t blk = 0; blk < b.block_top.size(); ++blk) {
      const double* h = b.high.data() + blk * kBucketBlock;
      const std::size_t len = std::min(kBucketBlock, d0 + 1 - blk * kBucketBlock);
      double m[4] = {unset, unset, unset, unset};
      for (std::size_t i = 0; i < len; ++i) m[i & 3] = std::max(m[i & 3], h[i]);
      b.block_top[blk] = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
    }
    b.top = *std::max_element(b.block_top.begin(), b.block_top.end());
    return greatest;
  }

  // The carried sums of key k of column f in the current state, or null.
  Carried* carried(std::size_t f, std::uint32_t k) {
    Level& l = *cur_;
    if (l.carried_at.empty()) return nullptr;
    const std::int32_t i = l.carried_at[f][k];
    return i < 0 ? nullptr : &l.carried[static_cast<std::size_t>(i)];
  }

  // Adds the rows joined since to carried sums, each to its child's.
  void extend(Carried& c, std::size_t q) {
    const auto& rank = rank_[c.f];
    for (std::size_t r = c.upto; r < q; ++r) {
      const std::size_t side = rank[r] > c.key ? 1 : 0;
      double* d = c.cells.data() + 4 * leaf_[r] + 2 * side;
      d[0] += res_[r], d[1] += 1.0;
      c.cells[4 * leaves_ + 2 * leaf_[r] + side] = d[0] * d[0] / d[1];
    }
    c.upto = q;
  }

  // Scores thresholds `js` (ascending) of column f exactly; appends them to
  // scored_. Thresholds start carrying sums (made by one pass) while the
  // state has room for them; the others are scored by passes.
  void score(std::size_t f, const std::vector<std::size_t>& js) {
    if (js.empty()) return;
    const std::size_t q = leaf_.size();
    Level& l = *cur_;
    const std::size_t cells = 6 * leaves_;
    fresh_.clear();
    plain_.clear();
    for (std::size_t j : js) {
      const std::uint32_t k = threshold_keys_[f][j];
      if (carried(f, k)) continue;
      if (leaves_ > kCarriedLeaves || l.carried_cells + cells > kCarriedCells) {
        plain_.push_back(j);
        continue;
      }
      if (l.carried_at.empty()) {
        l.carried_at.resize(p_);
        for (std::size_t g = 0; g < p_; ++g) l.carried_at[g].assign(values_[g].size(), -1);
      }
      l.carried_at[f][k] = static_cast<std::int32_t>(l.carried.size());
      l.carried.push_back({f, k, q, std::vector<double>(cells, 0.0)});
      l.carried_cells += cells;
      fresh_.push_back(j);
    }
    double t[kLanes], s[kLanes];
    if (!fresh_.empty() || !plain_.empty()) {
      group();
      col_.resize(q);
      for (std::size_t i = 0; i < q; ++i) col_[i] = x_[order_[i] * p_ + f];
    }
    const std::size_t slots = grouped_ ? starts_.size() - 1 : 0;
    if (!fresh_.empty()) {
      slot_leaf_.resize(slots);
      for (std::size_t sl = 0; sl < slots; ++sl) slot_leaf_[sl] = leaf_[order_[starts_[sl]]];
      sums_.resize(slots * kLanes * 4);
      const BlockKernels& kernels = block_kernels();
      for (std::size_t k0 = 0; k0 < fresh_.size(); k0 += kLanes) {
        const std::size_t lanes = std::min(kLanes, fresh_.size() - k0);
        // the narrowest kernel that takes them
        const std::size_t width = lanes <= 4 ? 4 : lanes <= 8 ? 8 : kLanes;
        for (std::size_t k = 0; k < width; ++k) t[k] = threshold(f, fresh_[k0 + std::min(k, lanes - 1)]);
        (width == 4 ? kernels.sums4 : width == 8 ? kernels.sums8 : kernels.sums16)(
            col_.data(), res_grouped_.data(), starts_.data(), slots, t, sums_.data());
        for (std::size_t k = 0; k < lanes; ++k) {
          Carried& c = *carried(f, threshold_keys_[f][fresh_[k0 + k]]);
          for (std::size_t sl = 0; sl < slots; ++sl) {
            const double* from = sums_.data() + (sl * width + k) * 4;
            double* d = c.cells.data() + 4 * slot_leaf_[sl];
            double* term = c.cells.data() + 4 * leaves_ + 2 * slot_leaf_[sl];
            d[0] = from[0], d[1] = from[1], d[2] = from[2], d[3] = from[3];
            term[0] = d[1] > 0.0 ? d[0] * d[0] / d[1] : 0.0;
            term[1] = d[3] > 0.0 ? d[2] * d[2] / d[3] : 0.0;
          }
        }
      }
    }
    hits_.clear();
    for (std::size_t j : js)
      if (Carried* c = carried(f, threshold_keys_[f][j])) {
        extend(*c, q);
        hits_.emplace_back(j, c->cells.data() + 4 * leaves_);
      }
    // each score adds its terms in child order, as a pass does; an empty
    // child's term is 0, which leaves a sum of non-negative terms as it is
    for (std::size_t h0 = 0; h0 < hits_.size(); h0 += kGroup) {
      const std::size_t m = std::min(kGroup, hits_.size() - h0);
      const double* terms[kGroup];
      double v[kGroup] = {};
      for (std::size_t k = 0; k < kGroup; ++k) terms[k] = hits_[h0 + std::min(k, m - 1)].second;
      for (std::size_t i = 0; i < 2 * leaves_; ++i)
        for (std::size_t k = 0; k < kGroup; ++k) v[k] += terms[k][i];
      for (std::size_t k = 0; k < m; ++k) {
        scored_.push_back({f, hits_[h0 + k].first, v[k]});
        done_[f].push_back(hits_[h0 + k].first);
      }
    }
    const ScoreBlockFn score_block = best_score_block();
    for (std::size_t k0 = 0; k0 < plain_.size(); k0 += kLanes) {
      const std::size_t lanes = std::min(kLanes, plain_.size() - k0);
      for (std::size_t k = 0; k < kLanes; ++k) t[k] = threshold(f, plain_[k0 + std::min(k, lanes - 1)]);
      score_block(col_.data(), res_grouped_.data(), starts_.data(), slots, t, s);
      for (std::size_t k = 0; k < lanes; ++k) {
        scored_.push_back({f, plain_[k0 + k], s[k]});
        done_[f].push_back(plain_[k0 + k]);
      }
    }
    std::sort(done_[f].begin(), done_[f].end());
  }

  // The level's first best (column, threshold index); kNone when no column
  // has a threshold.
  std::pair<std::size_t, std::size_t> best(std::size_t level, std::size_t q) {
    // the level's state for these upper splits, kept or made
    auto& kept = levels_[level];
    Level* found = nullptr;
    for (Level& c : kept)
      if (c.valid && c.upper == keys_) found = &c;
    scored_.clear();
    done_.resize(p_);
    for (auto& d : done_) d.clear();
    leaves_ = std::size_t{1} << level;
    double floor = -std::numeric_limits<double>::infinity();  // some threshold's exact score, or below
    bool fresh = false;
    if (!found) {
      found = &kept[0];
      for (Level& c : kept)
        if (!c.valid || c.used < found->used) found = &c;
      for (const Carried& c : found->carried) found->carried_at[c.f][c.key] = -1;
      found->carried.clear();
      found->carried_cells = 0;
      found->valid = true;
      found->upper.assign(keys_.begin(), keys_.end());
      found->columns.resize(p_);
      for (std::size_t f = 0; f < p_; ++f) floor = std::max(floor, bracket(*found, f, q));
      fresh = true;
      found->won = false;
    }
    Level& l = *found;
    cur_ = &l;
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
      score(l.win_f, pick_);
      for (const Scored& e : scored_) floor = std::max(floor, e.score);
    }
    for (;;) {
      // every threshold whose upper end reaches the floor, not yet scored
      bool loose = false;
      wanted_.resize(p_);
      for (auto& w : wanted_) w.clear();
      loose_.assign(p_, 0);
      for (std::size_t f = 0; f < p_; ++f) {
        const auto& pr = present_[f];
        const Bracketed& b = l.columns[f];
        const double grown = cum_[q] - b.cum0 + 3.0 * slack_;
        if (pr.size() < 2 || b.top + grown < floor) continue;
        const auto& keys = threshold_keys_[f];
        auto& want = wanted_[f];
        const auto& done = done_[f];
        std::size_t passes = 0, carried_here = 0;
        // bucket c holds the thresholds whose keys have c of the ranks then
        // at or below them; blocks of buckets below the floor are skipped
        const std::size_t d0 = b.ranks.size();
        for (std::size_t blk = 0; blk < b.block_top.size(); ++blk) {
          if (b.block_top[blk] + grown < floor) continue;
          const std::size_t c_begin = blk * kBucketBlock, c_end = std::min(c_begin + kBucketBlock, d0 + 1);
          std::size_t j = c_begin == 0 ? 0
                                       : static_cast<std::size_t>(
                                             std::lower_bound(keys.begin(), keys.end(), b.ranks[c_begin - 1]) - keys.begin());
          for (std::size_t c = c_begin; c < c_end; ++c) {
            std::size_t e = j;
            if (c == d0) e = keys.size();
            else
              while (e < keys.size() && keys[e] < b.ranks[c]) ++e;
            if (b.high[c] + grown >= floor)
              for (; j < e; ++j) {
                if (std::binary_search(done.begin(), done.end(), j)) continue;
                want.push_back(j);
                ++(carried(f, keys[j]) ? carried_here : passes);
              }
            j = e;
          }
        }
        loose_[f] = passes > 0 || carried_here >= kCarriedNear;
        loose = loose || loose_[f];
      }
      if (loose && !fresh) {
        for (std::size_t f = 0; f < p_; ++f)
          if (loose_[f]) floor = std::max(floor, bracket(l, f, q));
        fresh = true;
        continue;
      }
      for (std::size_t f = 0; f < p_; ++f) score(f, wanted_[f]);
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

  struct Side {
    double s0, s1, term;     // a slot's child sums, and its terms
    std::uint32_t c0, c1;    // its child counts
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
  std::vector<std::pair<std::size_t, std::int64_t>> keys_;
  std::vector<std::pair<std::size_t, double>> splits_;
  std::vector<std::size_t> leaf_, pos_, starts_, order_, pick_, scratch_;
  bool grouped_ = false, bracket_ready_ = false;
  std::vector<double> inv_;  // 1 / c for the counts c of a prefix (0 for 0)
  std::vector<char> loose_;  // per column: bracket it again
  std::vector<Sweep> sweeps_;  // per column
  std::vector<double> res_grouped_, col_;
  std::vector<Scored> scored_;
  Level* cur_ = nullptr;    // the state of the level being searched
  std::size_t leaves_ = 1;  // its leaves
  std::vector<std::size_t> fresh_, plain_, slot_leaf_;
  std::vector<double> sums_, slot_sum_, delta_;
  std::vector<Side> state_;
  std::vector<std::pair<std::size_t, const double*>> hits_;  // thresholds with carried sums, and their terms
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
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < m; ++i) {
    cancel.add(trees_->size() + 1);
    out[i] = raw_score(*trees_, init_score_, settings.learning_rate, x.raw() + i * p);
  }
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
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < m; ++i) {
    cancel.add(trees_->size() + 1);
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
  if (!(l2_reg >= 0.0)) throw MlError::invalid_parameter("l2_reg", "must be non-negative");
}

}  // namespace ondrel_ml::ensemble::catboost
