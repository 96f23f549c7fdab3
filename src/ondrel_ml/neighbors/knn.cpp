#include "ondrel_ml/neighbors/knn.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::neighbors::knn {

namespace {

constexpr std::size_t kPanel = KnnBase::kPanel;
// Training rows per tile: the tile stays in cache while every query of a
// chunk is measured against it.
constexpr std::size_t kTileBytes = 256 * 1024;
// Heap entries held at once (queries of a chunk times k_eff).
constexpr std::size_t kHeldNeighbours = std::size_t{1} << 22;

struct Candidate {
  double sum;       // squared distance
  double distance;  // its square root, the key
  std::uint64_t index;
};

// (distance, index) ascending with NaN distances after every number: a
// strict weak order whatever the values.
inline bool nearer(const Candidate& a, const Candidate& b) noexcept {
  const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
  if (an != bn) return bn;
  if (!an && a.distance != b.distance) return a.distance < b.distance;
  return a.index < b.index;
}

// Queries measured together against one panel: their chains of additions
// are independent, so they hide each other's latency, and each panel value
// loaded serves all of them.
constexpr std::size_t kQueryGroup = 4;

using PanelSumsFn = void (*)(const double*, std::size_t, std::size_t, const double*, std::size_t, double*,
                             std::size_t);

// Squared distances of `nq` (at most kQueryGroup) consecutive query rows
// (row stride p) to `panels` consecutive panels: sums[g * stride + row],
// each summed over the features in order from 0.0.
template <int W, std::size_t Q>
[[gnu::always_inline]] inline void group_sums(const double* panel, std::size_t panels, std::size_t p,
                                              const double* q, double* sums, std::size_t stride) {
  typedef double V __attribute__((vector_size(W * sizeof(double))));
  typedef double VU __attribute__((vector_size(W * sizeof(double)), aligned(sizeof(double)), may_alias));
  constexpr std::size_t NV = kPanel / W;
  for (std::size_t b = 0; b < panels; ++b) {
    const double* pb = panel + b * p * kPanel;
    V acc[Q][NV];
    for (std::size_t g = 0; g < Q; ++g)
      for (std::size_t v = 0; v < NV; ++v) acc[g][v] = V{} + 0.0;
    for (std::size_t l = 0; l < p; ++l) {
      V col[NV];
      for (std::size_t v = 0; v < NV; ++v) col[v] = *reinterpret_cast<const VU*>(pb + l * kPanel + v * W);
      for (std::size_t g = 0; g < Q; ++g) {
        const V ql = V{} + q[g * p + l];
        for (std::size_t v = 0; v < NV; ++v) {
          const V d = ql - col[v];
          acc[g][v] = acc[g][v] + d * d;
        }
      }
    }
    for (std::size_t g = 0; g < Q; ++g)
      for (std::size_t v = 0; v < NV; ++v) *reinterpret_cast<VU*>(sums + g * stride + b * kPanel + v * W) = acc[g][v];
  }
}

template <int W>
[[gnu::always_inline]] inline void panel_sums_body(const double* panel, std::size_t panels, std::size_t p,
                                                   const double* q, std::size_t nq, double* sums,
                                                   std::size_t stride) {
  if (nq == kQueryGroup) return group_sums<W, kQueryGroup>(panel, panels, p, q, sums, stride);
  for (std::size_t g = 0; g < nq; ++g) group_sums<W, 1>(panel, panels, p, q + g * p, sums + g * stride, stride);
}

#define ONDREL_ML_PANEL_SUMS(NAME, TARGET, W)                                                                \
  TARGET void NAME(const double* panel, std::size_t panels, std::size_t p, const double* q, std::size_t nq, \
                   double* sums, std::size_t stride) {                                                      \
    panel_sums_body<W>(panel, panels, p, q, nq, sums, stride);                                              \
  }
ONDREL_ML_PANEL_SUMS(panel_sums_baseline, , 2)
ONDREL_ML_PANEL_SUMS(panel_sums_avx2, __attribute__((target("avx2"))), 4)
ONDREL_ML_PANEL_SUMS(panel_sums_avx512, __attribute__((target("avx512f"))), 8)
#undef ONDREL_ML_PANEL_SUMS
PanelSumsFn best_panel_sums() {
  static const PanelSumsFn fn = [] {
    if (base::cpu::has_avx512f()) return &panel_sums_avx512;
    if (base::cpu::has_avx2()) return &panel_sums_avx2;
    return &panel_sums_baseline;
  }();
  return fn;
}

// The k nearest seen so far as a heap whose top is the farthest of them.
// Rows are offered in index order, so a row at the same distance as the top
// never displaces it.
inline void offer(Candidate* heap, std::size_t& size, std::size_t k, double sum, std::uint64_t index) {
  if (size < k) {
    heap[size++] = {sum, std::sqrt(sum), index};
    std::push_heap(heap, heap + size, nearer);
    return;
  }
  const Candidate& top = heap[0];
  if (std::isnan(top.distance)) {
    if (std::isnan(sum)) return;
  } else if (!(sum < top.sum)) {
    // sqrt is monotone: no smaller sum, no smaller distance
    return;
  }
  const Candidate c{sum, std::sqrt(sum), index};
  if (!nearer(c, top)) return;
  std::pop_heap(heap, heap + size, nearer);
  heap[size - 1] = c;
  std::push_heap(heap, heap + size, nearer);
}

double mean_of(const double* targets, std::size_t count) {
  double s = 0.0;
  for (std::size_t i = 0; i < count; ++i) s += targets[i];
  return s / static_cast<double>(count);
}

// Labels joined within the tolerance in order of first appearance; the entry
// with the most votes, the later of equal counts.
double vote_of(const double* labels, std::size_t count) {
  if (count == 0) return std::nan("");
  std::vector<std::pair<double, std::size_t>> entries;
  for (std::size_t i = 0; i < count; ++i) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return internal::same_label(e.first, labels[i]); });
    if (it == entries.end())
      entries.emplace_back(labels[i], 1);
    else
      ++it->second;
  }
  std::size_t best = 0;
  for (std::size_t e = 1; e < entries.size(); ++e)
    if (entries[e].second >= entries[best].second) best = e;
  return entries[best].first;
}

}  // namespace

void KnnBase::fit_data(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_samples(x);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  internal::require_targets(y, n);
  internal::require_finite(x);
  internal::require_finite_targets(y);
  const std::size_t panels = (n + kPanel - 1) / kPanel;
  std::vector<double> packed(panels * p * kPanel, 0.0);
  const double* in = x.raw();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t l = 0; l < p; ++l) packed[((i / kPanel) * p + l) * kPanel + i % kPanel] = in[i * p + l];
  panels_ = std::move(packed);
  y_train_ = std::vector<double>(y.data().begin(), y.data().end());
  n_samples_ = n;
  n_features_ = p;
}

Tensor<double> KnnBase::walk(const Tensor<double>& x, Reduce reduce) const {
  internal::require_fitted(panels_ && y_train_);
  internal::require_samples(x);
  internal::require_width(x, n_features_);
  internal::require_finite(x);
  const std::size_t m = x.shape()[0], p = n_features_, n = n_samples_;
  const std::size_t k = std::min(k_, n);
  const std::size_t panels = (n + kPanel - 1) / kPanel;
  const std::size_t tile_panels = std::max<std::size_t>(1, kTileBytes / (sizeof(double) * kPanel * std::max<std::size_t>(p, 1)));
  const std::size_t chunk = std::max<std::size_t>(1, std::min(m, kHeldNeighbours / std::max<std::size_t>(k, 1)));
  const PanelSumsFn sums_of = best_panel_sums();
  const double* in = x.raw();
  const double* packed = panels_->data();
  const double* targets = y_train_->data();

  std::vector<double> out(m);
  std::vector<Candidate> heaps(chunk * k);
  std::vector<std::size_t> sizes(chunk);
  const std::size_t stride = tile_panels * kPanel;
  std::vector<double> sums(kQueryGroup * stride);
  std::vector<double> nearest(k);
  base::CancelCounter cancel(std::uint64_t{1} << 22);  // in distance terms
  for (std::size_t q0 = 0; q0 < m; q0 += chunk) {
    const std::size_t qn = std::min(chunk, m - q0);
    std::fill(sizes.begin(), sizes.end(), 0);
    for (std::size_t t0 = 0; t0 < panels; t0 += tile_panels) {
      const std::size_t tp = std::min(tile_panels, panels - t0);
      const std::size_t first = t0 * kPanel, last = std::min(n, (t0 + tp) * kPanel);
      for (std::size_t g0 = 0; g0 < qn; g0 += kQueryGroup) {
        const std::size_t nq = std::min(kQueryGroup, qn - g0);
        cancel.add(nq * (last - first) * std::max<std::size_t>(p, 1));
        sums_of(packed + t0 * p * kPanel, tp, p, in + (q0 + g0) * p, nq, sums.data(), stride);
        for (std::size_t g = 0; g < nq; ++g) {
          const std::size_t q = g0 + g;
          Candidate* heap = heaps.data() + q * k;
          const double* s = sums.data() + g * stride;
          std::size_t& size = sizes[q];
          // While the heap is full with a number on top, only a smaller sum
          // can enter: one comparison per row.
          bool open = size < k || std::isnan(heap[0].distance);
          double bound = open ? 0.0 : heap[0].sum;
          for (std::size_t i = first; i < last; ++i) {
            const double v = s[i - first];
            if (!open && !(v < bound)) continue;
            offer(heap, size, k, v, i);
            open = size < k || std::isnan(heap[0].distance);
            bound = open ? 0.0 : heap[0].sum;
          }
        }
      }
    }
    for (std::size_t q = 0; q < qn; ++q) {
      Candidate* heap = heaps.data() + q * k;
      std::sort_heap(heap, heap + k, nearer);
      for (std::size_t i = 0; i < k; ++i) nearest[i] = targets[heap[i].index];
      out[q0 + q] = reduce(nearest.data(), k);
    }
  }
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {m}); });
}

Tensor<double> KNNRegressor::predict(const Tensor<double>& x) const { return walk(x, &mean_of); }

Tensor<double> KNNClassifier::predict(const Tensor<double>& x) const { return walk(x, &vote_of); }

KnnBase::KnnBase(std::size_t k) : k_(k) {
  if (k == 0) throw MlError::invalid_parameter("k", "must be at least 1");
}

}  // namespace ondrel_ml::neighbors::knn
