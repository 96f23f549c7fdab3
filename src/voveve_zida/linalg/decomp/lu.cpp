#include "voveve_zida/linalg/decomp/lu.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/cancel.hpp"
#include "voveve_zida/linalg/decomp/internal/lu_parts.hpp"
#include "voveve_zida/linalg/decomp/internal/triangular.hpp"

namespace voveve_zida::linalg::decomp::lu {

namespace {

// A right-hand side whose answer cannot be made good by either
// factorisation of a matrix that passed its verdict.
CoreError refused_right_hand_side() {
  return CoreError::refused("solve: no answer within working precision for this right-hand side");
}

// The powers of two that lift each row whose largest magnitude (tops) lies
// below 2^digits times the smallest normal number to a largest magnitude in
// [1, 2), and 0 for every other row; empty when no row is that small.
template <class T>
std::vector<int> lifts_of(const T* tops, std::size_t n) {
  constexpr T low = std::numeric_limits<T>::min() / tensor::epsilon<T>;
  std::vector<int> out;
  for (std::size_t i = 0; i < n; ++i)
    if (tops[i] > T(0) && tops[i] < low) {
      if (out.empty()) out.assign(n, 0);
      out[i] = -exponent_of(tops[i]);
    }
  return out;
}

// The orders from which an inverse whose bound leaves many columns open
// takes the matched factors' inverse first (see columns_refined).
constexpr std::size_t kDeferFrom = 128;

// The backward error Gaussian elimination guarantees, max(8, n)·epsilon:
// an answer within it is kept as it came.
template <class T>
double guaranteed_error(std::size_t n) {
  return std::max(8.0, static_cast<double>(n)) * static_cast<double>(tensor::epsilon<T>);
}

}  // namespace

template <Float T>
LuDecomposition<T> LuDecomposition<T>::decompose(const Tensor<T>& a, bool keep_matrix) {
  return factor(a, keep_matrix ? Keep::kAlways : Keep::kNever);
}

template <Float T>
LuDecomposition<T> LuDecomposition<T>::factor(const Tensor<T>& a, Keep keep) {
  if (a.ndim() != 2) throw CoreError::invalid_argument("LU decomposition requires a 2-D tensor (matrix)");
  if (a.shape()[0] != a.shape()[1]) throw CoreError::invalid_argument("LU decomposition requires a square matrix");
  LuDecomposition out;
  out.n_ = a.shape()[0];
  out.lu_.assign(a.data().begin(), a.data().end());
  out.perm_.resize(out.n_);
  for (std::size_t i = 0; i < out.n_; ++i) out.perm_[i] = i;
  out.sign_ = T(1);
  // Room for the column maxima and exponents of a small matrix on the stack.
  constexpr std::size_t kOnStack = 64;
  Scratch<T, kOnStack, 5> room(out.n_);
  Scratch<int, kOnStack, 2> exponents(out.n_);
  T* big = room.data();
  int* e = exponents.data();
  const std::size_t n = out.n_;
  T* scale = big + n;
  T* sums = big + 2 * n;
  T* tops = big + 4 * n;
  bool sums_valid = false, below_normal = false;
  const bool finite = equilibrate(out.lu_.data(), n, out.row_exp_, out.col_exp_, big, scale, sums, sums_valid, e,
                                  e + n, tops, &below_normal);
  out.finite_ = finite;
  if (finite) out.lifts_ = lifts_of(tops, n);
  if (finite && n > 1) {
    // A permuted triangle is kept in its own order and solved by
    // substitution, which is componentwise backward stable where partial
    // pivoting on its rows out of order is not.
    std::vector<std::size_t> rows, cols;
    if (triangle_order(out.lu_.data(), n, rows, cols)) {
      std::vector<T> tri(detail::checked_size(n, n));
      base::CancelCounter cancel;
      for (std::size_t k = 0; k < n; ++k) {
        cancel.add(n + 1);
        const T* line = out.lu_.data() + rows[k] * n;
        for (std::size_t m = 0; m < n; ++m) tri[k * n + m] = line[cols[m]];
      }
      out.lu_.swap(tri);
      out.sign_ = permutation_sign<T>(rows.data(), n) * permutation_sign<T>(cols.data(), n);
      out.perm_.swap(rows);
      out.col_perm_.swap(cols);
      out.triangular_ = true;
      if (keep == Keep::kAlways) out.matrix_.assign(a.data().begin(), a.data().end());
      return out;
    }
  }
  const bool scaled = !out.row_exp_.empty() || !out.col_exp_.empty();
  // R·A·C, for the verdict; a small one on the stack.
  constexpr std::size_t kCopiedOnStack = 32;
  std::array<T, kCopiedOnStack * kCopiedOnStack> factored_room;
  std::vector<T> factored;
  const T* copied = nullptr;
  if (finite && scaled) {
    if (n <= kCopiedOnStack) {
      std::copy(out.lu_.begin(), out.lu_.end(), factored_room.data());
      copied = factored_room.data();
    } else {
      factored = out.lu_;
      copied = factored.data();
    }
  }
  // A small matrix as given carries its first half of the condition's upper
  // bound through the elimination.
  std::array<T, kOnStack> carried_room;
  T* carried = nullptr;
  // Scaled, the estimate starts from the reciprocals of the columns' largest
  // magnitudes, which equilibrate left in big; a small matrix then forms
  // |F|·d in sums here, to carry it as well.
  T* inverse = big + 3 * n;
  const bool from_columns = finite && scaled;
  if (from_columns) {
    std::copy(big, big + n, inverse);
    for (std::size_t j = 0; j < n; ++j) scale[j] = T(1) / inverse[j];
    if (n <= bounded_order<T>)
      for (std::size_t i = 0; i < n; ++i) sums[i] = dot<T, true>(out.lu_.data() + i * n, scale, n);
  }
  if ((sums_valid || from_columns) && n <= bounded_order<T>) {
    std::copy(sums, sums + n, carried_room.data());
    carried = carried_room.data();
  }
  factor_columns(out.lu_.data(), n, out.perm_.data(), out.sign_, carried);
  // Finite entries near the largest number can grow past it in the elimination.
  if (finite && !all_finite(out.lu_.data(), out.lu_.size()))
    throw CoreError::refused("LU: the factors overflow the floating-point range");
  if (finite && n > 1) {
    const T* f = copied == nullptr ? a.raw() : copied;
    // As given, the columns are in like units and the estimate starts from
    // d = 1, whose |F|·d equilibrate left in sums.
    if (sums_valid) {
      std::fill(scale, scale + n, T(1));
      std::fill(inverse, inverse + n, T(1));
    }
    const bool with_sums = sums_valid || (from_columns && n <= bounded_order<T>);
    const bool singular =
        sums_valid || from_columns
            ? singular_to_working_precision(out.lu_.data(), out.perm_.data(), n, f, scale, inverse,
                                            with_sums ? static_cast<const T*>(sums) : nullptr,
                                            static_cast<const T*>(carried))
            : singular_to_working_precision(out.lu_.data(), out.perm_.data(), n, f,
                                            static_cast<const T*>(nullptr), static_cast<const T*>(nullptr),
                                            static_cast<const T*>(nullptr), static_cast<const T*>(nullptr));
    double first = 0.0;
    const bool answers = out.probe(a.raw(), tops, first);
    // Factors that answer the probe within the bound, and read the matrix
    // as singular, are believed: the estimate is of the matrix.
    if (singular && answers && first <= guaranteed_error<T>(n))
      throw CoreError::singular_matrix();
    if (singular || !answers) {
      // Factors of a matrix that is not singular can still fail where
      // partial pivoting meets entries in units far apart; the matched
      // factors are judged alike and answer when they pass.
      LuDecomposition alt;
      if (!rematched(a.raw(), n, alt)) throw CoreError::singular_matrix();
      if (keep == Keep::kAlways) alt.matrix_.assign(a.data().begin(), a.data().end());
      return alt;
    }
    // The inverse's columns are checked where the factors may not answer
    // every right-hand side well: those of a scaled matrix (units far apart
    // within its rows and columns can leave factors that answer the probe
    // within 8·epsilon and other columns with no digit right, whatever the
    // condition estimate says), or factors whose answer to the probe came
    // beyond the backward error elimination guarantees. A matrix as given,
    // whose factors answer the probe plainly, keeps the unchecked inverse
    // and its cost.
    out.probe_refined_ = first > guaranteed_error<T>(n);
    out.check_columns_ = scaled || out.probe_refined_;
    // R·A·C itself, which the check of the inverse's columns starts from.
    if (out.check_columns_ && scaled) {
      if (copied == factored.data())
        out.factored_.swap(factored);
      else
        out.factored_.assign(copied, copied + n * n);
      out.factored_exact_ = !below_normal;
    }
  }
  // A itself, for the check of each solution.
  if (finite && keep == Keep::kAlways) out.matrix_.assign(a.data().begin(), a.data().end());
  return out;
}

template <Float T>
bool LuDecomposition<T>::rematched(const T* m, std::size_t n, LuDecomposition& out) {
  out.n_ = n;
  out.finite_ = true;
  out.sign_ = T(1);
  if (!matched_factor(m, n, out.lu_, out.perm_, out.row_exp_, out.col_exp_, out.sign_)) return false;
  if (!all_finite(out.lu_.data(), out.lu_.size())) return false;
  // R·A·C as given in its rows, and the largest magnitude of each row of A.
  std::vector<T> f(detail::checked_size(n, n));
  std::vector<T> tops(n, T(0));
  base::CancelCounter cancel;
  bool exact = true;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(n + 1);
    const int r = out.row_exp_.empty() ? 0 : out.row_exp_[i];
    for (std::size_t j = 0; j < n; ++j) {
      const T v = m[i * n + j];
      const int k = r + (out.col_exp_.empty() ? 0 : out.col_exp_[j]);
      const T x = times_pow2(v, k);
      f[i * n + j] = x;
      if (std::abs(x) < std::numeric_limits<T>::min() && x != T(0)) exact = exact && times_pow2(x, -k) == v;
      tops[i] = std::max(tops[i], std::abs(v));
    }
  }
  out.lifts_ = lifts_of(tops.data(), n);
  if (n > 1 && singular_to_working_precision(out.lu_.data(), out.perm_.data(), n, static_cast<const T*>(f.data()),
                                             static_cast<const T*>(nullptr), static_cast<const T*>(nullptr),
                                             static_cast<const T*>(nullptr), static_cast<const T*>(nullptr)))
    return false;
  double first = 0.0;
  if (n > 1 && !out.probe(m, tops.data(), first)) return false;
  out.probe_refined_ = first > guaranteed_error<T>(n);
  out.matched_ = true;
  out.check_columns_ = true;
  out.factored_.swap(f);
  out.factored_exact_ = exact;
  return true;
}

template <Float T>
bool LuDecomposition<T>::probe(const T* m, const T* tops, double& first) const {
  // b_i = ±(the largest magnitude of row i of the factored matrix), taken
  // back to A's units: a right-hand side in each row's own units, with signs
  // from a fixed mix of i, checked as every solution is. With the columns
  // as given, those magnitudes are tops; scaled by normal powers of two,
  // each product is the one times_pow2 forms.
  const std::size_t n = n_;
  using L = std::numeric_limits<T>;
  std::vector<T> b(n), x(n);
  Scratch<T, 64> room(n);
  T* pw = nullptr;
  if (!col_exp_.empty() && std::all_of(col_exp_.begin(), col_exp_.end(), [](int k) {
        return k >= L::min_exponent - 1 && k <= L::max_exponent - 1;
      })) {
    pw = room.data();
    for (std::size_t j = 0; j < n; ++j) pw[j] = times_pow2(T(1), col_exp_[j]);
  }
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(n + 1);
    const T* row = m + i * n;
    T top = T(0);
    if (col_exp_.empty())
      top = tops[i];
    else if (pw != nullptr)
      top = scaled_line_maximum(row, pw, n);
    else
      for (std::size_t j = 0; j < n; ++j) top = std::max(top, std::abs(times_pow2(row[j], col_exp_[j])));
    std::uint64_t z = (static_cast<std::uint64_t>(i) + 0x6A09E667ull) * 0x9E3779B97F4A7C15ull;
    z ^= z >> 29;
    b[i] = (z >> 11) & 1 ? -top : top;
  }
  solve_vector(b.data(), x.data());
  return refined(m, b.data(), x, &first);
}

template <Float T>
LuDecomposition<T> LuDecomposition<T>::general() const {
  LuDecomposition g;
  g.n_ = n_;
  g.row_exp_ = row_exp_;
  g.col_exp_ = col_exp_;
  g.finite_ = finite_;
  g.lu_.assign(lu_.size(), T(0));
  for (std::size_t i = 0; i < n_; ++i)
    for (std::size_t j = 0; j < n_; ++j) g.lu_[perm_[i] * n_ + col_perm_[j]] = lu_[i * n_ + j];
  g.perm_.resize(n_);
  for (std::size_t i = 0; i < n_; ++i) g.perm_[i] = i;
  g.sign_ = T(1);
  factor_columns(g.lu_.data(), n_, g.perm_.data(), g.sign_);
  return g;
}

template <Float T>
void LuDecomposition<T>::solve_vector(const T* v, T* x, const int* lift) const {
  const std::size_t n = n_;
  // Equilibrated rows scale v alike (less what v's rows were lifted by);
  // v as a whole is then carried by a power of two of its own when its
  // largest scaled entry nears either end of the range.
  const bool rows = !row_exp_.empty() || lift != nullptr;
  const auto row_scale = [this, lift](std::size_t i) {
    return (row_exp_.empty() ? 0 : row_exp_[i]) - (lift == nullptr ? 0 : lift[i]);
  };
  int shift = 0;
  if (rows) {
    using L = std::numeric_limits<T>;
    int top = std::numeric_limits<int>::min();
    for (std::size_t i = 0; i < n; ++i)
      if (std::isfinite(v[i]) && v[i] != T(0)) top = std::max(top, exponent_of(v[i]) + row_scale(i));
    if (top != std::numeric_limits<int>::min() && (top > L::max_exponent - 4 || top < L::min_exponent + L::digits))
      shift = top;
  }
  // Into the system's rows (the triangle's, or the pivot order) and units.
  Scratch<T, 64> room(n);
  T* y = room.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t from = perm_[i];
    y[i] = rows ? times_pow2(v[from], row_scale(from) - shift) : v[from];
  }
  if (triangular_) {
    forward_lower(lu_.data(), n, y);
  } else {
    triangular::forward_unit_lower(lu_.data(), n, y);
    triangular::backward_upper(lu_.data(), n, y);
  }
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t to = triangular_ ? col_perm_[j] : j;
    x[to] = col_exp_.empty() && shift == 0 ? y[j] : times_pow2(y[j], (col_exp_.empty() ? 0 : col_exp_[to]) + shift);
  }
}


template <Float T>
Tensor<T> LuDecomposition<T>::solve(const Tensor<T>& b) const {
  return solve_with(b, matrix_.empty() ? nullptr : matrix_.data());
}

template <Float T>
Tensor<T> LuDecomposition<T>::solve_with(const Tensor<T>& b, const T* m) const {
  if (b.ndim() != 1) throw CoreError::invalid_argument("solve: `b` must be a 1-D tensor");
  if (b.numel() != n_) throw CoreError::dimension_mismatch({n_}, b.shape());
  std::vector<T> x(n_);
  solve_vector(b.raw(), x.data());
  if (!refined(m, b.raw(), x)) {
    // The factors passed their verdict, so the matrix is not singular to
    // working precision: this b is answered from the matched factors when
    // theirs can be made good.
    LuDecomposition alt;
    if (matched_ || !rematched(m, n_, alt)) throw refused_right_hand_side();
    alt.solve_vector(b.raw(), x.data());
    if (!alt.refined(m, b.raw(), x)) throw refused_right_hand_side();
  }
  // Only finite factors are ever formed from finite entries (decompose refuses the others).
  if (!all_finite(x.data(), n_) && all_finite(b.raw(), n_) && all_finite(lu_.data(), lu_.size()))
    throw CoreError::refused("solve: the solution overflows the floating-point range");
  return Tensor<T>::from_vec_or_fault(std::move(x), {n_});
}

template <Float T>
Tensor<T> LuDecomposition<T>::inverse() const {
  return inverse_with(matrix_.empty() ? nullptr : matrix_.data());
}

template <Float T>
std::vector<T> LuDecomposition<T>::inverse_of_factors(bool in_units) const {
  std::vector<T> x(detail::checked_size(n_, n_));
  if (triangular_) {
    // (R·A·C)⁻¹ has B⁻¹'s entry (i, j) at (column i of the triangle, row j).
    std::vector<T> t(x.size());
    lower_inverse(lu_.data(), n_, t.data());
    for (std::size_t i = 0; i < n_; ++i)
      for (std::size_t j = 0; j < n_; ++j) x[col_perm_[i] * n_ + perm_[j]] = t[i * n_ + j];
  } else {
    triangular::lu_inverse(lu_.data(), n_, perm_.data(), x.data());
  }
  if (in_units) to_units(x);
  return x;
}

template <Float T>
void LuDecomposition<T>::to_units(std::vector<T>& x) const {
  // A⁻¹ = C·(R·A·C)⁻¹·R for the row and column scales R and C.
  if (!row_exp_.empty() || !col_exp_.empty()) scale_pow2(x.data(), x.data(), n_, col_exp_, row_exp_, false);
}

template <Float T>
bool LuDecomposition<T>::columns_refined(const T* m, std::vector<T>& x, bool in_units,
                                         std::vector<unsigned char>* defer) const {
  // Column j of the inverse is the answer to A·x = e_j, checked as solve
  // checks its answers and refined like them, except that a column within
  // the bound elimination guarantees, max(8, n)·epsilon, is kept as it came
  // (as every column of an unchecked inverse is, of an ordinary matrix).
  const bool scaled_factors = !row_exp_.empty() || !col_exp_.empty();
  in_units = in_units && scaled_factors;
  const auto row_e = [&](std::size_t i) { return row_exp_.empty() ? 0 : row_exp_[i]; };
  const auto col_e = [&](std::size_t j) { return col_exp_.empty() ? 0 : col_exp_[j]; };
  const double accept = std::max(8.0, static_cast<double>(n_));
  const double limit = guaranteed_error<T>(n_);
  base::CancelCounter cancel;
  // Columns that products on the product kernel show within the bound are
  // kept as they came, as the check of each alone keeps them; the rest are
  // checked one at a time. For a scaled matrix the bound is formed first in
  // the factored system's units, F = R·A·C, where the entries are near 1:
  // for y = C⁻¹·x_j·2^(−r_j), e_j − A·x_j = 2^(r_j)·R⁻¹·(e_j − F·y), and
  // |A|·|x_j| alike, so each row's ratio is the one F and y give, where
  // products of rows in far-apart units do not fall below the normal range
  // (x_j is y rounded once into A's units, as a column refined in those
  // units is). The columns it leaves are bounded in A's units, with A's rows
  // far down lifted as refined lifts them.
  std::vector<unsigned char> within(n_, 0);
  std::vector<std::size_t> open(n_);
  for (std::size_t j = 0; j < n_; ++j) open[j] = j;
  // F, and whether its entries are exactly A's scaled (none rounded below
  // the normal range), as the bound needs.
  std::vector<T> formed;
  const T* scaled = factored_.empty() ? nullptr : factored_.data();
  bool exact = true;
  if (scaled_factors && (scaled == nullptr || !factored_exact_)) {
    // Formed here when the factorisation did not keep it, or checked entry
    // by entry when an entry may have been rounded below the normal range.
    formed.resize(detail::checked_size(n_, n_));
    exact = scale_pow2(m, formed.data(), n_, row_exp_, col_exp_, true);
    scaled = formed.data();
  }
  // Decisions deferred from before are taken up again, unless the bound
  // gave up before deciding (2 in every place).
  const bool resumed = defer != nullptr && !defer->empty() && (*defer)[0] != 2;
  if (resumed) {
    within = *defer;
  } else if (scaled_factors && exact) {
    // Where another factorisation remains, many columns left open stop the
    // check here: refining each costs about n² several times over, and
    // from about n/8 of them on that is more than the other factors' whole
    // inverse and bound. The bound gives up as soon as it shows that many
    // left open. Small matrices, where both cost little, are checked whole.
    const bool may_defer = defer != nullptr && defer->empty() && !matched_ && n_ >= kDeferFrom;
    const std::size_t many = std::max<std::size_t>(n_ / 8, 1);
    const bool whole = columns_within(scaled, n_, x.data(), nullptr, limit, open, within,
                                      may_defer ? many : static_cast<std::size_t>(-1));
    if (may_defer && (!whole || static_cast<std::size_t>(std::count(within.begin(), within.end(), 0)) > many)) {
      if (whole)
        *defer = within;
      else
        defer->assign(n_, 2);
      return false;
    }
  }
  open.erase(std::remove_if(open.begin(), open.end(), [&](std::size_t j) { return within[j] != 0; }), open.end());
  to_units(x);
  // The per-column check of the first column left, before the rest are
  // bounded: where another factorisation remains to be tried, a column that
  // cannot be made good ends the check at once.
  LuDecomposition f;
  std::vector<T> e(n_, T(0)), column(n_);
  const auto one_column = [&](std::size_t j) {
    for (std::size_t i = 0; i < n_; ++i) column[i] = x[i * n_ + j];
    e[j] = T(1);
    bool good = refined(m, e.data(), column, nullptr, accept);
    if (good) {
      for (std::size_t i = 0; i < n_; ++i) x[i * n_ + j] = column[i];
    } else if (in_units) {
      f.solve_vector(e.data(), column.data());
      good = f.refined(scaled, e.data(), column, nullptr, accept);
      if (good)
        for (std::size_t i = 0; i < n_; ++i) x[i * n_ + j] = times_pow2(column[i], col_e(i) + row_e(j));
    }
    e[j] = T(0);
    within[j] = good;
    return good;
  };
  if (in_units) {
    // The rest, in the factored system's units: these factors without their
    // scales (the factors of F itself).
    f.n_ = n_;
    f.lu_ = lu_;
    f.perm_ = perm_;
    f.col_perm_ = col_perm_;
    f.triangular_ = triangular_;
    f.finite_ = true;
    f.sign_ = sign_;
  }
  if (!open.empty() && !in_units && !matched_) {
    if (!one_column(open.front())) return false;
    open.erase(open.begin());
  }
  // The bound in A's units, for columns the factored system's did not
  // take: where that one ran (on exactly A's scaled entries), a column it
  // left is one whose residual is beyond the bound in either units, and goes
  // straight to the check of each alone.
  const bool factored_bound = resumed || (scaled_factors && exact);
  if (!open.empty() && !factored_bound) {
    std::vector<T> lifted;
    const T* from = m;
    if (!lifts_.empty()) {
      lifted.resize(detail::checked_size(n_, n_));
      scale_pow2(m, lifted.data(), n_, lifts_, {}, false);
      from = lifted.data();
    }
    columns_within(from, n_, x.data(), lifts_.empty() ? nullptr : lifts_.data(), limit, open, within);
  }
  for (std::size_t j = 0; j < n_; ++j) {
    if (within[j]) continue;
    cancel.add(n_ + 1);
    if (!one_column(j)) return false;
  }
  return true;
}

template <Float T>
bool LuDecomposition<T>::sample_left_open() const {
  // Columns perm_[k] of F⁻¹ for k spread over the order, U⁻¹·L⁻¹·e_k side
  // by side (the bits the whole inverse gives each).
  constexpr std::size_t kSample = 8;
  const std::size_t n = n_;
  std::vector<T> y(detail::checked_size(n, kSample), T(0));
  std::vector<std::size_t> cols(kSample);
  for (std::size_t s = 0; s < kSample; ++s) {
    const std::size_t k = (2 * s + 1) * n / (2 * kSample);
    y[k * kSample + s] = T(1);
    cols[s] = perm_[k];
  }
  triangular::forward_unit_lower_many(lu_.data(), n, y.data(), kSample);
  triangular::backward_upper_many(lu_.data(), n, y.data(), kSample);
  // The check sorts nothing: the columns go to it in their own order.
  std::vector<std::size_t> order(kSample);
  for (std::size_t s = 0; s < kSample; ++s) order[s] = s;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cols[a] < cols[b]; });
  std::vector<T> sorted(y.size());
  std::vector<std::size_t> sorted_cols(kSample);
  for (std::size_t s = 0; s < kSample; ++s) {
    sorted_cols[s] = cols[order[s]];
    for (std::size_t i = 0; i < n; ++i) sorted[i * kSample + s] = y[i * kSample + order[s]];
  }
  std::vector<unsigned char> ok(n, 0);
  columns_within_gathered(factored_.data(), n, sorted.data(), static_cast<const int*>(nullptr),
                          guaranteed_error<T>(n), sorted_cols, ok);
  std::size_t open = 0;
  for (std::size_t j : sorted_cols) open += ok[j] == 0;
  return open > 1;
}

template <Float T>
Tensor<T> LuDecomposition<T>::inverse_with(const T* m) const {
  // A checked inverse starts as that of the factored system, R·A·C, for
  // the check in its units.
  const bool checked = m != nullptr && check_columns_ && finite_;
  // From order 128, where another factorisation remains: when a sample of
  // eight columns of these factors' inverse, checked as the whole would be,
  // leaves more than one open (a share past the n/8 from which refining the
  // columns one by one costs more than the other factors' inverse), the
  // matched factors' inverse is tried before these factors' is formed.
  LuDecomposition alt;
  bool tried = false, other = false;
  if (checked && !matched_ && n_ >= kDeferFrom && !triangular_ && !factored_.empty() && factored_exact_ &&
      sample_left_open()) {
    tried = true;
    other = rematched(m, n_, alt);
    if (other) {
      std::vector<T> y = alt.inverse_of_factors(false);
      if (alt.columns_refined(m, y)) {
        if (!all_finite(y.data(), y.size()) && all_finite(alt.lu_.data(), alt.lu_.size()))
          throw CoreError::refused("inverse overflows the floating-point range");
        return Tensor<T>::from_vec_or_fault(std::move(y), {n_, n_});
      }
    }
  }
  std::vector<T> x = inverse_of_factors(!checked);
  std::vector<unsigned char> decided;
  if (checked && !columns_refined(m, x, false, tried ? nullptr : &decided)) {
    if (!tried) other = !matched_ && rematched(m, n_, alt);
    bool good = false;
    if (tried) {
      // The matched factors' inverse was tried already.
    } else if (!decided.empty()) {
      // Many columns of these factors' inverse left open: the matched
      // factors' inverse is tried first, and these columns are checked one
      // by one only when that fails.
      if (other) {
        std::vector<T> y = alt.inverse_of_factors(false);
        if (alt.columns_refined(m, y)) x.swap(y), good = true;
      }
      if (!good) good = columns_refined(m, x, false, &decided);
    } else if (other) {
      x = alt.inverse_of_factors(false);
      good = alt.columns_refined(m, x);
    }
    if (!good) {
      // Columns whose check in A's units fails where products of the answer
      // fall below the normal range are checked in the factored system's
      // units, the matched factors' first.
      const LuDecomposition& first = other ? alt : *this;
      x = first.inverse_of_factors(false);
      if (!first.columns_refined(m, x, true)) {
        if (!other) throw CoreError::singular_matrix();
        x = inverse_of_factors(false);
        if (!columns_refined(m, x, true)) throw CoreError::singular_matrix();
      }
    }
  }
  if (!all_finite(x.data(), x.size()) && all_finite(lu_.data(), lu_.size()))
    throw CoreError::refused("inverse overflows the floating-point range");
  return Tensor<T>::from_vec_or_fault(std::move(x), {n_, n_});
}

template <Float T>
T LuDecomposition<T>::det() const {
  return det_with(matrix_.empty() ? nullptr : matrix_.data());
}

template <Float T>
T LuDecomposition<T>::det_with(const T* m) const {
  // Factors whose answer to the probe needed refining (partial pivoting
  // meeting entries in units far apart) can answer every system well once
  // refined while the product of their pivots has lost its digits, which
  // nothing refines. The matched factors give it instead where their own
  // probe came within the bound as it came.
  if (m != nullptr && !matched_ && probe_refined_) {
    LuDecomposition alt;
    if (rematched(m, n_, alt) && !alt.probe_refined_) return alt.pivot_product();
  }
  return pivot_product();
}

template <Float T>
T LuDecomposition<T>::pivot_product() const {
  // The product is carried as a fraction in [0.5, 1) and a separate power of
  // two, so that no partial product overflows or underflows on the way to a
  // determinant that fits. Each multiplication rounds as it does in the plain
  // product (the two differ by exact powers of two), so a determinant whose
  // partial products all stay normal keeps those bits.
  T d = sign_;
  long long e = 0;
  bool finite = true;
  for (std::size_t i = 0; i < n_; ++i) {
    const T u = lu_[i * n_ + i];
    if (!std::isfinite(u)) finite = false;
    int eu = 0;
    d = d * std::frexp(u, &eu);
    int ed = 0;
    d = std::frexp(d, &ed);
    e += static_cast<long long>(eu) + ed;
  }
  // det(A) = det(R·A·C) / (det R · det C).
  for (int k : row_exp_) e -= k;
  for (int k : col_exp_) e -= k;
  if (!finite) {
    // An infinite or NaN pivot comes from such an input and spreads as it does in the plain product.
    T plain = sign_;
    for (std::size_t i = 0; i < n_; ++i) plain = plain * lu_[i * n_ + i];
    return plain;
  }
  using L = std::numeric_limits<T>;
  // Every pivot passed its test, so d is not 0; a determinant beyond the
  // largest number, or below the smallest one, would read as infinite or as
  // the 0 of a singular matrix.
  constexpr long long lowest = L::min_exponent - L::digits - 1;
  if (e > L::max_exponent) throw CoreError::refused("determinant overflows the floating-point range");
  if (e < lowest) throw CoreError::refused("determinant underflows the floating-point range");
  const T out = std::ldexp(d, static_cast<int>(e));
  if (std::isinf(out)) throw CoreError::refused("determinant overflows the floating-point range");
  if (out == T(0)) throw CoreError::refused("determinant underflows the floating-point range");
  return out;
}

template <Float T>
void LuDecomposition<T>::refuse_overflow(const std::vector<T>& factor) const {
  // Finite factors of the equilibrated matrix can leave the range in the
  // matrix's own units, when rows in units far apart meet in one factor.
  if ((!row_exp_.empty() || !col_exp_.empty()) && !all_finite(factor.data(), factor.size()) &&
      all_finite(lu_.data(), lu_.size()))
    throw CoreError::refused("LU: the factors overflow the floating-point range");
}

template <Float T>
void LuDecomposition<T>::refuse_underflow(const std::vector<T>& factor, bool lower) const {
  // And below it: a normal entry of the packed factors that maps to a
  // number below the smallest normal one has lost its digits there.
  if (row_exp_.empty() && col_exp_.empty()) return;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n_; ++i) {
    cancel.add(n_ + 1);
    for (std::size_t j = lower ? 0 : i; j < (lower ? i : n_); ++j) {
      const T from = std::abs(lu_[i * n_ + j]);
      if (from >= std::numeric_limits<T>::min() && std::isfinite(from) &&
          std::abs(factor[i * n_ + j]) < std::numeric_limits<T>::min())
        throw CoreError::refused("LU: the factors underflow the floating-point range");
    }
  }
}

template <Float T>
Tensor<T> LuDecomposition<T>::l() const {
  if (triangular_) return general().l();
  std::vector<T> out(detail::checked_size(n_, n_), T(0));
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t j = 0; j < i; ++j) out[i * n_ + j] = times_pow2(lu_[i * n_ + j], pivot_row_exp(j) - pivot_row_exp(i));
    out[i * n_ + i] = T(1);
  }
  refuse_overflow(out);
  refuse_underflow(out, true);
  return detail::by_construction(std::move(out), {n_, n_}, "L data length equals n*n by construction");
}

template <Float T>
Tensor<T> LuDecomposition<T>::u() const {
  if (triangular_) return general().u();
  std::vector<T> out(detail::checked_size(n_, n_), T(0));
  for (std::size_t i = 0; i < n_; ++i)
    for (std::size_t j = i; j < n_; ++j) out[i * n_ + j] = times_pow2(lu_[i * n_ + j], -pivot_row_exp(i) - column_exp(j));
  refuse_overflow(out);
  refuse_underflow(out, false);
  return detail::by_construction(std::move(out), {n_, n_}, "U data length equals n*n by construction");
}

template <Float T>
Tensor<T> LuDecomposition<T>::p() const {
  if (triangular_) return general().p();
  std::vector<T> out(detail::checked_size(n_, n_), T(0));
  for (std::size_t i = 0; i < n_; ++i) out[i * n_ + perm_[i]] = T(1);
  return detail::by_construction(std::move(out), {n_, n_}, "P data length equals n*n by construction");
}

template class LuDecomposition<double>;
template class LuDecomposition<float>;

}  // namespace voveve_zida::linalg::decomp::lu

namespace voveve_zida::linalg {

template <tensor::Float T>
T det(const tensor::Tensor<T>& a) {
  using Lu = decomp::lu::LuDecomposition<T>;
  const Lu lu = Lu::factor(a, Lu::Keep::kNever);
  return lu.det_with(a.raw());
}
template <tensor::Float T>
tensor::Tensor<T> inv(const tensor::Tensor<T>& a) {
  using Lu = decomp::lu::LuDecomposition<T>;
  const Lu lu = Lu::factor(a, Lu::Keep::kNever);
  return lu.inverse_with(a.raw());
}
template <tensor::Float T>
tensor::Tensor<T> solve(const tensor::Tensor<T>& a, const tensor::Tensor<T>& b) {
  using Lu = decomp::lu::LuDecomposition<T>;
  const Lu lu = Lu::factor(a, Lu::Keep::kNever);
  return lu.solve_with(b, a.raw());
}

template double det<double>(const tensor::Tensor<double>&);
template float det<float>(const tensor::Tensor<float>&);
template tensor::Tensor<double> inv<double>(const tensor::Tensor<double>&);
template tensor::Tensor<float> inv<float>(const tensor::Tensor<float>&);
template tensor::Tensor<double> solve<double>(const tensor::Tensor<double>&, const tensor::Tensor<double>&);
template tensor::Tensor<float> solve<float>(const tensor::Tensor<float>&, const tensor::Tensor<float>&);

}  // namespace voveve_zida::linalg