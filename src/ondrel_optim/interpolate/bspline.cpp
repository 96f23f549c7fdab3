#include "ondrel_optim/interpolate/bspline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_optim::interpolate::bspline {

namespace {

// The first index of the run of knots equal to the last one: the span that
// ends there is the last non-empty one, and it also owns the right end.
std::size_t tail_start(std::span<const double> t) {
  std::size_t tail = t.size() - 1;
  while (tail > 0 && t[tail - 1] == t[tail]) --tail;
  return tail;
}

bool degree0(std::span<const double> t, std::size_t i, double x, std::size_t tail) {
  if (t[i] <= x && x < t[i + 1]) return true;
  return i + 1 == tail && t[i] < t[i + 1] && x == t[i + 1];
}

double left_weight(std::span<const double> t, std::size_t i, std::size_t k, double x) {
  return (x - t[i]) / (t[i + k] - t[i]);
}
double right_weight(std::span<const double> t, std::size_t i, std::size_t k, double x) {
  return (t[i + k + 1] - x) / (t[i + k + 1] - t[i + 1]);
}

// The span s with t[s] <= x < t[s+1], or the last non-empty span for x at the
// right end: the one index degree0 marks.
std::size_t span_of(std::span<const double> t, double x, std::size_t tail) {
  if (x >= t[tail]) return tail - 1;
  return static_cast<std::size_t>(std::upper_bound(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(tail), x) -
                                  t.begin()) - 1;
}

// N(j, p, x) for j = s−p … s into b[0 … p], with the sums of basis_row over
// the only entries that can be non-zero: degree 0 is 1 at span s alone, and
// level r is non-zero at s−r … s at most. b[p+1] stands for column s+1, zero
// at every level.
void basis_window(std::span<const double> t, std::size_t p, double x, std::size_t s, double* b) {
  std::fill_n(b, p + 2, 0.0);
  b[p] = 1.0;
  for (std::size_t r = 1; r <= p; ++r) {
    for (std::size_t q = p - r; q <= p; ++q) {
      const std::size_t i = s - p + q;
      const double left = t[i + r] - t[i] > 0.0 ? b[q] * left_weight(t, i, r, x) : 0.0;
      const double right = t[i + r + 1] - t[i + 1] > 0.0 ? b[q + 1] * right_weight(t, i, r, x) : 0.0;
      b[q] = left + right;
    }
  }
}

}  // namespace

std::vector<double> BSpline::clamped_knots(std::span<const double> xs, std::uint64_t degree) {
  const std::size_t n = xs.size(), p = degree;
  std::vector<double> t;
  t.reserve(n + p + 1);
  t.insert(t.end(), p + 1, xs[0]);
  for (std::size_t k = 1; k + p + 1 <= n; ++k) {
    double sum = -0.0;
    for (std::size_t i = k; i < k + p; ++i) sum += xs[i];
    t.push_back(sum / static_cast<double>(p));
  }
  t.insert(t.end(), p + 1, xs[n - 1]);
  return t;
}

double BSpline::basis_fn(std::span<const double> t, std::size_t i, std::size_t k, double x) {
  if (k == 0) return degree0(t, i, x, tail_start(t)) ? 1.0 : 0.0;
  const double left = t[i + k] - t[i] > 0.0 ? basis_fn(t, i, k - 1, x) * left_weight(t, i, k, x) : 0.0;
  const double right =
      t[i + k + 1] - t[i + 1] > 0.0 ? basis_fn(t, i + 1, k - 1, x) * right_weight(t, i, k, x) : 0.0;
  return left + right;
}

std::vector<double> BSpline::basis_row(std::span<const double> t, std::size_t k, double x) {
  // Level by level from degree 0: N(i, r) needs N(i, r−1) and N(i+1, r−1), so
  // each level overwrites the previous one in ascending i.
  const std::size_t tail = tail_start(t);
  std::vector<double> row(t.size() - 1);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = degree0(t, i, x, tail) ? 1.0 : 0.0;
  for (std::size_t r = 1; r <= k; ++r) {
    const std::size_t count = t.size() - 1 - r;
    for (std::size_t i = 0; i < count; ++i) {
      const double left = t[i + r] - t[i] > 0.0 ? row[i] * left_weight(t, i, r, x) : 0.0;
      const double right = t[i + r + 1] - t[i + 1] > 0.0 ? row[i + 1] * right_weight(t, i, r, x) : 0.0;
      row[i] = left + right;
    }
    row.resize(count);
  }
  return row;
}

namespace {

// Whether every weight basis_row can compute, (x − t[i]) / (t[i+r] − t[i])
// with a positive denominator and x in [t.front(), t.back()], is finite. On
// sorted knots |x − t[i]| is at most t.back() − t.front(), and a positive
// t[i+r] − t[i] sums adjacent gaps one of which is positive, so it is at least
// the smallest positive adjacent gap (rounding is monotone). Knots out of
// order, or not finite, answer no.
bool weights_finite(std::span<const double> t) {
  double gap = std::numeric_limits<double>::infinity();
  bool sorted = true;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    const double d = t[i + 1] - t[i];
    sorted &= d >= 0.0;
    gap = std::min(gap, d > 0.0 ? d : std::numeric_limits<double>::infinity());
  }
  return sorted && std::isfinite((t.back() - t.front()) / gap);
}

// The band elimination; empty when a result or pivot is not finite, or when
// it meets a pivot below kMinPivot after a value that is not finite (the
// dense elimination may then choose otherwise).
std::vector<double> band_control_points(std::span<const double> t, std::span<const double> xs,
                                        std::span<const double> ys, std::size_t p) {
  // Row i of the collocation matrix is non-zero only in columns lo_i … lo_i + p,
  // lo_i = span(xs[i]) − p, and lo_i never decreases. At step j of the
  // elimination the rows that can hold a non-zero in column j are those with
  // lo <= j (all others are still untouched rows whose column j is zero, which
  // the pivot search never prefers), and each of them is non-zero only in
  // columns j … j + p: its own columns end by lo + p, and every pivot row
  // before it ended by j' + p. So the same pivots, the same updates of the
  // non-zero entries in the same order, and the same back substitution run on
  // a window of the row; what is left out multiplies or adds exact zeros.
  const std::size_t n = xs.size();
  const std::size_t width = std::min(n, 2 * p + 2);
  base::require_memory(base::bytes_for(base::bytes_for(n, width), sizeof(double)),
                       "a banded collocation matrix of " + std::to_string(n) + " x " + std::to_string(width) +
                           " entries");
  const std::size_t cells = n * width;
  // Row storage slot r holds columns base[r] … base[r] + width − 1 of its row;
  // order[i] is the slot of the row at position i, so a row swap swaps slots.
  std::vector<double> a(cells);
  std::vector<std::size_t> base(n), lo(n), order(n);
  std::vector<double> rhs(ys.begin(), ys.end());
  std::vector<double> b(p + 2);
  const std::size_t tail = tail_start(t);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add((p + 1) * (p + 1));  // the basis window's recurrence
    const std::size_t s = span_of(t, xs[i], tail);
    basis_window(t, p, xs[i], s, b.data());
    lo[i] = s - p;
    base[i] = std::min(lo[i], n - width);
    order[i] = i;
    std::copy_n(b.begin(), p + 1, a.begin() + static_cast<std::ptrdiff_t>(i * width + (lo[i] - base[i])));
  }
  const auto cell = [&](std::size_t slot, std::size_t col) -> double& { return a[slot * width + (col - base[slot])]; };
  // A value that is not finite stays in the stored cells (subtraction keeps
  // it, and a multiplier made from it reaches every later column of its row),
  // so with all of them finite the dense elimination meets the same small pivot.
  const auto singular = [&]() -> std::vector<double> {
    if (std::all_of(a.begin(), a.end(), [](double v) { return std::isfinite(v); }))
      throw OptimError::invalid_parameter("xs", "singular collocation matrix");
    return {};
  };

  // Whether a step so far subtracted −0 from the rows outside the band in the
  // dense elimination (see solve_control_points): a −0 datum of a row that
  // joins the band is then +0.
  bool negative_zero_taken = false;
  std::size_t active_end = 0;  // positions j … active_end − 1 hold the rows with lo <= j
  for (std::size_t j = 0; j < n; ++j) {
    cancel.add(width * width);
    // Rows not yet in the band keep their places, so position active_end holds row active_end.
    for (; active_end < n && lo[active_end] <= j; ++active_end)
      if (negative_zero_taken && rhs[active_end] == 0.0) rhs[active_end] = 0.0;
    // No row left with a non-zero in column j: the column is zero below the diagonal.
    if (active_end <= j) return singular();
    const std::size_t last = std::min(j + p, n - 1);
    for (std::size_t k = j; k < active_end; ++k) {
      const std::size_t slot = order[k];
      if (last < base[slot] + width) continue;
      // Slide the window to start at column j; the columns before it are never read again.
      const std::size_t from = std::min(j, n - width);
      double* row = &a[slot * width];
      const std::size_t shift = from - base[slot];
      std::copy(row + shift, row + width, row);
      std::fill(row + (width - shift), row + width, 0.0);
      base[slot] = from;
    }
    std::size_t pivot = j;
    double best = std::fabs(cell(order[j], j));
    for (std::size_t k = j + 1; k < active_end; ++k) {
      const double m = std::fabs(cell(order[k], j));
      if (m > best) {
        best = m;
        pivot = k;
      }
    }
    if (best < kMinPivot) return singular();
    std::swap(order[j], order[pivot]);
    const std::size_t ps = order[j];
    const double pv = cell(ps, j);
    negative_zero_taken |= std::signbit(rhs[ps]) != std::signbit(pv);
    for (std::size_t k = j + 1; k < active_end; ++k) {
      const std::size_t slot = order[k];
      const double f = cell(slot, j) / pv;
      for (std::size_t e = j + 1; e <= last; ++e) cell(slot, e) -= cell(ps, e) * f;
      rhs[slot] -= rhs[ps] * f;
    }
  }

  // The highest l whose c[l] has its sign bit set (n: none yet): beyond the
  // band of row e the dense elimination's (+0)·c[l] is −0 when it is past last.
  std::vector<double> c(n);
  std::size_t negative = n;
  bool finite = true;
  for (std::size_t e = n; e-- > 0;) {
    const std::size_t slot = order[e];
    double v = rhs[slot];
    const std::size_t last = std::min(e + p, n - 1);
    for (std::size_t l = e + 1; l <= last; ++l) v -= cell(slot, l) * c[l];
    if (negative < n && negative > last && v == 0.0) v = 0.0;
    const double pivot = cell(slot, e);
    c[e] = v / pivot;
    if (negative == n && std::signbit(c[e])) negative = e;
    finite &= std::isfinite(c[e]) && std::isfinite(pivot);
  }
  if (!finite) c.clear();
  return c;
}

}  // namespace

std::vector<double> BSpline::solve_control_points(std::span<const double> t, std::span<const double> xs,
                                                  std::span<const double> ys, std::uint64_t degree) {
  // The dense elimination also runs x − y·f where y or f is an exact zero;
  // the band skips those steps. With finite operands such a step changes x
  // only when x is −0 and y·f is −0: then x becomes +0. No matrix entry is
  // ever −0: the basis values are sums of products of +0 or positive values
  // with weights (a product with a negative weight, −0, is always added to a
  // +0), and x − z gives −0 only from x = −0. So the skipped steps leave the
  // matrix as it is, and turn a −0 on the right only (a −0 datum, or a −0 in
  // back substitution): for a row still outside the band at step j the term
  // is rhs(pivot)·(+0 / pivot), −0 when the two signs differ, and beyond the
  // band of a row in back substitution it is (+0)·c[l], −0 when c[l] has its
  // sign bit set. The band elimination makes those two changes itself, so
  // with finite values the results are the dense ones to the bit, zeros'
  // signs included. The values are all finite when the band's results and
  // pivots are: a value that is not finite stays so under subtraction, and
  // makes every multiplier, update and back substitution term taken from it
  // non-finite. The zeros outside the band that basis_row computes are
  // products of zeros with weights, finite only while every weight is.
  // Otherwise (overflow, extreme knot spacing) the dense elimination gives
  // the result, at its O(n³) cost.
  const std::size_t p = degree;
  if (weights_finite(t)) {
    std::vector<double> c = band_control_points(t, xs, ys, p);
    if (!c.empty()) return c;
  }
  return solve_control_points_dense(t, xs, ys, degree);
}

std::vector<double> BSpline::solve_control_points_dense(std::span<const double> t, std::span<const double> xs,
                                                        std::span<const double> ys, std::uint64_t degree) {
  const std::size_t n = xs.size(), w = n + 1;
  base::require_memory(base::bytes_for(base::bytes_for(n, w), sizeof(double)),
                       "a collocation matrix of " + std::to_string(n) + " x " + std::to_string(w) + " entries");
  const std::size_t cells = n * w;
  // The augmented matrix, row-major: row i is A[i][0 … n−1] then ys[i].
  std::vector<double> a(cells);
  for (std::size_t i = 0; i < n; ++i) {
    base::check_cancel();
    const std::vector<double> row = basis_row(t, degree, xs[i]);
    std::copy_n(row.begin(), n, a.begin() + static_cast<std::ptrdiff_t>(i * w));
    a[i * w + n] = ys[i];
  }

  for (std::size_t j = 0; j < n; ++j) {
    base::check_cancel();  // a column's elimination sweeps the rows below it
    std::size_t pivot = j;
    double best = std::fabs(a[j * w + j]);
    for (std::size_t k = j + 1; k < n; ++k) {
      const double m = std::fabs(a[k * w + j]);
      if (m > best) {
        best = m;
        pivot = k;
      }
    }
    if (best < kMinPivot) throw OptimError::invalid_parameter("xs", "singular collocation matrix");
    // Columns before j are never read again, so only the rest of the rows move.
    if (pivot != j) std::swap_ranges(&a[j * w + j], &a[j * w + w], &a[pivot * w + j]);
    const double* __restrict prow = &a[j * w];
    const double pv = prow[j];
    for (std::size_t k = j + 1; k < n; ++k) {
      double* __restrict row = &a[k * w];
      const double f = row[j] / pv;
      // Column j itself is never read again either; every later column,
      // the appended one included, is updated.
      for (std::size_t e = j + 1; e < w; ++e) row[e] -= prow[e] * f;
    }
  }

  std::vector<double> c(n);
  for (std::size_t e = n; e-- > 0;) {
    const double* row = &a[e * w];
    double v = row[n];
    for (std::size_t l = e + 1; l < n; ++l) v -= row[l] * c[l];
    c[e] = v / row[e];
  }
  return c;
}

BSpline BSpline::fit(std::span<const double> xs, std::span<const double> ys, std::uint64_t degree,
                     ExtrapolateMode extrapolate) {
  if (xs.size() != ys.size()) throw OptimError::invalid_parameter("ys", "xs and ys must have the same length");
  if (degree == 0) throw OptimError::invalid_parameter("degree", "degree must be >= 1");
  // n <= degree also covers a degree for which degree + 1 does not fit the count.
  if (xs.size() <= degree) throw OptimError::invalid_parameter("xs", "need at least degree+1 data points");
  check_increasing(xs);
  check_finite(xs, "xs");
  check_finite(ys, "ys");

  BSpline s;
  s.knots_ = clamped_knots(xs, degree);
  s.control_ = solve_control_points(s.knots_, xs, ys, degree);
  s.degree_ = degree;
  s.x_min_ = xs.front();
  s.x_max_ = xs.back();
  s.mode_ = extrapolate;
  return s;
}

double BSpline::eval_with(double x, double* d) const {
  if (!(x_min_ <= x && x <= x_max_)) {
    if (mode_ == ExtrapolateMode::Error) {
      if (x < x_min_) query_below_range();
      query_above_range();
    }
    x = std::isnan(x) ? x_min_ : std::min(x_max_, std::max(x_min_, x));
  }
  const std::size_t p = degree_, n = control_.size();
  const std::span<const double> t = knots_;
  // The span s with t[s] <= x < t[s+1], s in [p, n−1]; the right end is in span n−1.
  std::size_t s = n - 1;
  if (x < t[n]) s = static_cast<std::size_t>(std::upper_bound(t.begin() + p, t.begin() + n + 1, x) - t.begin()) - 1;

  for (std::size_t j = 0; j <= p; ++j) d[j] = control_[s - p + j];
  for (std::size_t r = 1; r <= p; ++r) {
    for (std::size_t j = p; j >= r; --j) {
      const double lo = t[j + s - p];
      const double den = t[j + 1 + s - r] - lo;
      if (den > 0.0) {
        const double alpha = (x - lo) / den;
        d[j] = (1.0 - alpha) * d[j - 1] + alpha * d[j];
      }
    }
  }
  return d[p];
}

double BSpline::eval(double x) const {
  std::vector<double> d(degree_ + 1);
  return eval_with(x, d.data());
}

std::vector<double> BSpline::eval_many(std::span<const double> queries) const {
  std::vector<double> d(degree_ + 1);
  std::vector<double> out = voveve_zida::tensor::buffer::reserved<double>(queries.size());
  base::CancelCounter cancel;
  for (double q : queries) {
    cancel.add((degree_ + 1) * (degree_ + 1));  // de Boor's recurrence
    out.push_back(eval_with(q, d.data()));
  }
  return out;
}

}  // namespace ondrel_optim::interpolate::bspline
