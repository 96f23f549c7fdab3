#include "ondrel_ml/cluster/agglomerative.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/unicode.hpp"
#include "ondrel_ml/cluster/centroids.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_ml::cluster::agglomerative {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The condensed pair distances and, per active slot i, the first slot j > i
// holding the smallest D(i, j). Scanning those minima for i ascending with a
// strict comparison picks exactly the pair a scan of all active pairs picks
// (i ascending, then j ascending, ties to the first pair).
class PairTable {
  // n(n - 1)/2, refused (std::bad_alloc) before anything is reserved when
  // this machine cannot hold that many distances.
  static std::size_t pair_count(std::size_t n) {
    if (n < 2) return 0;
    std::size_t cells = 0;
    if (__builtin_mul_overflow(n, n - 1, &cells)) internal::require_holdable(static_cast<std::size_t>(-1), 2);
    internal::require_holdable(cells / 2, sizeof(double));
    return cells / 2;
  }

 public:
  PairTable(const double* x, std::size_t n, std::size_t d, bool squared)
      : n_(n),
        dist_(voveve_zida::tensor::buffer::reserved<double>(pair_count(n))),
        active_(n, 1),
        row_min_(n, kInf),
        row_arg_(n, kNone) {
    // The table is reserved, not zero-filled: its pages (gigabytes for tens
    // of thousands of samples) are first touched here, between Ctrl-C checks.
    base::CancelCounter cancel;
    for (std::size_t i = 0; i < n; ++i) {
      cancel.add((n - i) * (d + 1));
      for (std::size_t j = i + 1; j < n; ++j) {
        const double s = centroids::squared_distance(x + i * d, x + j * d, d);
        dist_.push_back(squared ? s : std::sqrt(s));
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      cancel.add(n - i);
      refresh(i);
    }
  }

  double& at(std::size_t i, std::size_t j) noexcept { return dist_[i * n_ - i * (i + 1) / 2 + j - i - 1]; }
  // D of two distinct slots in either order.
  double& pair(std::size_t a, std::size_t b) noexcept { return a < b ? at(a, b) : at(b, a); }
  bool active(std::size_t i) const noexcept { return active_[i] != 0; }

  // The pair the full scan picks; when nothing compares below +inf (NaN or
  // infinite distances), the first active pair in scan order, so that the
  // tree is always complete.
  std::pair<std::size_t, std::size_t> closest() const noexcept {
    double best = kInf;
    std::size_t bi = kNone;
    for (std::size_t i = 0; i < n_; ++i)
      if (active_[i] && row_arg_[i] != kNone && row_min_[i] < best) {
        best = row_min_[i];
        bi = i;
      }
    if (bi != kNone) return {bi, row_arg_[bi]};
    std::size_t a = 0;
    while (!active_[a]) ++a;
    std::size_t b = a + 1;
    while (!active_[b]) ++b;
    return {a, b};
  }

  // Slot j leaves; row i's values have changed. Keeps every row minimum
  // equal to what a fresh scan of its row would give.
  void merged(std::size_t i, std::size_t j) {
    active_[j] = 0;
    row_arg_[j] = kNone;
    refresh(i);
    for (std::size_t k = 0; k < j; ++k) {
      if (!active_[k] || k == i) continue;
      if (row_arg_[k] == i || row_arg_[k] == j) {
        cancel_.add(n_ - k);
        refresh(k);
      } else if (k < i) {
        const double v = at(k, i);
        if (v < row_min_[k] || (v == row_min_[k] && i < row_arg_[k])) {
          row_min_[k] = v;
          row_arg_[k] = i;
        }
      }
    }
  }

 private:
  void refresh(std::size_t i) noexcept {
    double best = kInf;
    std::size_t arg = kNone;
    // Pair (i, j) sits at base + j; the unsigned wrap of base for i = 0 is undone by the sum.
    const std::size_t base = i * n_ - i * (i + 1) / 2 - i - 1;
    const double* dist = dist_.data();
    for (std::size_t j = i + 1; j < n_; ++j)
      if (active_[j] && dist[base + j] < best) {
        best = dist[base + j];
        arg = j;
      }
    row_min_[i] = best;
    row_arg_[i] = arg;
  }

  std::size_t n_;
  std::vector<double> dist_;
  std::vector<char> active_;
  std::vector<double> row_min_;
  std::vector<std::size_t> row_arg_;
  base::CancelCounter cancel_;
};

double lance_williams(Linkage linkage, double dik, double djk, double dij, double ni, double nj, double nk) noexcept {
  switch (linkage) {
    case Linkage::Single:
      return dik < djk ? dik : djk;
    case Linkage::Complete:
      return dik > djk ? dik : djk;
    case Linkage::Average:
      return (ni * dik + nj * djk) / (ni + nj);
    case Linkage::Ward:
      return ((ni + nk) * dik + (nj + nk) * djk - nk * dij) / (ni + nj + nk);
  }
  return dik;  // every linkage is handled above
}

std::vector<Merge> build_tree(const double* x, std::size_t n, std::size_t d, Linkage linkage) {
  PairTable table(x, n, d, linkage == Linkage::Ward);
  std::vector<std::size_t> id(n), size(n, 1);
  for (std::size_t i = 0; i < n; ++i) id[i] = i;
  std::vector<Merge> merges;
  merges.reserve(n == 0 ? 0 : n - 1);
  // A merge costs a few passes over the slots, and refreshing rows can cost a
  // pass over the pairs of each.
  base::CancelCounter cancel;
  for (std::size_t step = 0; step + 1 < n; ++step) {
    cancel.add(n);
    const auto [i, j] = table.closest();
    const double dij = table.at(i, j);
    merges.push_back({id[i], id[j], linkage == Linkage::Ward ? std::sqrt(dij) : dij, size[i] + size[j]});
    const double ni = static_cast<double>(size[i]), nj = static_cast<double>(size[j]);
    for (std::size_t k = 0; k < n; ++k) {
      if (k == i || k == j || !table.active(k)) continue;
      double& dik = table.pair(i, k);
      dik = lance_williams(linkage, dik, table.pair(j, k), dij, ni, nj, static_cast<double>(size[k]));
    }
    id[i] = n + step;
    size[i] += size[j];
    table.merged(i, j);
  }
  return merges;
}

// Undoes the last n_clusters - 1 merges and labels every sample with the
// position of its root in the list of roots.
std::vector<std::uint64_t> cut(const std::vector<Merge>& merges, std::size_t n, std::size_t n_clusters) {
  std::vector<std::size_t> roots{n == 1 ? 0 : 2 * n - 2};
  std::size_t splits = 0;
  for (std::size_t k = merges.size(); k-- > 0 && splits + 1 < n_clusters;) {
    const auto it = std::find(roots.begin(), roots.end(), n + k);
    if (it == roots.end()) continue;
    roots.erase(it);
    roots.push_back(merges[k].left);
    roots.push_back(merges[k].right);
    ++splits;
  }
  std::vector<std::uint64_t> labels(n, 0);
  std::vector<std::size_t> stack;
  for (std::size_t r = 0; r < roots.size(); ++r) {
    stack.push_back(roots[r]);
    while (!stack.empty()) {
      const std::size_t c = stack.back();
      stack.pop_back();
      if (c < n) {
        labels[c] = r;
      } else {
        stack.push_back(merges[c - n].left);
        stack.push_back(merges[c - n].right);
      }
    }
  }
  return labels;
}

}  // namespace

std::optional<Linkage> linkage_named(std::string_view name) {
  std::string lower;
  base::unicode::CaseMapper().append_lower(lower, name);
  if (lower == "single") return Linkage::Single;
  if (lower == "complete") return Linkage::Complete;
  if (lower == "average") return Linkage::Average;
  if (lower == "ward") return Linkage::Ward;
  return std::nullopt;
}

Linkage parse_linkage(std::string_view name) {
  if (auto linkage = linkage_named(name)) return *linkage;
  throw MlError::refused("linkage must be 'single', 'complete', 'average', or 'ward'");
}

const std::vector<std::uint64_t>& AgglomerativeClustering::fitted_labels() const {
  if (!labels_) throw MlError::not_fitted();
  return *labels_;
}

AgglomerativeClustering::AgglomerativeClustering(std::size_t n_clusters, Linkage linkage)
    : n_clusters_(n_clusters), linkage_(linkage) {
  if (n_clusters == 0) throw MlError::invalid_parameter("n_clusters", "must be at least 1");
}

void AgglomerativeClustering::fit(const Tensor<double>& x) {
  internal::require_samples(x);
  const std::size_t n = x.shape()[0], d = x.shape()[1];
  if (n < n_clusters_) throw MlError::invalid_parameter("n_clusters", "more clusters than samples");
  internal::require_finite(x);
  std::vector<Merge> merges = build_tree(x.raw(), n, d, linkage_);
  labels_ = cut(merges, n, n_clusters_);
  merges_ = std::move(merges);
}

}  // namespace ondrel_ml::cluster::agglomerative
