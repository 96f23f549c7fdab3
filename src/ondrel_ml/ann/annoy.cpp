#include "ondrel_ml/ann/annoy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_ml/error.hpp"

namespace ondrel_ml::ann {

namespace {

// Two chosen points closer than this (squared, 2^-52) do not split.
constexpr double kMinNormal = 2.220446049250313e-16;
constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

double project(const std::vector<double>& normal, std::span<const double> p) noexcept {
  double s = 0.0;
  for (std::size_t j = 0; j < normal.size(); ++j) s += normal[j] * p[j];
  return s;
}

// out[r] = project(normal, data[ids[r]]) for every r. Eight projections
// advance together, each still summing its terms in order, so that their
// dependency chains overlap.
void project_many(const std::vector<double>& normal, const std::vector<std::vector<double>>& data,
                  const std::vector<std::size_t>& ids, std::vector<double>& out) {
  constexpr std::size_t kLanes = 8;
  out.resize(ids.size());
  const std::size_t dim = normal.size();
  std::size_t r = 0;
  for (; r + kLanes <= ids.size(); r += kLanes) {
    const double* p[kLanes];
    for (std::size_t q = 0; q < kLanes; ++q) p[q] = data[ids[r + q]].data();
    double acc[kLanes] = {};
    for (std::size_t j = 0; j < dim; ++j) {
      const double nj = normal[j];
      for (std::size_t q = 0; q < kLanes; ++q) acc[q] += nj * p[q][j];
    }
    for (std::size_t q = 0; q < kLanes; ++q) out[r + q] = acc[q];
  }
  for (; r < ids.size(); ++r) out[r] = project(normal, data[ids[r]]);
}

// One list of ids still to be placed, and where its node's position goes.
struct Pending {
  std::vector<std::size_t> ids;
  std::size_t parent;  // position of the split that refers to it, or kNoParent
  bool left;
};

// Builds one tree with an explicit stack: a split's left list is placed (with
// all its draws) before its right list, so positions and draws are those of
// a recursive pre-order build, and no data can exhaust the call stack.
RpTree build_tree(const std::vector<std::vector<double>>& data, std::vector<std::size_t> ids, std::size_t dim,
                  std::size_t leaf_size, voveve_zida::random::Rng& rng) {
  RpTree tree;
  std::vector<Pending> stack;
  std::vector<double> side;
  stack.push_back({std::move(ids), kNoParent, false});
  base::CancelCounter cancel;
  while (!stack.empty()) {
    Pending job = std::move(stack.back());
    stack.pop_back();
    cancel.add(job.ids.size() * (dim + 1) + 1);
    const std::size_t pos = tree.size();
    if (job.parent != kNoParent) {
      RpSplit& s = std::get<RpSplit>(tree[job.parent]);
      (job.left ? s.left : s.right) = pos;
    }
    const std::size_t m = job.ids.size();
    auto leaf = [&] { tree.emplace_back(RpLeaf{std::move(job.ids)}); };
    if (m <= leaf_size) {
      leaf();
      continue;
    }
    const std::size_t a = static_cast<std::size_t>(rng.next_u64() % m);
    std::size_t b = static_cast<std::size_t>(rng.next_u64() % m);
    if (b == a) b = a + 1 == m ? 0 : a + 1;
    const std::vector<double>& p = data[job.ids[a]];
    const std::vector<double>& q = data[job.ids[b]];
    std::vector<double> normal(dim);
    double norm2 = 0.0;
    for (std::size_t j = 0; j < dim; ++j) {
      normal[j] = q[j] - p[j];
      norm2 += normal[j] * normal[j];
    }
    if (norm2 <= kMinNormal) {
      leaf();
      continue;
    }
    double offset = 0.0;
    for (std::size_t j = 0; j < dim; ++j) offset += ((p[j] + q[j]) * 0.5) * normal[j];
    std::vector<std::size_t> left, right;
    project_many(normal, data, job.ids, side);
    for (std::size_t r = 0; r < m; ++r) (side[r] <= offset ? left : right).push_back(job.ids[r]);
    if (left.empty() || right.empty()) {
      leaf();
      continue;
    }
    tree.emplace_back(RpSplit{std::move(normal), offset, 0, 0});
    stack.push_back({std::move(right), pos, false});
    stack.push_back({std::move(left), pos, true});
  }
  return tree;
}

}  // namespace

AnnoyIndex AnnoyIndex::build_flat(std::span<const double> data, std::size_t dim, std::size_t n_trees,
                                  std::size_t max_leaf_size, voveve_zida::random::Rng& rng) {
  if (dim == 0) throw MlError::refused("dim must be >= 1");
  if (data.size() % dim != 0) throw MlError::refused("data length must be divisible by dim");
  std::vector<std::vector<double>> points(data.size() / dim);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < points.size(); ++i) {
    cancel.add(dim);
    points[i].assign(data.begin() + i * dim, data.begin() + (i + 1) * dim);
  }
  return build(std::move(points), n_trees, max_leaf_size, rng);
}

AnnoyIndex AnnoyIndex::build(std::vector<std::vector<double>> data, std::size_t n_trees, std::size_t max_leaf_size,
                             voveve_zida::random::Rng& rng) {
  if (data.empty()) throw MlError::empty_input();
  if (n_trees == 0) throw MlError::invalid_parameter("n_trees", "must be at least 1");
  const std::size_t dim = data[0].size();
  if (dim == 0) throw MlError::invalid_parameter("data", "data points must have at least one dimension");
  for (const auto& p : data)
    if (p.size() != dim) throw MlError::dimension_mismatch(dim, p.size());
  const std::size_t leaf_size = max_leaf_size == 0 ? 1 : max_leaf_size;
  std::vector<std::size_t> ids(data.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  // Every tree holds at least one node and, in its leaves, every id.
  const std::uint64_t per_tree =
      base::bytes_plus(sizeof(RpTree) + sizeof(RpNode), base::bytes_for(ids.size(), sizeof(std::size_t)));
  base::require_memory(base::bytes_for(n_trees, per_tree),
                       "a forest of " + std::to_string(n_trees) + " random-projection trees over " +
                           std::to_string(ids.size()) + " points");
  AnnoyIndex index;
  index.trees_.reserve(n_trees);
  for (std::size_t t = 0; t < n_trees; ++t) {
    base::check_cancel();
    index.trees_.push_back(build_tree(data, ids, dim, leaf_size, rng));
  }
  index.data_ = std::move(data);
  index.dim_ = dim;
  return index;
}

std::vector<std::pair<std::size_t, double>> AnnoyIndex::query(std::span<const double> point, std::size_t k) const {
  std::vector<std::pair<std::size_t, double>> out;
  if (k == 0 || point.size() != dim_) return out;
  // All trees descend together, eight projections at a time, so that their
  // sums' dependency chains and their loads overlap; each projection still
  // sums its terms in order, and the leaves are pooled in tree order.
  constexpr std::size_t kLanes = 8;
  const std::size_t nt = trees_.size();
  std::vector<std::size_t> pos(nt, 0), walking;
  for (std::size_t t = 0; t < nt; ++t)
    if (std::holds_alternative<RpSplit>(trees_[t][0])) walking.push_back(t);
  while (!walking.empty()) {
    std::size_t still = 0;
    for (std::size_t r = 0; r < walking.size(); r += kLanes) {
      const std::size_t m = std::min(kLanes, walking.size() - r);
      const RpSplit* s[kLanes];
      for (std::size_t q = 0; q < kLanes; ++q) {
        const std::size_t t = walking[r + std::min(q, m - 1)];
        s[q] = &std::get<RpSplit>(trees_[t][pos[t]]);
      }
      double acc[kLanes] = {};
      for (std::size_t j = 0; j < dim_; ++j) {
        const double pj = point[j];
        for (std::size_t q = 0; q < kLanes; ++q) acc[q] += s[q]->normal[j] * pj;
      }
      for (std::size_t q = 0; q < m; ++q) {
        const std::size_t t = walking[r + q];
        pos[t] = acc[q] <= s[q]->offset ? s[q]->left : s[q]->right;
        if (std::holds_alternative<RpSplit>(trees_[t][pos[t]])) walking[still++] = t;
      }
    }
    walking.resize(still);
  }
  std::vector<std::size_t> candidates;
  for (std::size_t t = 0; t < nt; ++t) {
    const auto& leaf = std::get<RpLeaf>(trees_[t][pos[t]]).indices;
    candidates.insert(candidates.end(), leaf.begin(), leaf.end());
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  out.resize(candidates.size());
  // Eight distances advance together, each summing its terms in order; a
  // short last group repeats its last point in the spare lanes.
  for (std::size_t r = 0; r < candidates.size(); r += kLanes) {
    const std::size_t m = std::min(kLanes, candidates.size() - r);
    const double* p[kLanes];
    for (std::size_t q = 0; q < kLanes; ++q) p[q] = data_[candidates[r + std::min(q, m - 1)]].data();
    double acc[kLanes] = {};
    for (std::size_t j = 0; j < dim_; ++j) {
      const double pj = point[j];
      for (std::size_t q = 0; q < kLanes; ++q) {
        const double t = pj - p[q][j];
        acc[q] += t * t;
      }
    }
    for (std::size_t q = 0; q < m; ++q) out[r + q] = {candidates[r + q], std::sqrt(acc[q])};
  }
  // NaN distances order against nothing; they are kept together at the end.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second < b.second || (!std::isnan(a.second) && std::isnan(b.second));
  });
  if (out.size() > k) out.resize(k);
  return out;
}

}  // namespace ondrel_ml::ann
