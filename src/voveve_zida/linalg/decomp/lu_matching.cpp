#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "voveve_zida/linalg/decomp/internal/lu_parts.hpp"
#include "voveve_zida/linalg/decomp/internal/triangular.hpp"
#include "voveve_zida/linalg/internal/gemm_kernel.hpp"

namespace voveve_zida::linalg::decomp::lu {
namespace {

// The matching maximises the product of the magnitudes on the diagonal: with
// costs c_ij = log2(max_k |a_kj|) − log2|a_ij| (a zero entry cannot be
// matched), it is the assignment of least total cost, found by shortest
// augmenting paths with dual variables u (rows) and v (columns) that keep
// every reduced cost c_ij − u_i − v_j at 0 or above and those of matched
// entries at 0. Scaling rows by 2^u and columns by 2^v / max_k |a_kj| then
// takes every matched entry to 1 and every other to 1 or below. No diagonal
// scaling changes which diagonal has the largest product, so a matrix that is
// well conditioned in its own units has its own diagonal found whatever units
// its rows and columns carry.

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The n×n costs, row-major; false when a column (or, later, a row) holds
// no nonzero.
template <class T>
bool matching_costs(const T* a, std::size_t n, std::vector<double>& cost) {
  cost.resize(detail::checked_size(n, n));
  Scratch<double, 64> top_room(n);
  double* top = top_room.data();
  std::fill(top, top + n, -kInf);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(4 * n + 1);
    const T* line = a + i * n;
    double* out = cost.data() + i * n;
    for (std::size_t j = 0; j < n; ++j) {
      const double m = std::abs(static_cast<double>(line[j]));
      const double l = m > 0.0 ? std::log2(m) : -kInf;
      out[j] = l;
      top[j] = l > top[j] ? l : top[j];
    }
  }
  for (std::size_t j = 0; j < n; ++j)
    if (top[j] == -kInf) return false;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(n + 1);
    double* out = cost.data() + i * n;
    for (std::size_t j = 0; j < n; ++j) out[j] = top[j] - out[j];
  }
  return true;
}

// The assignment of least total cost: row_of_col[j] is the row matched to
// column j, with duals u and v as above. False when no assignment avoids
// an infinite cost (the matrix is structurally singular).
class Assignment {
 public:
  Assignment(const double* cost, std::size_t n)
      : cost_(cost), n_(n), u_(n), v_(n), row_of_col_(n, kNone), col_of_row_(n, kNone), col_(n), key_(n),
        dual_(n), dist_(n), pred_(n), row_dist_(n) {}

  bool solve() {
    if (!start()) return false;
    for (std::size_t i = 0; i < n_; ++i)
      if (col_of_row_[i] == kNone && !augment(i)) return false;
    return true;
  }

  const std::vector<std::size_t>& row_of_col() const noexcept { return row_of_col_; }
  const std::vector<double>& u() const noexcept { return u_; }

 private:
  // Duals from the least cost of each row, then of each column less the
  // rows' duals; then every row takes the first free column its reduced
  // costs make tight, or failing that a tight column whose row can move to
  // another free tight column of its own. Most rows are matched before any
  // path is sought.
  bool start() {
    const std::size_t n = n_;
    for (std::size_t i = 0; i < n; ++i) {
      cancel_.add(n + 1);
      const double* c = cost_ + i * n;
      double m = kInf;
      for (std::size_t j = 0; j < n; ++j) m = c[j] < m ? c[j] : m;
      if (m == kInf) return false;
      u_[i] = m;
    }
    std::fill(v_.begin(), v_.end(), kInf);
    for (std::size_t i = 0; i < n; ++i) {
      cancel_.add(n + 1);
      const double* c = cost_ + i * n;
      const double ui = u_[i];
      for (std::size_t j = 0; j < n; ++j) {
        const double r = c[j] - ui;
        v_[j] = r < v_[j] ? r : v_[j];
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      cancel_.add(n + 1);
      const std::size_t j = free_tight_column(i);
      if (j != kNone) row_of_col_[j] = i, col_of_row_[i] = j;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (col_of_row_[i] != kNone) continue;
      const double* c = cost_ + i * n;
      for (std::size_t j = 0; j < n; ++j) {
        cancel_.add(1);
        if (!tight(c[j], i, j)) continue;
        const std::size_t k = row_of_col_[j];
        cancel_.add(n + 1);
        const std::size_t moved = free_tight_column(k);
        if (moved == kNone) continue;
        row_of_col_[moved] = k, col_of_row_[k] = moved;
        row_of_col_[j] = i, col_of_row_[i] = j;
        break;
      }
    }
    return true;
  }

  bool tight(double c, std::size_t i, std::size_t j) const { return c - u_[i] - v_[j] <= 0.0; }

  std::size_t free_tight_column(std::size_t i) const {
    const double* c = cost_ + i * n_;
    for (std::size_t j = 0; j < n_; ++j)
      if (row_of_col_[j] == kNone && tight(c[j], i, j)) return j;
    return kNone;
  }

  // The shortest path, in reduced costs, from the free row i0 through
  // matched pairs to a free column (Dijkstra's search over the columns, the
  // nearest taken first, a free one first among equals); the duals then move
  // so that the path's entries are tight, and the path's pairs are exchanged.
  // The columns not yet taken are held at the front of col_, with their
  // distances so far and duals beside them in key_ and dual_, so that each
  // step is one pass over the columns left that updates them from the row
  // just reached and finds the nearest.
  bool augment(std::size_t i0) {
    const std::size_t n = n_;
    std::size_t* col = col_.data();
    double* key = key_.data();
    double* dual = dual_.data();
    std::size_t* pred = pred_.data();
    const double* c0 = cost_ + i0 * n;
    const double u0 = u_[i0];
    double best = kInf;
    std::size_t at = 0;
    for (std::size_t k = 0; k < n; ++k) {
      col[k] = k;
      dual[k] = v_[k];
      const double d = c0[k] - u0 - v_[k];
      key[k] = d;
      pred[k] = i0;
      if (d < best || (d == best && row_of_col_[k] == kNone)) best = d, at = k;
    }
    scanned_.clear();
    tree_.clear();
    std::size_t count = n;
    std::size_t free_col = kNone;
    while (true) {
      cancel_.add(count + 1);
      if (best == kInf) return false;
      const std::size_t j = col[at];
      dist_[j] = best;
      --count;
      col[at] = col[count], key[at] = key[count], dual[at] = dual[count];
      if (row_of_col_[j] == kNone) {
        free_col = j;
        break;
      }
      scanned_.push_back(j);
      const std::size_t i = row_of_col_[j];
      row_dist_[i] = best;
      tree_.push_back(i);
      const double* ci = cost_ + i * n;
      const double base = best - u_[i];
      best = kInf;
      for (std::size_t t = 0; t < count; ++t) {
        const std::size_t k = col[t];
        const double nd = base + ci[k] - dual[t];
        if (nd < key[t]) key[t] = nd, pred[k] = i;
        const double d = key[t];
        if (d < best || (d == best && row_of_col_[k] == kNone)) best = d, at = t;
      }
    }
    const double d = dist_[free_col];
    u_[i0] += d;
    for (std::size_t i : tree_) u_[i] += d - row_dist_[i];
    for (std::size_t j : scanned_) v_[j] -= d - dist_[j];
    for (std::size_t j = free_col;;) {
      const std::size_t i = pred[j];
      const std::size_t next = col_of_row_[i];
      row_of_col_[j] = i;
      col_of_row_[i] = j;
      if (i == i0) break;
      j = next;
    }
    return true;
  }

  const double* cost_;
  std::size_t n_;
  std::vector<double> u_, v_;
  std::vector<std::size_t> row_of_col_, col_of_row_;
  std::vector<std::size_t> col_;
  std::vector<double> key_, dual_, dist_;
  std::vector<std::size_t> pred_;
  std::vector<double> row_dist_;
  std::vector<std::size_t> scanned_, tree_;
  base::CancelCounter cancel_;
};

// Powers of two from the duals: each row's exponent is its dual rounded,
// and each column's then takes its matched entry into [1, 2). Every other
// entry lands at 4 or below (the row's rounding, the matched row's and the
// column's exponent cost at most 2^(1/2 + 1/2 + 1) against the exact
// scaling's bound of 1; the duals' own rounding is far below that). A dual
// beyond any exponent a finite entry can need is held at that bound.
template <class T>
void matched_scales(const T* a, std::size_t n, const std::vector<std::size_t>& row_of_col,
                    const std::vector<double>& u, std::vector<int>& row_exp, std::vector<int>& col_exp) {
  using L = std::numeric_limits<T>;
  constexpr double bound = 4.0 * (L::max_exponent - L::min_exponent + L::digits);
  row_exp.resize(n);
  col_exp.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    row_exp[i] = static_cast<int>(std::nearbyint(std::clamp(u[i], -bound, bound)));
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t i = row_of_col[j];
    col_exp[j] = -exponent_of(a[i * n + j]) - row_exp[i];
  }
}

// Threshold partial pivoting: the diagonal entry stays the pivot unless it is
// below kThreshold times the largest magnitude in its column below it. The
// columns are factored recursively as the partial-pivoting factorisation
// does (left half, the rows of U above the right half, the product update
// of the block below, the right half), narrow ranges a column at a time.
constexpr std::size_t kPanel = 32;

template <class T>
constexpr T kThreshold = T(0.1);

template <class T>
class ThresholdFactor {
 public:
  ThresholdFactor(T* a, std::size_t n, std::size_t* perm) : a_(a), n_(n), perm_(perm) {}

  bool columns(std::size_t c0, std::size_t c1) {
    if (c1 - c0 <= kPanel) return panel(c0, c1);
    const std::size_t mid = c0 + std::max(kPanel, (c1 - c0) / 2 / kPanel * kPanel);
    if (!columns(c0, mid)) return false;
    T* a = a_;
    const std::size_t n = n_;
    triangular::forward_unit_lower_many(a + c0 * n + c0, n, mid - c0, a + c0 * n + mid, n, c1 - mid);
    blas::detail::gemm_accumulate_strided<T>(n - mid, c1 - mid, mid - c0, T(-1), a + mid * n + c0, n,
                                             a + c0 * n + mid, n, a + mid * n + mid, n);
    return columns(mid, c1);
  }

 private:
  bool panel(std::size_t k0, std::size_t k1) {
    base::check_cancel();
    T* a = a_;
    const std::size_t n = n_;
    for (std::size_t k = k0; k < k1; ++k) {
      T top = T(0);
      std::size_t p = k;
      for (std::size_t i = k + 1; i < n; ++i) {
        const T x = std::abs(a[i * n + k]);
        if (x > top) top = x, p = i;
      }
      const T diagonal = std::abs(a[k * n + k]);
      if (diagonal > T(0) && diagonal >= kThreshold<T> * top) p = k;
      if (p != k) {
        std::swap_ranges(a + k * n, a + k * n + n, a + p * n);
        std::swap(perm_[k], perm_[p]);
      }
      const T pivot = a[k * n + k];
      if (pivot == T(0)) return false;
      const T* urow = a + k * n;
      for (std::size_t i = k + 1; i < n; ++i) {
        T* row = a + i * n;
        const T f = row[k] / pivot;
        row[k] = f;
        for (std::size_t j = k + 1; j < k1; ++j) row[j] = row[j] - urow[j] * f;
      }
    }
    return true;
  }

  T* a_;
  std::size_t n_;
  std::size_t* perm_;
};

}  // namespace

template <Float T>
bool matched_factor(const T* a, std::size_t n, std::vector<T>& lu, std::vector<std::size_t>& perm,
                    std::vector<int>& row_exp, std::vector<int>& col_exp, T& sign) {
  if (!all_finite(a, detail::checked_size(n, n))) return false;
  std::vector<double> cost;
  if (!matching_costs(a, n, cost)) return false;
  Assignment assignment(cost.data(), n);
  if (!assignment.solve()) return false;
  std::vector<double>().swap(cost);
  const std::vector<std::size_t>& row_of_col = assignment.row_of_col();
  matched_scales(a, n, row_of_col, assignment.u(), row_exp, col_exp);
  // R·A·C with row row_of_col[k] in place k: the matched entries on the diagonal.
  lu.resize(detail::checked_size(n, n));
  base::CancelCounter cancel;
  for (std::size_t k = 0; k < n; ++k) {
    cancel.add(n + 1);
    const std::size_t i = row_of_col[k];
    const T* line = a + i * n;
    T* out = lu.data() + k * n;
    for (std::size_t j = 0; j < n; ++j) out[j] = times_pow2(line[j], row_exp[i] + col_exp[j]);
  }
  perm.assign(row_of_col.begin(), row_of_col.end());
  if (n > 0 && !ThresholdFactor<T>(lu.data(), n, perm.data()).columns(0, n)) return false;
  // Growth past the largest number leaves no factors to solve with.
  if (!all_finite(lu.data(), lu.size())) return false;
  sign = permutation_sign<T>(perm.data(), n);
  return true;
}

template bool matched_factor<double>(const double*, std::size_t, std::vector<double>&, std::vector<std::size_t>&,
                                     std::vector<int>&, std::vector<int>&, double&);
template bool matched_factor<float>(const float*, std::size_t, std::vector<float>&, std::vector<std::size_t>&,
                                    std::vector<int>&, std::vector<int>&, float&);

}  // namespace voveve_zida::linalg::decomp::lu
