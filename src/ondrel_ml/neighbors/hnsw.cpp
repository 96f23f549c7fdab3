#include "ondrel_ml/neighbors/hnsw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_ml::neighbors::hnsw {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMinUniform = 1e-15;

using Scored = std::pair<double, std::size_t>;

// A binary heap in an array whose top is the entry `Better` ranks first.
// Push moves the new entry up while it is strictly better than its parent.
// Pop moves the last entry to the root, sinks it to the bottom along the
// better child (the right one unless the left is strictly better), then moves
// it up again. Only distances are compared; a NaN is better than nothing and
// nothing is better than it, which with this discipline fixes the order of
// equal distances.
template <class Better>
class Heap {
 public:
  bool empty() const noexcept { return v_.empty(); }
  std::size_t size() const noexcept { return v_.size(); }
  const Scored& top() const noexcept { return v_.front(); }
  std::vector<Scored>& storage() noexcept { return v_; }

  void push(Scored e) {
    v_.push_back(e);
    sift_up(v_.size() - 1);
  }

  Scored pop() {
    Scored out = v_.front();
    Scored last = v_.back();
    v_.pop_back();
    if (!v_.empty()) {
      v_[0] = last;
      sink_to_bottom();
    }
    return out;
  }

 private:
  static bool better(const Scored& a, const Scored& b) noexcept { return Better{}(a.first, b.first); }

  void sift_up(std::size_t pos) noexcept {
    const Scored e = v_[pos];
    while (pos > 0) {
      const std::size_t parent = (pos - 1) / 2;
      if (!better(e, v_[parent])) break;
      v_[pos] = v_[parent];
      pos = parent;
    }
    v_[pos] = e;
  }

  void sink_to_bottom() noexcept {
    const std::size_t end = v_.size();
    const Scored e = v_[0];
    std::size_t pos = 0, child = 1;
    while (child + 1 < end) {
      if (!better(v_[child], v_[child + 1])) ++child;
      v_[pos] = v_[child];
      pos = child;
      child = 2 * pos + 1;
    }
    if (child + 1 == end) {
      v_[pos] = v_[child];
      pos = child;
    }
    v_[pos] = e;
    sift_up(pos);
  }

  std::vector<Scored> v_;
};

struct Nearer {
  bool operator()(double a, double b) const noexcept { return a < b; }
};
struct Farther {
  bool operator()(double a, double b) const noexcept { return a > b; }
};

// Stable ascending order of distances; NaN distances, which order against
// nothing, are kept together after all the others.
bool ascending(const Scored& a, const Scored& b) noexcept {
  return a.first < b.first || (!std::isnan(a.first) && std::isnan(b.first));
}

// The visited set of one search as an array of stamps: a node is visited when
// its stamp is the current search's. One array per thread, grown to the node
// count, so that no search clears or allocates n entries.
class Visited {
 public:
  static Visited& local() {
    thread_local Visited v;
    return v;
  }
  void start(std::size_t n) {
    if (stamps_.size() < n) stamps_.resize(n, 0);
    if (++epoch_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      epoch_ = 1;
    }
  }
  // The stamps and this search's epoch, for a loop to hold in registers.
  std::uint32_t* stamps() noexcept { return stamps_.data(); }
  std::uint32_t epoch() const noexcept { return epoch_; }

 private:
  std::vector<std::uint32_t> stamps_;
  std::uint32_t epoch_ = 0;
};

}  // namespace

HnswIndex::HnswIndex(std::size_t dim, DistanceMetric metric) : dim_(dim), metric_(metric) {
  if (dim == 0) throw MlError::invalid_parameter("dim", "must be at least 1");
}

std::span<const std::size_t> HnswIndex::links(std::size_t id, std::size_t layer) const noexcept {
  if (layer == 0) {
    const std::size_t* slot = links0_.data() + id * kSlot;
    return {slot + 1, slot[0]};
  }
  return upper_[id][layer - 1];
}

void HnswIndex::set_links(std::size_t id, std::size_t layer, std::span<const std::size_t> ids) {
  if (layer == 0) {
    std::size_t* slot = links0_.data() + id * kSlot;
    slot[0] = ids.size();
    std::copy(ids.begin(), ids.end(), slot + 1);
    return;
  }
  upper_[id][layer - 1].assign(ids.begin(), ids.end());
}

void HnswIndex::append_link(std::size_t id, std::size_t layer, std::size_t link) {
  if (layer == 0) {
    std::size_t* slot = links0_.data() + id * kSlot;
    slot[++slot[0]] = link;
    return;
  }
  upper_[id][layer - 1].push_back(link);
}

double HnswIndex::dist(const double* a, std::size_t id) const noexcept {
  return distance::compute_distance({a, dim_}, {vec(id), dim_}, metric_);
}

void HnswIndex::dists(const double* a, std::span<const std::size_t> ids, double* out) const noexcept {
  if (metric_ != DistanceMetric::L2) {
    for (std::size_t r = 0; r < ids.size(); ++r) out[r] = dist(a, ids[r]);
    return;
  }
  // Several distances advance together, each still summing its columns in
  // order, so that their dependency chains overlap. A short last group
  // repeats its last vector in the spare lanes.
  constexpr std::size_t kLanes = 8;
  for (std::size_t r = 0; r < ids.size(); r += kLanes) {
    const std::size_t m = std::min(kLanes, ids.size() - r);
    const double* v[kLanes];
    for (std::size_t q = 0; q < kLanes; ++q) v[q] = vec(ids[r + std::min(q, m - 1)]);
    double acc[kLanes] = {};
    for (std::size_t i = 0; i < dim_; ++i) {
      const double ai = a[i];
      for (std::size_t q = 0; q < kLanes; ++q) {
        const double t = ai - v[q][i];
        acc[q] += t * t;
      }
    }
    for (std::size_t q = 0; q < m; ++q) out[r + q] = std::sqrt(acc[q]);
  }
}

std::size_t HnswIndex::greedy_closest(const double* q, std::size_t ep, std::size_t layer) const {
  std::size_t best = ep;
  double d_best = dist(q, best);
  std::vector<double> scratch;
  for (;;) {
    if (levels_[best] < layer) return best;
    const std::size_t before = best;
    const std::span<const std::size_t> list = links(before, layer);
    scratch.resize(list.size());
    dists(q, list, scratch.data());
    for (std::size_t r = 0; r < list.size(); ++r)
      if (scratch[r] < d_best) {
        best = list[r];
        d_best = scratch[r];
      }
    if (best == before) return best;
  }
}

std::vector<Scored> HnswIndex::search_layer(const double* q, std::span<const std::size_t> entries, std::size_t ef,
                                            std::size_t layer) const {
  Visited& visited = Visited::local();
  visited.start(levels_.size());
  std::uint32_t* const stamps = visited.stamps();
  const std::uint32_t epoch = visited.epoch();
  // Marks id visited and says whether it was not before.
  auto visit = [stamps, epoch](std::size_t id) noexcept {
    if (stamps[id] == epoch) return false;
    stamps[id] = epoch;
    return true;
  };
  Heap<Nearer> candidates;
  Heap<Farther> results;
  std::vector<std::size_t> fresh;
  std::vector<double> fresh_d;
  for (const std::size_t e : entries) {
    visit(e);
    const double d = dist(q, e);
    candidates.push({d, e});
    results.push({d, e});
  }
  while (!candidates.empty()) {
    const Scored c = candidates.pop();
    if (c.first > (results.empty() ? kInf : results.top().first)) break;
    if (levels_[c.second] < layer) continue;
    if (layer == 0 && !candidates.empty()) __builtin_prefetch(links0_.data() + candidates.top().second * kSlot);
    // Distances do not depend on the heaps, so the unvisited neighbours are
    // measured together first and then taken in list order.
    fresh.clear();
    for (const std::size_t x : links(c.second, layer))
      if (visit(x)) {
        __builtin_prefetch(vec(x));
        fresh.push_back(x);
      }
    fresh_d.resize(fresh.size());
    dists(q, fresh, fresh_d.data());
    for (std::size_t r = 0; r < fresh.size(); ++r) {
      const std::size_t x = fresh[r];
      const double d = fresh_d[r];
      const double f = results.empty() ? kInf : results.top().first;
      if (results.size() < ef) {
        candidates.push({d, x});
        results.push({d, x});
      } else if (d < f) {
        candidates.push({d, x});
        results.push({d, x});
        results.pop();
      }
    }
  }
  std::vector<Scored> out = std::move(results.storage());
  std::stable_sort(out.begin(), out.end(), ascending);
  return out;
}

std::size_t HnswIndex::draw_level() {
  voveve_zida::random::Rng rng(kSeed + insert_count_);
  ++insert_count_;
  const double u = rng.next_f64();
  const double level = std::floor(-std::log(std::max(u, kMinUniform)) * kLevelMult);
  return std::min<std::size_t>(internal::saturating_u64(level), kMaxLevel);
}

void HnswIndex::insert(const double* row) {
  const std::size_t id = levels_.size();
  const std::size_t level = draw_level();
  data_.insert(data_.end(), row, row + dim_);
  levels_.push_back(level);
  links0_.resize(links0_.size() + kSlot, 0);
  upper_.emplace_back(level);
  if (!entry_point_) {
    entry_point_ = id;
    max_level_ = level;
    return;
  }
  const double* q = vec(id);
  std::size_t ep = *entry_point_;
  for (std::size_t l = max_level_; l > level; --l) ep = greedy_closest(q, ep, l);
  std::vector<std::size_t> entries{ep};
  std::vector<Scored> pruned;
  std::vector<double> pruned_d;
  std::vector<std::size_t> kept;
  for (std::size_t l = std::min(level, max_level_) + 1; l-- > 0;) {
    const std::size_t cap = l > 0 ? kM : kMMax0;
    const std::vector<Scored> w = search_layer(q, entries, kEfConstruction, l);
    std::vector<std::size_t> mine;
    for (std::size_t r = 0; r < w.size() && r < kM; ++r) mine.push_back(w[r].second);
    set_links(id, l, mine);
    for (const std::size_t nb : mine) {
      if (levels_[nb] < l) continue;
      append_link(nb, l, id);
      const std::span<const std::size_t> theirs = links(nb, l);
      if (theirs.size() <= cap) continue;
      pruned_d.resize(theirs.size());
      dists(vec(nb), theirs, pruned_d.data());
      pruned.clear();
      for (std::size_t r = 0; r < theirs.size(); ++r) pruned.push_back({pruned_d[r], theirs[r]});
      std::stable_sort(pruned.begin(), pruned.end(), ascending);
      kept.clear();
      for (std::size_t r = 0; r < cap; ++r) kept.push_back(pruned[r].second);
      set_links(nb, l, kept);
    }
    entries = std::move(mine);
  }
  if (level > max_level_) {
    entry_point_ = id;
    max_level_ = level;
  }
}

void HnswIndex::add(const Tensor<double>& vectors) {
  if (vectors.ndim() != 2) throw MlError::dimension_mismatch(2, vectors.ndim());
  if (vectors.shape()[1] != dim_) throw MlError::dimension_mismatch(dim_, vectors.shape()[1]);
  if (vectors.shape()[0] == 0) throw MlError::empty_input();
  const std::size_t n = vectors.shape()[0];
  data_.reserve(data_.size() + n * dim_);
  for (std::size_t r = 0; r < n; ++r) {
    base::check_cancel();
    insert(vectors.raw() + r * dim_);
  }
}

NearestNeighborResult HnswIndex::search(std::span<const double> query, std::size_t k) const {
  if (!entry_point_) throw MlError::empty_input();
  if (query.size() != dim_) throw MlError::dimension_mismatch(dim_, query.size());
  if (k == 0) throw MlError::invalid_parameter("k", "must be at least 1");
  std::size_t ep = *entry_point_;
  for (std::size_t l = max_level_; l >= 1; --l) ep = greedy_closest(query.data(), ep, l);
  const std::size_t entry[] = {ep};
  const std::vector<Scored> w = search_layer(query.data(), entry, std::max(ef_search_, k), 0);
  NearestNeighborResult out;
  for (std::size_t r = 0; r < w.size() && r < k; ++r) {
    out.indices.push_back(w[r].second);
    out.distances.push_back(w[r].first);
  }
  return out;
}

std::vector<NearestNeighborResult> HnswIndex::batch_search(const Tensor<double>& queries, std::size_t k) const {
  if (queries.ndim() != 2) throw MlError::dimension_mismatch(2, queries.ndim());
  if (queries.shape()[1] != dim_) throw MlError::dimension_mismatch(dim_, queries.shape()[1]);
  std::vector<NearestNeighborResult> out;
  for (std::size_t r = 0; r < queries.shape()[0]; ++r) {
    base::check_cancel();
    out.push_back(search({queries.raw() + r * dim_, dim_}, k));
  }
  return out;
}

}  // namespace ondrel_ml::neighbors::hnsw
