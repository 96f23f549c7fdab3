#include "ondrel_ml/tree/decision_tree.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::tree::decision_tree {

namespace {

using internal::find_class;
using internal::npos;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Thresholds scored together in one pass over a node's rows.
constexpr std::size_t kLanes = 16;

struct Best {
  double gain = kNegInf;
  std::uint64_t feature = 0;
  double threshold = 0.0;
};

// What a node becomes: a leaf of `value`, or a split on `best`.
struct Decision {
  bool leaf;
  double value;
  Best best;
};

// A node's rows with a value in each column, ascending by it: column f's
// are sorted[starts[f]] .. sorted[starts[f + 1] - 1]. The root's come from one
// sort per column; a child's from its parent's by a stable partition.
struct Sorted {
  std::vector<std::size_t> sorted, starts;
  std::span<const std::size_t> column(std::size_t f) const {
    return std::span<const std::size_t>(sorted).subspan(starts[f], starts[f + 1] - starts[f]);
  }
};

// One node waiting to be grown: its rows in node order, the same rows sorted
// per column, its depth, and the split whose right child it is (npos for the
// root and for left children, which always directly follow their parent).
struct Frame {
  std::vector<std::size_t> rows;
  Sorted by_value;
  std::uint64_t depth;
  std::size_t right_of;
};

bool stops(const Settings& s, std::size_t n, std::uint64_t depth) {
  return n < s.min_samples_split || n < 2 || (s.max_depth && depth >= *s.max_depth);
}

Sorted sort_columns(std::span<const double> x, std::size_t n, std::size_t p) {
  Sorted out;
  out.starts.assign(p + 1, 0);
  for (std::size_t f = 0; f < p; ++f) {
    base::check_cancel();
    const std::size_t from = out.sorted.size();
    for (std::size_t r = 0; r < n; ++r)
      if (!std::isnan(x[r * p + f])) out.sorted.push_back(r);
    std::sort(out.sorted.begin() + static_cast<std::ptrdiff_t>(from), out.sorted.end(),
              [&](std::size_t a, std::size_t b) { return x[a * p + f] < x[b * p + f]; });
    out.starts[f + 1] = out.sorted.size();
  }
  return out;
}

// Depth-first growth, left before right, with an explicit stack; `decide`
// chooses each node's form from its rows, their per-column order and depth.
template <class Decide>
Tree grow(std::size_t n, std::span<const double> x, std::size_t p, Decide&& decide) {
  Tree t;
  std::vector<Frame> stack;
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  stack.push_back({std::move(all), sort_columns(x, n, p), 0, npos});
  std::vector<char> goes_left(n);
  // A node costs a pass over its rows per column; small nodes are many.
  base::CancelCounter cancel;
  while (!stack.empty()) {
    cancel.add(1);
    Frame f = std::move(stack.back());
    stack.pop_back();
    const std::size_t at = t.nodes.size();
    if (f.right_of != npos) t.nodes[f.right_of].right = at;
    const Decision d = decide(std::span<const std::size_t>(f.rows), f.by_value, f.depth);
    if (d.leaf) {
      t.nodes.push_back({d.value, 0, 0});
      continue;
    }
    t.nodes.push_back({d.best.threshold, d.best.feature, 0});
    std::vector<std::size_t> left, right;
    for (std::size_t r : f.rows) {
      goes_left[r] = x[r * p + d.best.feature] <= d.best.threshold;
      (goes_left[r] ? left : right).push_back(r);
    }
    f.rows = {};
    Sorted sl, sr;
    sl.starts.assign(p + 1, 0);
    sr.starts.assign(p + 1, 0);
    sl.sorted.reserve(f.by_value.sorted.size());
    sr.sorted.reserve(f.by_value.sorted.size());
    for (std::size_t c = 0; c < p; ++c) {
      cancel.add(f.by_value.column(c).size());
      for (std::size_t r : f.by_value.column(c)) (goes_left[r] ? sl : sr).sorted.push_back(r);
      sl.starts[c + 1] = sl.sorted.size();
      sr.starts[c + 1] = sr.sorted.size();
    }
    f.by_value = {};
    stack.push_back({std::move(right), std::move(sr), f.depth + 1, at});
    stack.push_back({std::move(left), std::move(sl), f.depth + 1, npos});
  }
  t.seal();
  return t;
}

double mean_of(std::span<const double> ys) {
  double s = 0.0;
  for (double v : ys) s += v;
  return ys.empty() ? 0.0 : s / static_cast<double>(ys.size());
}

double variance_of(std::span<const double> ys) {
  const double m = mean_of(ys);
  double s = 0.0;
  for (double v : ys) s += (v - m) * (v - m);
  return s / static_cast<double>(ys.size());
}

// Scores up to kLanes thresholds of one column for the regressor. Each lane
// sums its own sides in node order, exactly as one pass per threshold would:
// a row on the other side adds the bits of y masked to +0.0, which leaves a
// sum that started at +0.0 unchanged. The lanes are four vectors of four
// doubles, enough independent sums to hide the latency of each addition;
// padding lanes hold NaN thresholds, which send every row right.
typedef double Quad __attribute__((vector_size(4 * sizeof(double))));
typedef long long QuadMask __attribute__((vector_size(4 * sizeof(double))));
constexpr std::size_t kQuads = kLanes / 4;

// Macros rather than functions: a 256-bit argument would cross a call
// boundary in the base-width variant, which has no such registers.
#define ONDREL_ML_KEEP_IF(m, v) reinterpret_cast<Quad>((m) & reinterpret_cast<QuadMask>(v))
#define ONDREL_ML_DROP_IF(m, v) reinterpret_cast<Quad>(~(m) & reinterpret_cast<QuadMask>(v))

// Left and right sums of y per lane, then the sums of squared deviations
// from each side's mean; n_left holds each lane's left count.
#define ONDREL_ML_REGRESSION_LANES(NAME, ATTR)                                                           \
  ATTR void NAME(const double* xs, const double* ys, std::size_t n, const double* thr,                 \
                 const double* n_left, double* out_q_l, double* out_q_r) noexcept {                    \
    const Quad zero = {};                                                                              \
    Quad t[kQuads], s_l[kQuads], s_r[kQuads];                                                          \
    for (std::size_t q = 0; q < kQuads; ++q) {                                                         \
      __builtin_memcpy(&t[q], thr + 4 * q, sizeof(Quad));                                              \
      s_l[q] = zero;                                                                                   \
      s_r[q] = zero;                                                                                   \
    }                                                                                                  \
    for (std::size_t i = 0; i < n; ++i) {                                                              \
      const Quad v = {xs[i], xs[i], xs[i], xs[i]}, yv = {ys[i], ys[i], ys[i], ys[i]};                                                  \
      _Pragma("GCC unroll 4") for (std::size_t q = 0; q < kQuads; ++q) {                               \
        const QuadMask l = t[q] >= v;                                                                  \
        s_l[q] += ONDREL_ML_KEEP_IF(l, yv);                                                                      \
        s_r[q] += ONDREL_ML_DROP_IF(l, yv);                                                                      \
      }                                                                                                \
    }                                                                                                  \
    Quad m_l[kQuads], m_r[kQuads], q_l[kQuads], q_r[kQuads];                                           \
    const Quad nq = zero + static_cast<double>(n);                                                     \
    for (std::size_t q = 0; q < kQuads; ++q) {                                                         \
      Quad c;                                                                                          \
      __builtin_memcpy(&c, n_left + 4 * q, sizeof(Quad));                                              \
      m_l[q] = s_l[q] / c;                                                                             \
      m_r[q] = s_r[q] / (nq - c);                                                                      \
      q_l[q] = zero;                                                                                   \
      q_r[q] = zero;                                                                                   \
    }                                                                                                  \
    for (std::size_t i = 0; i < n; ++i) {                                                              \
      const Quad v = {xs[i], xs[i], xs[i], xs[i]}, yv = {ys[i], ys[i], ys[i], ys[i]};                                                  \
      _Pragma("GCC unroll 4") for (std::size_t q = 0; q < kQuads; ++q) {                               \
        const QuadMask l = t[q] >= v;                                                                  \
        const Quad dl = yv - m_l[q], dr = yv - m_r[q];                                                 \
        q_l[q] += ONDREL_ML_KEEP_IF(l, dl * dl);                                                                 \
        q_r[q] += ONDREL_ML_DROP_IF(l, dr * dr);                                                                 \
      }                                                                                                \
    }                                                                                                  \
    for (std::size_t q = 0; q < kQuads; ++q) {                                                         \
      __builtin_memcpy(out_q_l + 4 * q, &q_l[q], sizeof(Quad));                                        \
      __builtin_memcpy(out_q_r + 4 * q, &q_r[q], sizeof(Quad));                                        \
    }                                                                                                  \
  }

ONDREL_ML_REGRESSION_LANES(regression_lanes_base, )
ONDREL_ML_REGRESSION_LANES(regression_lanes_avx2, __attribute__((target("avx2"))))
#undef ONDREL_ML_REGRESSION_LANES
#undef ONDREL_ML_KEEP_IF
#undef ONDREL_ML_DROP_IF

using RegressionLanes = void (*)(const double*, const double*, std::size_t, const double*, const double*, double*,
                                 double*) noexcept;

RegressionLanes regression_lanes() {
  static const RegressionLanes chosen = base::cpu::has_avx2() ? &regression_lanes_avx2 : &regression_lanes_base;
  return chosen;
}

// Scores up to kLanes thresholds of one column exactly; `c_l` holds each
// threshold's left count (its non-NaN values at most the threshold).
void score_regression_block(std::span<const double> xs, std::span<const double> ys, const double* thr,
                            const double* counts, std::size_t lanes, double var, std::uint64_t feature,
                            Best& best) {
  alignas(32) std::array<double, kLanes> t, c_l{}, q_l{}, q_r{};
  for (std::size_t k = 0; k < kLanes; ++k) {
    t[k] = k < lanes ? thr[k] : std::numeric_limits<double>::quiet_NaN();
    if (k < lanes) c_l[k] = counts[k];
  }
  const std::size_t n = xs.size();
  regression_lanes()(xs.data(), ys.data(), n, t.data(), c_l.data(), q_l.data(), q_r.data());
  const double nf = static_cast<double>(n);
  for (std::size_t k = 0; k < lanes; ++k) {
    const double nl = c_l[k], nr = nf - c_l[k];
    if (nl == 0.0 || nr == 0.0) continue;
    const double gain = var - (nl / nf * (q_l[k] / nl) + nr / nf * (q_r[k] / nr));
    if (gain > best.gain) best = {gain, feature, t[k]};
  }
}

// The regressor's split search. A split's gain is var - W with
//   W = n_l / n * (q_l / n_l) + n_r / n * (q_r / n_r),
// q_l and q_r summed in node order from each side's rounded mean; near-equal
// gains decide between splits, so those are the sums that must be taken. But
// only the thresholds whose W can reach the smallest W need them: every
// threshold's W is first bracketed from sums over the rows sorted by value
// (one sort and one sweep per column), and only thresholds whose bracket
// reaches the least upper end get the exact node-order sums, in the order a
// full search would score them. A threshold left out scores a gain strictly
// below another's, so it could neither win nor tie: the split is the one the
// full search picks, bit for bit.
//
// The brackets: with u = 2^-53 and n rows, the node-order W lies within a
// relative (n + 8)u of the real (SSE_l + SSE_r) / n (every term is a
// non-negative square), plus n_l (m_l - mean_l)^2 <= 2((n + 1)u)^2 sum y^2 for
// a rounded mean; the sorted sums, taken from deviations z from the node's
// mean, give each SSE within a few (n + 4)u sum z^2. The constants below are
// these doubled and more; y beyond 1e100, non-finite y or a NaN threshold
// (the midpoint of -inf and inf) skip the brackets and are scored exactly.
class RegressionSearch {
 public:
  Best run(std::span<const double> x, std::span<const double> y, std::size_t p, std::span<const std::size_t> rows,
           const Sorted& by_value, std::span<const double> ys, double var) {
    const std::size_t n = rows.size();
    const double nf = static_cast<double>(n);
    const double c = mean_of(ys);
    double z2 = 0.0, y2 = 0.0;
    bool bracketed = n < (std::size_t{1} << 40);
    for (double v : ys) {
      if (!(std::fabs(v) <= 1e100)) bracketed = false;
      y2 += v * v;
      z2 += (v - c) * (v - c);
    }
    constexpr double u = 0x1p-53;
    const double g = 2.0 * (nf + 16.0) * u;
    const double floor = (nf + 16.0) * 1e-300;  // what underflow can lose
    const double spread = (32.0 * (nf + 16.0) * u * z2 + 2.0 * g * g * y2 + 2.0 * floor) / nf;
    double least = std::numeric_limits<double>::infinity();  // the least upper end so far
    // A threshold is scored exactly while its lower end reaches the least
    // upper end (widened by what rounding var - W can merge); -inf marks one
    // that always is.
    const auto within = [&](double lo) {
      return lo == -std::numeric_limits<double>::infinity() || lo <= least + 16.0 * u * (std::fabs(var) + least);
    };
    kept_.clear();
    for (std::size_t f = 0; f < p; ++f) {
      cancel_.add(n);
      pairs_.clear();
      double nan_s = 0.0, nan_q = 0.0;
      const std::span<const std::size_t> column = by_value.column(f);
      for (std::size_t r : column) pairs_.emplace_back(x[r * p + f], y[r] - c);
      if (column.size() < n)
        for (std::size_t i = 0; i < n; ++i)
          if (std::isnan(x[rows[i] * p + f])) {
            const double z = ys[i] - c;
            nan_s += z;
            nan_q += z * z;
          }
      const std::size_t m = pairs_.size();
      column_.clear();
      for (std::size_t k = 1; k < m; ++k)
        if (pairs_[k].first != pairs_[k - 1].first)
          column_.push_back({(pairs_[k - 1].first + pairs_[k].first) * 0.5, 0.0, 0.0, 0.0, 0.0});
      if (column_.empty()) continue;
      // left sums ascending, right sums descending (NaN rows always go right)
      std::size_t j = 0;
      double s = 0.0, q = 0.0;
      for (Slot& e : column_) {
        if (std::isnan(e.threshold)) {
          e.count = static_cast<double>(m);
          continue;
        }
        for (; j < m && pairs_[j].first <= e.threshold; ++j) s += pairs_[j].second, q += pairs_[j].second * pairs_[j].second;
        e.count = static_cast<double>(j);
        e.s = s;
        e.q = q;
      }
      double feature_least = std::numeric_limits<double>::infinity();
      s = nan_s, q = nan_q, j = m;
      for (std::size_t k = column_.size(); k-- > 0;) {
        Slot& e = column_[k];
        const double nl = e.count, nr = nf - e.count;
        if (!bracketed || std::isnan(e.threshold)) {
          e.lo = -std::numeric_limits<double>::infinity();
          continue;
        }
        for (; j > static_cast<std::size_t>(nl); --j) s += pairs_[j - 1].second, q += pairs_[j - 1].second * pairs_[j - 1].second;
        if (nl == 0.0 || nr == 0.0) {
          e.lo = std::numeric_limits<double>::infinity();  // never scored
          continue;
        }
        const double w = ((e.q - e.s * e.s / nl) + (q - s * s / nr)) / nf;
        e.lo = std::max(0.0, w - spread) * (1.0 - g);
        feature_least = std::min(feature_least, (w + spread) * (1.0 + g));
      }
      least = std::min(least, feature_least);
      for (const Slot& e : column_)
        if (within(e.lo)) kept_.push_back({f, e.threshold, e.count, e.lo});
    }
    Best best;
    thr_.clear();
    counts_.clear();
    for (std::size_t a = 0; a < kept_.size();) {
      const std::uint64_t f = kept_[a].feature;
      thr_.clear();
      counts_.clear();
      for (; a < kept_.size() && kept_[a].feature == f; ++a)
        if (within(kept_[a].lo)) {
          thr_.push_back(kept_[a].threshold);
          counts_.push_back(kept_[a].count);
        }
      if (thr_.empty()) continue;
      xs_.resize(n);
      for (std::size_t i = 0; i < n; ++i) xs_[i] = x[rows[i] * p + f];
      for (std::size_t k = 0; k < thr_.size(); k += kLanes) {
        cancel_.add(n);
        score_regression_block(xs_, ys, thr_.data() + k, counts_.data() + k, std::min(kLanes, thr_.size() - k), var,
                               f, best);
      }
    }
    return best;
  }

 private:
  struct Slot {
    double threshold, count, s, q, lo;
  };
  struct Kept {
    std::uint64_t feature;
    double threshold, count, lo;
  };
  std::vector<std::pair<double, double>> pairs_;
  std::vector<Slot> column_;
  std::vector<Kept> kept_;
  std::vector<double> thr_, counts_, xs_;
  base::CancelCounter cancel_;
};

double gini_of(const std::size_t* counts, std::size_t n_classes, double n) {
  double s = 0.0;
  for (std::size_t c = 0; c < n_classes; ++c) {
    const double q = static_cast<double>(counts[c]) / n;
    s += q * q;
  }
  return 1.0 - s;
}

// The class position of every label: the first class within 2^-52, else 0.
std::vector<std::size_t> class_positions(std::span<const double> y, std::span<const double> classes) {
  const std::span<const double> ordered = internal::ordered_classes(classes);
  std::vector<std::size_t> out(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    const std::size_t c = find_class(ordered, y[i]);
    out[i] = c == npos ? 0 : c;
  }
  return out;
}

std::size_t majority_of(const std::vector<std::size_t>& counts) {
  std::size_t best = 0, most = 0;
  for (std::size_t c = 0; c < counts.size(); ++c)
    if (counts[c] >= most) most = counts[c], best = c;
  return best;
}

}  // namespace

void Tree::seal() noexcept {
  std::uint64_t w = 0;
  for (const Node& n : nodes)
    if (!n.is_leaf()) w = std::max(w, n.feature == std::numeric_limits<std::uint64_t>::max() ? n.feature : n.feature + 1);
  width = w;
}

Tree grow_regressor(const Settings& s, std::span<const double> x, std::span<const double> y, std::size_t p) {
  std::vector<double> ys;
  RegressionSearch search;
  auto decide = [&](std::span<const std::size_t> rows, const Sorted& by_value, std::uint64_t depth) -> Decision {
    const std::size_t n = rows.size();
    ys.resize(n);
    for (std::size_t i = 0; i < n; ++i) ys[i] = y[rows[i]];
    if (stops(s, n, depth)) return {true, mean_of(ys), {}};
    const Best best = search.run(x, y, p, rows, by_value, ys, variance_of(ys));
    if (best.gain > 0.0) return {false, 0.0, best};
    return {true, mean_of(ys), {}};
  };
  return grow(y.size(), x, p, decide);
}

Tree grow_classifier(const Settings& s, std::span<const double> x, std::span<const double> y, std::size_t p,
                     std::span<const double> classes) {
  const std::size_t nc = classes.size();
  const std::vector<std::size_t> pos = class_positions(y, classes);
  std::vector<std::size_t> total(nc), left(nc), right(nc);
  std::vector<std::pair<double, std::size_t>> pairs;
  std::vector<double> thr;
  base::CancelCounter cancel;
  auto decide = [&](std::span<const std::size_t> rows, const Sorted& by_value, std::uint64_t depth) -> Decision {
    const std::size_t n = rows.size();
    std::fill(total.begin(), total.end(), 0);
    for (std::size_t r : rows) ++total[pos[r]];
    const double majority = classes[majority_of(total)];
    if (stops(s, n, depth)) return {true, majority, {}};
    const double y0 = y[rows[0]];
    if (std::all_of(rows.begin(), rows.end(), [&](std::size_t r) { return internal::same_label(y[r], y0); }))
      return {true, y0, {}};
    const double nf = static_cast<double>(n);
    const double gini = gini_of(total.data(), nc, nf);
    Best best;
    for (std::size_t f = 0; f < p; ++f) {
      // Counts do not depend on the order rows are added in, so one sweep of
      // the rows sorted by value scores every threshold exactly. The
      // thresholds are the midpoints between neighbouring distinct values.
      pairs.clear();
      cancel.add(by_value.column(f).size());
      for (std::size_t r : by_value.column(f)) pairs.emplace_back(x[r * p + f], pos[r]);
      thr.clear();
      for (std::size_t k = 1; k < pairs.size(); ++k)
        if (pairs[k].first != pairs[k - 1].first) thr.push_back((pairs[k - 1].first + pairs[k].first) * 0.5);
      if (thr.empty()) continue;
      std::fill(left.begin(), left.end(), 0);
      std::size_t taken = 0;
      for (double t : thr) {
        cancel.add(nc);
        while (taken < pairs.size() && pairs[taken].first <= t) ++left[pairs[taken++].second];
        const std::size_t nl = taken, nr = n - taken;
        if (nl == 0 || nr == 0) continue;
        for (std::size_t c = 0; c < nc; ++c) right[c] = total[c] - left[c];
        const double dl = static_cast<double>(nl), dr = static_cast<double>(nr);
        const double gain = gini - (dl / nf * gini_of(left.data(), nc, dl) + dr / nf * gini_of(right.data(), nc, dr));
        if (gain > best.gain) best = {gain, f, t};
      }
    }
    if (best.gain < 0.0 || std::isnan(best.gain)) return {true, majority, {}};
    return {false, 0.0, best};
  };
  return grow(y.size(), x, p, decide);
}

std::vector<std::size_t> count_classes(std::span<const double> y, std::span<const std::size_t> indices,
                                       std::span<const double> classes) {
  const std::span<const double> ordered = internal::ordered_classes(classes);
  std::vector<std::size_t> counts(classes.size());
  for (std::size_t i : indices) {
    const std::size_t c = find_class(ordered, y[i]);
    ++counts[c == npos ? 0 : c];
  }
  return counts;
}

double majority_class(std::span<const double> y, std::span<const std::size_t> indices, std::span<const double> classes) {
  return classes[majority_of(count_classes(y, indices, classes))];
}

Tensor<double> predict_tree(const std::optional<Tree>& tree, const Tensor<double>& x) {
  internal::require_fitted(tree.has_value());
  internal::require_samples(x);
  const std::size_t m = x.shape()[0], p = x.shape()[1];
  const std::uint64_t w = tree->width;
  if (p < w) throw MlError::dimension_mismatch(w, p);
  const double* in = x.raw();
  std::vector<double> out(m);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < m; ++i) {
    cancel.add(64);  // a route is a few dozen steps down the tree
    out[i] = tree->route(in + i * p);
  }
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {m}); });
}

void write_tree_node(persist::BinWriter& w, const Tree& t) {
  // The nodes are already in pre-order.
  for (const Node& n : t.nodes) {
    w.write_bool(n.is_leaf());
    if (!n.is_leaf()) w.write_usize(n.feature);
    w.write_f64(n.value);
  }
}

Tree read_tree_node(persist::BinReader& r) {
  Tree t;
  std::vector<std::size_t> waiting;  // splits whose right child is still to come
  for (;;) {
    const std::size_t at = t.nodes.size();
    if (r.read_bool()) {
      t.nodes.push_back({r.read_f64(), 0, 0});
      if (waiting.empty()) {
        t.seal();
        return t;
      }
      t.nodes[waiting.back()].right = at + 1;
      waiting.pop_back();
    } else {
      const std::uint64_t feature = r.read_usize();
      t.nodes.push_back({r.read_f64(), feature, 0});
      waiting.push_back(at);
    }
  }
}

namespace {


void write_head(persist::BinWriter& w, const Settings& s, const std::optional<Tree>& root) {
  w.write_option_usize(s.max_depth);
  w.write_usize(s.min_samples_split);
  w.write_bool(root.has_value());
  if (root) write_tree_node(w, *root);
}

std::optional<Tree> read_head(persist::BinReader& r, Settings& s) {
  s.max_depth = r.read_option_usize();
  s.min_samples_split = r.read_usize();
  if (!r.read_bool()) return std::nullopt;
  return read_tree_node(r);
}

}  // namespace

void DecisionTreeRegressor::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_fit_input(x, y);
  root_ = grow_regressor(settings_, x.data(), y.data(), x.shape()[1]);
}

Tensor<double> DecisionTreeRegressor::predict(const Tensor<double>& x) const { return predict_tree(root_, x); }

void DecisionTreeRegressor::save(const std::string& path) const {
  persist::BinWriter w = persist::BinWriter::create(path, "DecisionTreeRegressor");
  write_head(w, settings_, root_);
  w.finish();
}

DecisionTreeRegressor DecisionTreeRegressor::load(const std::string& path) {
  persist::BinReader r = persist::BinReader::open(path, "DecisionTreeRegressor");
  DecisionTreeRegressor m(std::nullopt, 0);
  m.root_ = read_head(r, m.settings_);
  return m;
}

void DecisionTreeClassifier::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_fit_input(x, y);
  std::vector<double> classes = internal::label_set(y.data());
  root_ = grow_classifier(settings_, x.data(), y.data(), x.shape()[1], classes);
  classes_ = std::move(classes);
}

Tensor<double> DecisionTreeClassifier::predict(const Tensor<double>& x) const { return predict_tree(root_, x); }

void DecisionTreeClassifier::save(const std::string& path) const {
  persist::BinWriter w = persist::BinWriter::create(path, "DecisionTreeClassifier");
  write_head(w, settings_, root_);
  w.write_option_vec_float(classes_);
  w.finish();
}

DecisionTreeClassifier DecisionTreeClassifier::load(const std::string& path) {
  persist::BinReader r = persist::BinReader::open(path, "DecisionTreeClassifier");
  DecisionTreeClassifier m(std::nullopt, 0);
  m.root_ = read_head(r, m.settings_);
  m.classes_ = r.read_option_vec_float();
  return m;
}

}  // namespace ondrel_ml::tree::decision_tree
