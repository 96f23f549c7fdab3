/*
 * Fits boosted regression trees on binned features, for squared error and for two-class log loss,
 * and scores new rows with them. Each fit hands boost three callbacks (baseline, gradient,
 * validation loss); boost bins the matrix once, then every round refreshes the gradients, grows a
 * tree with build_hist_tree and adds its scaled output to the running scores. A tree grows
 * best-first: the queued split with the highest gain is applied next, and the two children get
 * histograms and candidates of their own. Training routes rows by bin and scoring routes them by
 * raw value, so the edge rule in transform, the thresholds and add_scores must keep agreeing.
 */
#include "ondrel_ml/ensemble/hist_gradient_boosting.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "base/sort.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_ml::ensemble::hist_gradient_boosting {

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Two values count as one when they differ by no more than 2^-52 of the
// larger magnitude, a rounding step in any units of the data; an infinite
// gap (a finite value beside an infinite one) always separates them. NaN is
// neither distinct from nor the same as anything.
bool distinct_values(double a, double b) {
  // An infinite gap makes both sides of the first comparison infinite, and infinity is not greater
  // than itself, so isinf has to decide that case.
  const double gap = std::fabs(a - b);
  return gap > kEpsilon * std::fmax(std::fabs(a), std::fabs(b)) || std::isinf(gap);
}
bool same_values(double a, double b) {
  const double gap = std::fabs(a - b);
  return gap <= kEpsilon * std::fmax(std::fabs(a), std::fabs(b)) && !std::isinf(gap);
}

// The values of a column ascending, NaN values last. Long columns go through
// the radix sort on order-preserving bits (-0.0 comes back as 0.0, which
// binning cannot tell apart).
void sort_nan_last(std::vector<double>& v) {
  // NaN has to leave the range first, because it breaks the strict ordering that std::sort
  // requires.
  const auto mid = std::partition(v.begin(), v.end(), [](double a) { return !std::isnan(a); });
  const std::size_t m = static_cast<std::size_t>(mid - v.begin());
  // The radix path carries row numbers in 32 bits, which sets the upper limit; short columns use
  // the comparison sort.
  if (m < 4096 || m > std::numeric_limits<std::uint32_t>::max()) {
    std::sort(v.begin(), mid);
    return;
  }
  std::vector<std::uint64_t> keys(m);
  for (std::size_t i = 0; i < m; ++i) keys[i] = base::sort::ordered_bits(v[i]);
  std::vector<std::uint32_t> rows(m);
  base::sort::radix_sort(keys, rows);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  // Undoes the ordered bits: a key with the top bit set is a non-negative number once that bit is
  // cleared, and any other key is a negative number with all its bits flipped.
  for (std::size_t i = 0; i < m; ++i)
    v[i] = std::bit_cast<double>((keys[i] & kSign) ? (keys[i] & ~kSign) : ~keys[i]);
}

// The number of edges at or below v in the ascending edges (0 for NaN), by a
// search without branches, so that a column of random values does not
// mispredict its way through the tree of comparisons.
std::size_t edges_at_or_below(const double* e, std::size_t m, double v) noexcept {
  // With edges 0, 1, 2 and v = 1.5, base moves to 1 and then to 2 as len goes 3, 2, 1; the last
  // edge is not at or below 1.5, so the result is 2.
  const double* base = e;
  std::size_t len = m;
  while (len > 1) {
    const std::size_t half = len / 2;
    base = (base[half - 1] <= v) ? base + half : base;
    // Dropping half on either outcome makes the number of steps depend on m alone, which is what
    // lets several searches run in lockstep in transform.
    len -= half;
  }
  // The one edge left has not been counted yet, so it is tested here; m > 0 keeps an empty edge
  // list from being read. NaN fails every comparison, which leaves base at e and gives 0.
  return static_cast<std::size_t>(base - e) + (m > 0 && base[0] <= v ? 1 : 0);
}

// Gains ordered as a partial order in which incomparable values are equal.
bool greater(double a, double b) noexcept { return a > b; }

// The queue of split candidates: a binary max-heap on gain in an array. A
// pop moves the last element from the root down to the bottom level, always
// to the greater child (the right one on equal gains), then back up while it
// is greater than its parent; these rules fix which of equal-gain candidates
// is expanded first.
class CandidateQueue {
 public:
  bool empty() const noexcept { return heap_.empty(); }
  void push(const SplitCandidate& c) {
    heap_.push_back(c);
    sift_up(0, heap_.size() - 1);
  }
  // The queue must not be empty, since back() is read before any test.
  SplitCandidate pop() {
    SplitCandidate item = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
      std::swap(item, heap_[0]);
      sift_down_to_bottom();
    }
    return item;
  }

 private:
  // Moves a hole up instead of swapping, and writes elem once at the end. It stops on an equal
  // gain, so a later candidate does not overtake an equal one above it.
  void sift_up(std::size_t start, std::size_t pos) {
    const SplitCandidate elem = heap_[pos];
    while (pos > start) {
      const std::size_t parent = (pos - 1) / 2;
      if (!greater(elem.gain, heap_[parent].gain)) break;
      heap_[pos] = heap_[parent];
      pos = parent;
    }
    heap_[pos] = elem;
  }
  // Descends without comparing against elem, so the final sift_up is what restores the heap order.
  void sift_down_to_bottom() {
    const std::size_t end = heap_.size();
    const SplitCandidate elem = heap_[0];
    std::size_t pos = 0, child = 1;
    while (child + 1 < end) {
      // the right child unless the left one is strictly greater
      if (!greater(heap_[child].gain, heap_[child + 1].gain)) ++child;
      heap_[pos] = heap_[child];
      pos = child;
      child = 2 * pos + 1;
    }
    // With an even number of elements the last parent has a left child only, which the loop above
    // cannot compare with a sibling.
    if (child + 1 == end) {
      heap_[pos] = heap_[child];
      pos = child;
    }
    heap_[pos] = elem;
    sift_up(0, pos);
  }
  std::vector<SplitCandidate> heap_;
};

// A node of the growing tree. Once split it stays in the list, because records refer to nodes by
// index, but its rows and histograms are released; only a node that was never split ends up as a
// leaf of the finished tree.
struct PendingLeaf {
  std::vector<std::size_t> sample_indices;
  std::optional<std::vector<FeatureHistogram>> histograms;
  double sum_gradients = 0.0;
  double sum_hessians = 0.0;
  std::size_t depth = 0;
};

// One applied split: leaf is an index into the pending leaves, and threshold is the raw value from
// which rows go right.
struct SplitRecord {
  std::size_t leaf, feature, bin;
  double threshold;
};

// The value v that minimises g * v + (h + l2) * v * v / 2. With g = -6, h = 3 and l2 = 0 it is 2,
// which for unit hessians is the mean residual of three rows.
double leaf_value(double g, double h, double l2) { return -g / (h + l2); }

HistTree single_leaf(double value) {
  HistTree t;
  // A right index of 0 marks a leaf: node 0 is the root and can be nobody's right child.
  t.nodes.push_back({value, 0, 0});
  return t;
}

// The tree rooted at pending leaf 0, in pre-order, built without recursion.
// link_of[k] is the record that split leaf k, or npos; the children of the
// split of record i are left_of[i] and left_of[i] + 1.
HistTree assemble_tree(const std::vector<SplitRecord>& records, const std::vector<std::size_t>& left_of,
                       const std::vector<std::size_t>& link_of, const std::vector<PendingLeaf>& leaves,
                       double l2) {
  HistTree t;
  std::uint64_t width = 0;
  struct Item {
    std::size_t leaf;
    std::size_t parent;  // the split whose right child this is, or npos
    std::size_t depth;
  };
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // An explicit stack keeps a deep, one-sided tree from exhausting the call stack.
  std::vector<Item> stack{{0, npos, 0}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    t.depth = std::max(t.depth, it.depth);
    const std::size_t here = t.nodes.size();
    // Only the right link is stored, since in pre-order the left child sits directly after its
    // parent. A root with two leaves becomes nodes 0, 1, 2 with right = 2 at the root.
    if (it.parent != npos) t.nodes[it.parent].right = here;
    const std::size_t link = link_of[it.leaf];
    if (link == npos) {
      const PendingLeaf& l = leaves[it.leaf];
      t.nodes.push_back({leaf_value(l.sum_gradients, l.sum_hessians, l2), 0, 0});
      continue;
    }
    const SplitRecord& r = records[link];
    // a provisional right of 1 marks a split until its right child is placed
    t.nodes.push_back({r.threshold, r.feature, 1});
    // Feature numbers start at 0, so a split on feature 4 needs rows of at least 5 columns.
    width = std::max<std::uint64_t>(width, r.feature + 1);
    // The right child goes on the stack first so that the left one is popped next and lands at
    // here + 1.
    stack.push_back({left_of[link] + 1, here, it.depth + 1});
    stack.push_back({left_of[link], npos, it.depth + 1});
  }
  t.width = width;
  return t;
}

}  // namespace

// Adds factor times the tree's output to out for n rows of p values stored row by row. It relies
// on depth being the depth of the deepest leaf, as assemble_tree records it.
void HistTree::add_scores(const double* x, std::size_t n, std::size_t p, double factor, double* out) const noexcept {
  const HistNode* nd = nodes.data();
  // A tree without splits adds the same amount to each row and never reads x.
  if (depth == 0) {
    for (std::size_t i = 0; i < n; ++i) out[i] = nd[0].value * factor + out[i];
    return;
  }
  // Eight rows walk the tree together, one level per step and without
  // branches (a leaf stays where it is), so their loads overlap.
  constexpr std::size_t kRows = 8;
  std::size_t i = 0;
  for (; i + kRows <= n; i += kRows) {
    std::size_t at[kRows] = {};
    // Running depth levels brings even the longest path to its leaf; rows that arrive sooner wait
    // there.
    for (std::size_t level = 0; level < depth; ++level)
      for (std::size_t k = 0; k < kRows; ++k) {
        const HistNode& node = nd[at[k]];
        // At a leaf this loads column 0, as leaves store feature 0, and the comparison result is
        // then discarded.
        const double v = x[(i + k) * p + node.feature];
        // The negated comparison sends NaN left, matching training, where NaN lies in bin 0 and
        // bin 0 is always on the left side of a split.
        const std::size_t next = !(v >= node.value) ? at[k] + 1 : node.right;
        at[k] = node.right == 0 ? at[k] : next;
      }
    for (std::size_t k = 0; k < kRows; ++k) out[i + k] = nd[at[k]].value * factor + out[i + k];
  }
  // Rows left over from the blocks of eight are walked singly: 19 rows make two blocks and three
  // single walks.
  for (; i < n; ++i) out[i] = route(x + i * p) * factor + out[i];
}

// Chooses the bin edges of each column from its distinct values. At least one row is needed,
// because u[0] is read unconditionally.
BinMapper BinMapper::fit(std::span<const double> x, std::size_t n_rows, std::size_t n_features, std::size_t max_bins) {
  BinMapper m;
  m.max_bins = max_bins;
  m.bin_edges.reserve(n_features);
  m.n_bins.reserve(n_features);
  std::vector<double> col(n_rows), u;
  for (std::size_t f = 0; f < n_features; ++f) {
    base::check_cancel();
    for (std::size_t r = 0; r < n_rows; ++r) col[r] = x[r * n_features + f];
    sort_nan_last(col);
    u.clear();
    // Each value is compared with the last one kept, not with its neighbour. NaN values sort last
    // and are not distinct from anything, so they add no entry unless the whole column is NaN,
    // which yields a single bin and therefore no split.
    for (double v : col)
      if (u.empty() || distinct_values(v, u.back())) u.push_back(v);
    const std::size_t b = u.size();
    std::vector<double> edges;
    if (b > max_bins) {
      // More distinct values than bins: cuts are taken at evenly spaced ranks among the distinct
      // values, ignoring how often each occurs. For the values 0 to 9 and max_bins = 4 the ranks
      // are 2, 5 and 7, giving edges -1, 2, 5, 7, 10.
      std::vector<double> raw{u[0] - 1.0};
      for (std::size_t l = 1; l < max_bins; ++l) raw.push_back(u[std::min(l * b / max_bins, b - 1)]);
      raw.push_back(u[b - 1] + 1.0);
      for (double e : raw)
        if (edges.empty() || !same_values(e, edges.back())) edges.push_back(e);
    } else {
      // Every distinct value gets its own bin, with cuts halfway between neighbours. The values 1,
      // 2, 4 give edges 0, 1.5, 3, 5, so an unseen 1.4 joins 1 and an unseen 1.6 joins 2.
      edges.push_back(u[0] - 1.0);
      for (std::size_t i = 1; i < b; ++i) edges.push_back((u[i - 1] + u[i]) * 0.5);
      edges.push_back(u[b - 1] + 1.0);
    }
    // The count comes from the edges kept, so it can be below max_bins; n + 1 edges bound n bins.
    m.n_bins.push_back(edges.size() - 1);
    m.bin_edges.push_back(std::move(edges));
  }
  return m;
}

std::vector<std::uint8_t> BinMapper::transform(std::span<const double> x, std::size_t n_rows,
                                               std::size_t n_features) const {
  // The output is stored column by column, row r of feature f at f * n_rows + r, whereas x is
  // stored row by row. Histogram building and row partitioning both index it that way.
  std::vector<std::uint8_t> out(n_rows * n_features);
  // Eight values are searched side by side: each search is a chain of
  // dependent loads, and eight independent chains overlap.
  constexpr std::size_t kLanes = 8;
  for (std::size_t f = 0; f < n_features; ++f) {
    base::check_cancel();
    const std::vector<double>& e = bin_edges[f];
    const std::size_t m = e.size();
    // Values outside the fitted range fall into the end bins. With edges 0, 1.5, 3, 5 last is 2: v
    // = 2 has two edges at or below it and gets bin 1, v = 9 has four and is capped to 2, and v =
    // -4 has none and gets 0.
    const std::size_t last = n_bins[f] == 0 ? 0 : n_bins[f] - 1;
    std::uint8_t* dst = out.data() + f * n_rows;
    // k = the number of edges at or below v (none for NaN); the bin is
    // min(k - 1, last), and 0 for k = 0
    auto bin_of = [&](double v, std::size_t k) {
      const std::size_t bin = std::min(k == 0 ? 0 : k - 1, last);
      return static_cast<std::uint8_t>(std::isnan(v) ? 0 : bin);
    };
    std::size_t r = 0;
    // The block path reads base[k][0], so it must not run on an empty edge list.
    if (m > 0)
      for (; r + kLanes <= n_rows; r += kLanes) {
        double v[kLanes];
        const double* base[kLanes];
        for (std::size_t k = 0; k < kLanes; ++k) v[k] = x[(r + k) * n_features + f], base[k] = e.data();
        // The same halving as in edges_at_or_below; the two must stay in step, or a row's bin
        // would depend on whether it fell in a full block.
        for (std::size_t len = m; len > 1;) {
          const std::size_t half = len / 2;
          for (std::size_t k = 0; k < kLanes; ++k) base[k] = (base[k][half - 1] <= v[k]) ? base[k] + half : base[k];
          len -= half;
        }
        for (std::size_t k = 0; k < kLanes; ++k) {
          const std::size_t count = static_cast<std::size_t>(base[k] - e.data()) + (base[k][0] <= v[k] ? 1 : 0);
          dst[r + k] = bin_of(v[k], count);
        }
      }
    for (; r < n_rows; ++r) {
      const double v = x[r * n_features + f];
      dst[r] = bin_of(v, edges_at_or_below(e.data(), m, v));
    }
  }
  return out;
}

// Gives the sibling's histogram as parent minus child. The child's rows must be a subset of the
// parent's and both must use the same bins; counts are then exact, while the sums can differ by
// rounding from a direct build.
FeatureHistogram FeatureHistogram::subtract(const FeatureHistogram& child) const {
  FeatureHistogram out(bins.size());
  for (std::size_t b = 0; b < bins.size(); ++b) {
    out.bins[b].sum_gradients = bins[b].sum_gradients - child.bins[b].sum_gradients;
    out.bins[b].sum_hessians = bins[b].sum_hessians - child.bins[b].sum_hessians;
    out.bins[b].count = bins[b].count - child.bins[b].count;
  }
  return out;
}

namespace {

// Adds the node's rows to the histograms of K consecutive features in one pass
// over the rows: the row list and the gathered gradients are read once for
// the K features, and the K bins' updates are independent of each other. Each
// bin still takes its rows in list order.
template <std::size_t K, bool kUnitHessians>
void add_rows(const std::uint8_t* const* cols, HistBin* const* hists, std::span<const std::size_t> rows,
              const double* g, const double* h) {
  const std::size_t m = rows.size();
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t r = rows[i];
    // g and h are indexed by position in the row list, but the bin columns by row number; mixing
    // the two would pair rows with the wrong gradients.
    const double gi = g[i];
    for (std::size_t k = 0; k < K; ++k) {
      HistBin& b = hists[k][cols[k][r]];
      b.sum_gradients += gi;
      if constexpr (!kUnitHessians) b.sum_hessians += h[i];
      ++b.count;
    }
  }
}

template <bool kUnitHessians>
void add_rows_any(std::size_t k, const std::uint8_t* const* cols, HistBin* const* hists,
                  std::span<const std::size_t> rows, const double* g, const double* h) {
  // Turns the run-time feature count into a template argument so the inner loop has a fixed
  // length. k must be 1 to 8, as any other value is treated as 1.
  switch (k) {
    case 8: return add_rows<8, kUnitHessians>(cols, hists, rows, g, h);
    case 7: return add_rows<7, kUnitHessians>(cols, hists, rows, g, h);
    case 6: return add_rows<6, kUnitHessians>(cols, hists, rows, g, h);
    case 5: return add_rows<5, kUnitHessians>(cols, hists, rows, g, h);
    case 4: return add_rows<4, kUnitHessians>(cols, hists, rows, g, h);
    case 3: return add_rows<3, kUnitHessians>(cols, hists, rows, g, h);
    case 2: return add_rows<2, kUnitHessians>(cols, hists, rows, g, h);
    default: return add_rows<1, kUnitHessians>(cols, hists, rows, g, h);
  }
}

}  // namespace

// Builds one histogram per feature over the listed rows. A row listed twice counts twice, which is
// how repeated draws in a sample get their weight.
std::vector<FeatureHistogram> build_histograms(std::span<const std::uint8_t> binned, std::span<const double> gradients,
                                               std::span<const double> hessians, bool unit_hessians,
                                               std::size_t n_rows, const BinMapper& mapper,
                                               std::span<const std::size_t> rows) {
  const std::size_t p = mapper.n_bins.size();
  std::vector<FeatureHistogram> out;
  out.reserve(p);
  for (std::size_t f = 0; f < p; ++f) out.emplace_back(mapper.n_bins[f]);
  // The node's gradients (and hessians) gathered once, in row-list order.
  const std::size_t m = rows.size();
  std::vector<double> g(m), h(unit_hessians ? 0 : m);
  for (std::size_t i = 0; i < m; ++i) g[i] = gradients[rows[i]];
  if (!unit_hessians)
    for (std::size_t i = 0; i < m; ++i) h[i] = hessians[rows[i]];
  constexpr std::size_t kBlock = 8;
  // Features go in blocks of eight: 19 features are handled as 8, 8 and 3.
  for (std::size_t f0 = 0; f0 < p; f0 += kBlock) {
    base::check_cancel();
    const std::size_t k = std::min(kBlock, p - f0);
    const std::uint8_t* cols[kBlock];
    HistBin* hists[kBlock];
    for (std::size_t j = 0; j < k; ++j) {
      cols[j] = binned.data() + (f0 + j) * n_rows;
      hists[j] = out[f0 + j].bins.data();
    }
    // The unit-hessian version never touches h, so a null pointer is enough.
    if (unit_hessians) add_rows_any<true>(k, cols, hists, rows, g.data(), nullptr);
    else add_rows_any<false>(k, cols, hists, rows, g.data(), h.data());
  }
  // With unit hessians a bin's hessian sum equals its row count, so it is filled in afterwards
  // instead of being added up row by row.
  if (unit_hessians)
    for (FeatureHistogram& hist : out)
      for (HistBin& b : hist.bins) b.sum_hessians = static_cast<double>(b.count);
  return out;
}

// Scans every cut of every feature from left to right and keeps the one with the greatest gain, or
// nothing if no cut beats min_gain_to_split. The returned leaf is 0; for nodes other than the root
// the caller must set it.
std::optional<SplitCandidate> find_best_split(std::span<const FeatureHistogram> histograms,
                                              std::span<const std::size_t> n_bins, double l2,
                                              double min_gain_to_split, std::size_t min_samples_leaf) {
  std::optional<SplitCandidate> best;
  for (std::size_t f = 0; f < histograms.size(); ++f) {
    const std::vector<HistBin>& bins = histograms[f].bins;
    double g = 0.0, h = 0.0;
    std::uint32_t n = 0;
    for (const HistBin& b : bins) {
      g += b.sum_gradients;
      h += b.sum_hessians;
      n += b.count;
    }
    // The score of the unsplit node. Take two bins of two rows with gradient sums -4 and 4, unit
    // hessians and l2 = 0: the parent scores 0, each side 16 / 2 = 8, and the gain is 0.5 * (8 + 8
    // - 0) = 8.
    const double parent = g * g / (h + l2);
    double gl = 0.0, hl = 0.0;
    std::uint32_t nl = 0;
    const std::size_t nb = n_bins[f];
    // A cut at j puts bins 0 to j on the left. The last bin is no cut, since it would leave the
    // right side empty, and a feature with one bin offers none.
    for (std::size_t j = 0; j + 1 < nb; ++j) {
      gl += bins[j].sum_gradients;
      hl += bins[j].sum_hessians;
      nl += bins[j].count;
      if (nl < min_samples_leaf || static_cast<std::uint32_t>(n - nl) < min_samples_leaf) continue;
      const double gr = g - gl, hr = h - hl;
      const double gain = 0.5 * (gl * gl / (hl + l2) + gr * gr / (hr + l2) - parent);
      // Strict comparisons keep the lowest feature and bin among equal gains, and reject a NaN
      // gain such as one from 0 / 0.
      if (gain > min_gain_to_split && (!best || gain > best->gain)) best = SplitCandidate{f, j, gain, gl, hl, nl, 0};
    }
  }
  return best;
}

// Grows one tree best-first and adds its gains and split counts to the caller's running totals. If
// leaves_out is given, it receives each final leaf's value and rows, matching the returned tree.
HistTree build_hist_tree(std::span<const std::uint8_t> binned, std::span<const double> gradients,
                         std::span<const double> hessians, bool unit_hessians, const GrowSettings& s,
                         std::size_t n_rows, const BinMapper& mapper, std::span<const std::size_t> sample_indices,
                         std::span<double> feature_gains, std::span<std::uint64_t> split_counts,
                         std::vector<LeafRows>* leaves_out) {
  const double l2 = s.l2_reg;
  double g = 0.0, h = 0.0;
  for (std::size_t r : sample_indices) {
    g += gradients[r];
    h += unit_hessians ? 1.0 : hessians[r];
  }
  // The result when no split is made: a single leaf over all the given rows.
  auto whole_leaf = [&] {
    const double v = leaf_value(g, h, l2);
    if (leaves_out) leaves_out->push_back({v, {sample_indices.begin(), sample_indices.end()}});
    return single_leaf(v);
  };
  // Doubling saturates, because a wrapped product could make a huge min_samples_leaf look small
  // and pass the test below.
  const std::size_t twice_min =
      s.min_samples_leaf > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max()
                                                                        : 2 * s.min_samples_leaf;
  if (sample_indices.size() < twice_min) return whole_leaf();

  std::vector<PendingLeaf> leaves;
  leaves.push_back({{sample_indices.begin(), sample_indices.end()}, std::nullopt, g, h, 0});
  leaves[0].histograms =
      build_histograms(binned, gradients, hessians, unit_hessians, n_rows, mapper, leaves[0].sample_indices);
  const std::optional<SplitCandidate> root =
      find_best_split(*leaves[0].histograms, mapper.n_bins, l2, s.min_gain_to_split, s.min_samples_leaf);
  if (!root) return whole_leaf();

  CandidateQueue queue;
  queue.push(*root);
  std::size_t n_leaves = 1;
  std::vector<SplitRecord> records;
  std::vector<std::size_t> left_of;
  std::vector<std::size_t> right_rows, left_rows;
  while (!queue.empty()) {
    base::check_cancel();
    // Every applied split turns one leaf into two, so n_leaves is one more than the number of
    // records and growth stops exactly at max_leaf_nodes.
    const SplitCandidate c = queue.pop();
    if (n_leaves >= s.max_leaf_nodes) break;
    PendingLeaf& parent = leaves[c.leaf];
    // Children at the depth limit are never queued, so this catches the root when max_depth is 0;
    // the queue then runs empty and the whole-leaf result is returned.
    if (s.max_depth && parent.depth >= *s.max_depth) continue;
    const std::uint8_t* col = binned.data() + c.feature * n_rows;
    left_rows.clear();
    right_rows.clear();
    // Both sides keep the order of the parent's list, and since histograms add rows in list order,
    // this order also fixes how their sums round.
    for (std::size_t r : parent.sample_indices) (col[r] <= c.bin ? left_rows : right_rows).push_back(r);
    if (left_rows.size() < s.min_samples_leaf || right_rows.size() < s.min_samples_leaf) continue;

    feature_gains[c.feature] += c.gain;
    split_counts[c.feature] += 1;
    std::optional<std::vector<FeatureHistogram>> parent_hist = std::move(parent.histograms);
    // A moved-from optional still holds a value, so it is reset to mark the histograms as gone.
    parent.histograms.reset();
    const bool left_smaller = left_rows.size() <= right_rows.size();
    const std::vector<std::size_t>& small_rows = left_smaller ? left_rows : right_rows;
    const std::vector<std::size_t>& large_rows = left_smaller ? right_rows : left_rows;
    // Only the smaller side is built from its rows; the larger one is the parent's histogram minus
    // it. A node of 10000 rows split into 1000 and 9000 scans just the 1000.
    std::vector<FeatureHistogram> small =
        build_histograms(binned, gradients, hessians, unit_hessians, n_rows, mapper, small_rows);
    std::vector<FeatureHistogram> large;
    if (parent_hist) {
      large.reserve(small.size());
      for (std::size_t f = 0; f < small.size(); ++f) large.push_back((*parent_hist)[f].subtract(small[f]));
    } else {
      large = build_histograms(binned, gradients, hessians, unit_hessians, n_rows, mapper, large_rows);
    }
    parent_hist.reset();

    const std::vector<double>& edges = mapper.bin_edges[c.feature];
    // The threshold is the lower edge of the first bin on the right. With edges 0, 1.5, 3, 5 and a
    // cut after bin 0 it is 1.5, so raw values from 1.5 up go right, just as their bins did.
    const double threshold = edges[std::min(c.bin + 1, edges.size() - 1)];
    // The left child takes index l and the right one l + 1, the pairing that assemble_tree depends
    // on.
    const std::size_t l = leaves.size();
    records.push_back({c.leaf, c.feature, c.bin, threshold});
    left_of.push_back(l);
    // These are copied out because the first push_back below may reallocate leaves and leave the
    // reference parent dangling.
    const double pg = parent.sum_gradients, ph = parent.sum_hessians;
    const std::size_t depth = parent.depth + 1;
    parent.sample_indices = {};
    std::vector<FeatureHistogram> left_hist = left_smaller ? std::move(small) : std::move(large);
    std::vector<FeatureHistogram> right_hist = left_smaller ? std::move(large) : std::move(small);
    // The row vectors are moved away here; the clear calls at the start of the next pass make them
    // usable again.
    leaves.push_back({std::move(left_rows), std::move(left_hist), c.left_gradient, c.left_hessian, depth});
    // The right side's sums are the parent's minus the left's, so no second pass over its rows is
    // needed.
    leaves.push_back({std::move(right_rows), std::move(right_hist), pg - c.left_gradient, ph - c.left_hessian, depth});
    ++n_leaves;
    // Children at the depth limit can never be split, so the search for a candidate is skipped.
    if (!(s.max_depth && depth >= *s.max_depth)) {
      for (std::size_t child = l; child <= l + 1; ++child) {
        std::optional<SplitCandidate> next =
            find_best_split(*leaves[child].histograms, mapper.n_bins, l2, s.min_gain_to_split, s.min_samples_leaf);
        if (next) {
          // The search does not know which node it scanned; without this the split would be
          // applied to the root.
          next->leaf = child;
          queue.push(*next);
        }
      }
    }
  }
  if (records.empty()) return whole_leaf();

  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::vector<std::size_t> link_of(leaves.size(), npos);
  // A leaf is queued at most once and so has at most one record; those still at npos are the final
  // leaves.
  for (std::size_t i = records.size(); i-- > 0;) link_of[records[i].leaf] = i;
  // Moving the rows out is fine at this point, because assemble_tree reads only the gradient and
  // hessian sums.
  if (leaves_out)
    for (std::size_t k = 0; k < leaves.size(); ++k)
      if (link_of[k] == npos)
        leaves_out->push_back(
            {leaf_value(leaves[k].sum_gradients, leaves[k].sum_hessians, l2), std::move(leaves[k].sample_indices)});
  return assemble_tree(records, left_of, link_of, leaves, l2);
}

namespace {



// ceil(v) as a count, saturating (NaN and negative values give 0).
std::size_t ceil_count(double v) { return static_cast<std::size_t>(internal::saturating_u64(std::ceil(v))); }

// What one fit produces, whichever the loss.
struct Fitted {
  std::vector<HistTree> trees;
  BinMapper mapper;
  std::vector<double> gains;
  // Splits made on each column, added up over all the rounds, as the gains are.
  std::vector<std::uint64_t> counts;
  std::uint64_t width = 0;
};

// The boosting rounds around build_hist_tree. `start` gives the baseline from
// the targets (y for the regressor, 0/1 for the classifier) of the training
// rows; `grad` fills the gradient and hessian of a training row from its
// score; `loss` is the mean validation loss of the scores.
template <class Start, class Grad, class Loss>
Fitted boost(const HistBoostingSettings& s, const Tensor<double>& x, bool unit_hessians, double& baseline, Start start,
             Grad grad, Loss loss) {
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  // Bin numbers are stored in one byte, so 256 bins, numbered 0 to 255, are the most that fit.
  if (s.max_bins > kMaxBins) throw MlError::invalid_parameter("max_bins", "must be at most 256");
  // Early stopping may end the rounds sooner; then the list is checked as it grows.
  constexpr std::uint64_t kMinTree = sizeof(HistTree) + sizeof(HistNode);
  if (!s.n_iter_no_change) internal::require_rounds_held(s.n_estimators, 1, kMinTree);
  voveve_zida::random::Rng rng(s.seed);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::size_t n_val = 0;
  if (s.n_iter_no_change) {
    // At least one row is held out, and n - 1 leaves at least one for training; a single row gives
    // no validation set. With 10 rows and a fraction of 0.25, ceil(2.5) = 3 rows are held out and
    // 7 are trained on.
    n_val = std::min(n - 1, std::max<std::size_t>(1, ceil_count(static_cast<double>(n) * s.validation_fraction)));
    // Shuffles from the back so that the front of order is a random validation set. These draws
    // come from the same generator as the row samples, so turning early stopping on also changes
    // which rows are sampled later.
    for (std::size_t j = n; j >= 2; --j) std::swap(order[j - 1], order[internal::draw_row(rng.next_f64(), j)]);
  }
  // Both spans point into order, which must not be resized while they are in use.
  const std::span<const std::size_t> validation(order.data(), n_val);
  const std::span<const std::size_t> training(order.data() + n_val, n - n_val);

  Fitted out;
  out.mapper = BinMapper::fit(x.data(), n, p, static_cast<std::size_t>(s.max_bins));
  const std::vector<std::uint8_t> binned = out.mapper.transform(x.data(), n, p);
  baseline = start(training);
  // f, g and h are indexed by row number over all rows, validation rows included, as the loss
  // reads their scores from f.
  std::vector<double> f(n, baseline), g(n), h(n);
  out.gains.assign(p, 0.0);
  out.counts.assign(p, 0);
  GrowSettings gs{s.l2_regularization, s.min_gain_to_split, static_cast<std::size_t>(s.max_leaf_nodes),
                  s.max_depth ? std::optional<std::size_t>(static_cast<std::size_t>(*s.max_depth)) : std::nullopt,
                  static_cast<std::size_t>(s.min_samples_leaf)};
  const bool sampling = s.subsample < 1.0;
  const std::size_t n_t = training.size();
  // A share of 0.5 of 7 training rows rounds up to 4, and at least one row is always drawn.
  const std::size_t n_sub = std::min(n_t, std::max<std::size_t>(1, ceil_count(s.subsample * static_cast<double>(n_t))));
  // When every row takes part exactly once, the leaves' rows give each row's
  // tree output without walking the tree: the walk routes raw values as the
  // bins were routed.
  const bool all_rows_once = !sampling && n_val == 0;
  std::vector<std::size_t> sampled;
  std::vector<LeafRows> leaves;
  // Starting at the largest double lets any smaller first loss count as an improvement.
  double best = std::numeric_limits<double>::max();
  std::uint64_t stale = 0;
  const double lr = s.learning_rate;
  const double* xs = x.raw();
  for (std::uint64_t round = 0; round < s.n_estimators; ++round) {
    base::check_cancel();
    // Validation rows keep gradient and hessian 0; without them every row is
    // a training row and is overwritten below. Unit hessians are never read.
    if (n_val > 0) {
      std::fill(g.begin(), g.end(), 0.0);
      if (!unit_hessians) std::fill(h.begin(), h.end(), 0.0);
    }
    for (std::size_t i : training) grad(i, f[i], g[i], h[i]);
    std::span<const std::size_t> rows = training;
    if (sampling) {
      sampled.resize(n_sub);
      // Each draw picks from the full training set, so a row can appear several times in a sample.
      for (std::size_t m = 0; m < n_sub; ++m) sampled[m] = training[internal::draw_row(rng.next_f64(), n_t)];
      rows = sampled;
    }
    // build_hist_tree appends to the list, so the previous round's leaves must go first.
    leaves.clear();
    HistTree t = build_hist_tree(binned, g, h, unit_hessians, gs, n, out.mapper, rows, out.gains, out.counts,
                                 all_rows_once ? &leaves : nullptr);
    if (all_rows_once) {
      for (const LeafRows& l : leaves)
        for (std::size_t i : l.rows) f[i] = l.value * lr + f[i];
    } else {
      // Walking the tree also updates validation rows and rows left out of the sample, which
      // appear in no leaf list.
      t.add_scores(xs, n, p, lr, f.data());
    }
    out.width = std::max(out.width, t.width);
    // The check runs only when the list is full, because only then does push_back allocate a
    // larger block.
    if (out.trees.size() == out.trees.capacity())
      internal::require_rounds_held(base::bytes_plus(out.trees.size(), out.trees.size() + 1), 1, kMinTree);
    out.trees.push_back(std::move(t));
    if (s.n_iter_no_change && n_val > 0) {
      const double l = loss(validation, f);
      // An equal loss counts as no progress. With n_iter_no_change = 3, losses of 0.5, 0.4, 0.4,
      // 0.41, 0.42 stop after the fifth round, and all five trees are kept.
      if (l >= best) {
        if (++stale >= *s.n_iter_no_change) break;
      } else {
        best = l;
        stale = 0;
      }
    }
  }
  return out;
}

// For a very negative s the exponential overflows to infinity and the quotient is 0, so no special
// case is needed.
double sigmoid(double s) { return 1.0 / (1.0 + std::exp(-s)); }

}  // namespace

void HistGradientBoostingRegressor::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_fit_input(x, y);
  const std::span<const double> ys = y.data();
  double baseline = 0.0;
  Fitted fitted = boost(
      settings, x, true, baseline,
      [&](std::span<const std::size_t> rows) {
        // The mean of the training targets is the constant with the least squared error.
        double sum = 0.0;
        for (std::size_t i : rows) sum += ys[i];
        return sum / static_cast<double>(rows.size());
      },
      [&](std::size_t i, double f, double& g, double& h) {
        // The derivative of half the squared error: a target of 5 and a score of 3 give -2, and
        // the leaf value's minus sign turns that into a step up.
        g = f - ys[i];
        h = 1.0;
      },
      [&](std::span<const std::size_t> rows, const std::vector<double>& f) {
        double sum = 0.0;
        for (std::size_t v : rows) sum += (f[v] - ys[v]) * (f[v] - ys[v]);
        return sum / static_cast<double>(rows.size());
      });
  // The model is changed only after boost has returned, so an exception or cancellation during the
  // rounds leaves an earlier fit in place.
  keep(std::move(fitted.trees), std::move(fitted.mapper), baseline, x.shape()[1], fitted.width);
  feature_gains_ = std::move(fitted.gains);
  split_counts_ = std::move(fitted.counts);
}

std::vector<double> HistGradientBoostingModel::raw_scores(const Tensor<double>& x, bool fitted) const {
  // This check has to come before the loop, which dereferences trees_.
  internal::require_readable(fitted, x, width_);
  const std::size_t m = x.shape()[0], p = x.shape()[1];
  std::vector<double> out(m, baseline_);
  for (const HistTree& t : *trees_) {
    base::check_cancel();
    // The learning rate is read from settings at scoring time, so changing it after fit rescales
    // every tree's contribution.
    t.add_scores(x.raw(), m, p, settings.learning_rate, out.data());
  }
  return out;
}

Tensor<double> HistGradientBoostingRegressor::predict(const Tensor<double>& x) const {
  std::vector<double> out = raw_scores(x, trees_.has_value());
  // The size is taken before out is moved into the tensor.
  const std::size_t m = out.size();
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {m}); });
}

void HistGradientBoostingClassifier::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_fit_input(x, y);
  std::vector<double> classes = internal::label_set(y.data());
  if (classes.size() != 2)
    throw MlError::invalid_parameter("y", "histogram gradient boosting classifier requires exactly 2 classes");
  const std::size_t n = x.shape()[0];
  std::vector<double> t(n);
  // The second entry of classes becomes target 1 and the other label 0; predict maps back by the
  // same positions.
  for (std::size_t i = 0; i < n; ++i) t[i] = internal::same_label(y.data()[i], classes[1]) ? 1.0 : 0.0;
  double baseline = 0.0;
  Fitted fitted = boost(
      settings, x, false, baseline,
      [&](std::span<const std::size_t> rows) {
        double sum = 0.0;
        for (std::size_t i : rows) sum += t[i];
        // The baseline is the log-odds of class 1: three positives in four rows give q = 0.75 and
        // log(3), about 1.0986. The clamp keeps it finite when the training rows are all of one
        // class, which holding out validation rows can cause.
        const double q = std::clamp(sum / static_cast<double>(rows.size()), 1e-10, 0.9999999999);
        return std::log(q / (1.0 - q));
      },
      [&](std::size_t i, double f, double& g, double& h) {
        const double s = 1.0 / (1.0 + std::exp(-f));
        // For a score of 0 and target 1, s is 0.5, so the gradient is -0.5 and the hessian 0.25.
        g = s - t[i];
        const double hh = s * (1.0 - s);
        // The floor keeps a leaf of very confident rows from dividing by zero when l2 is 0.
        h = hh >= 1e-10 ? hh : 1e-10;
      },
      [&](std::span<const std::size_t> rows, const std::vector<double>& f) {
        double sum = 0.0;
        for (std::size_t v : rows) {
          // Without the clamp a saturated score would reach log(0) and make the mean loss infinite
          // or NaN.
          const double s = std::clamp(1.0 / (1.0 + std::exp(-f[v])), 1e-15, 0.999999999999999);
          sum += -(t[v] * std::log(s) + (1.0 - t[v]) * std::log(1.0 - s));
        }
        return sum / static_cast<double>(rows.size());
      });
  keep(std::move(fitted.trees), std::move(fitted.mapper), baseline, x.shape()[1], fitted.width);
  classes_ = std::move(classes);
}

Tensor<double> HistGradientBoostingClassifier::predict(const Tensor<double>& x) const {
  std::vector<double> out = raw_scores(x, trees_.has_value() && classes_.has_value());
  for (double& v : out) {
    const double s = sigmoid(v);
    // A probability of exactly 0.5, as from a score of 0, goes to the first class because the
    // comparison is strict.
    v = (1.0 - s < s) ? (*classes_)[1] : (*classes_)[0];
  }
  const std::size_t m = out.size();
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {m}); });
}

HistGradientBoostingModel::HistGradientBoostingModel(std::uint64_t n_estimators, double learning_rate,
                                                     std::uint64_t max_leaf_nodes) {
  internal::require_rounds("n_estimators", n_estimators);
  internal::require_rate(learning_rate);
  // Even a single split makes two leaves, so a smaller limit could never be grown to. Settings are
  // written only after all three checks have passed.
  if (max_leaf_nodes < 2) throw MlError::invalid_parameter("max_leaf_nodes", "must be at least 2");
  settings.n_estimators = n_estimators;
  settings.learning_rate = learning_rate;
  settings.max_leaf_nodes = max_leaf_nodes;
}

}  // namespace ondrel_ml::ensemble::hist_gradient_boosting
