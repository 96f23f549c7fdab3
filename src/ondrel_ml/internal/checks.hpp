#pragma once
// The input checks, label sets and numeric helpers every model of the library
// shares. Checks run in one order before any state changes: fitted state, x
// 2-D, x has rows, y 1-D with one value per row, then the width.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "ondrel_ml/error.hpp"
#include "voveve_zida/tensor/buffer.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::internal {

using voveve_zida::Tensor;

// Two labels or values are the same when they differ by less than this (2^-52).
inline constexpr double kLabelTolerance = std::numeric_limits<double>::epsilon();

inline bool same_label(double a, double b) noexcept { return std::fabs(a - b) < kLabelTolerance; }

// A count of rounds or trees, named `name` (a string literal), is at least 1.
inline void require_rounds(std::string_view name, std::uint64_t n) {
  if (n == 0) throw MlError::invalid_parameter(name, "must be at least 1");
}

// Refuses every rate outside (0, 1], NaN included.
inline void require_rate(double rate) {
  if (!(rate > 0.0 && rate <= 1.0)) throw MlError::invalid_parameter("learning_rate", "must be in (0, 1]");
}

inline void require_fitted(bool fitted) {
  if (!fitted) throw MlError::not_fitted();
}

// x is a sample matrix [n, p] with n >= 1.
template <class T>
void require_samples(const Tensor<T>& x) {
  if (x.ndim() != 2) throw MlError::dimension_mismatch(2, x.ndim());
  if (x.shape()[0] == 0) throw MlError::empty_input();
}

// y holds one target per row of x: 1-D of length n, or one column [n, 1],
// whose n values are read in order like those of the vector. A 0-d y has no
// first extent and is reported as extent 0; a y of n rows and more columns,
// or more axes, is refused with its shape.
void refuse_target_shape(std::span<const std::size_t> shape);
template <class T>
void require_targets(const Tensor<T>& y, std::size_t n) {
  const std::size_t first = y.ndim() == 0 ? 0 : y.shape()[0];
  if (first != n) throw MlError::dimension_mismatch(n, first);
  if (y.ndim() == 1 || (y.ndim() == 2 && y.shape()[1] == 1)) return;
  refuse_target_shape(y.shape());
}

// predict's input on a model whose splits read columns below `width`: the
// model is fitted, x is [m, p] with m >= 1, and p >= width (wider x is fine).
template <class T>
void require_readable(bool fitted, const Tensor<T>& x, std::uint64_t width) {
  require_fitted(fitted);
  require_samples(x);
  if (x.shape()[1] < width) throw MlError::dimension_mismatch(width, x.shape()[1]);
}

// ---- values that are not finite numbers ----
// Each check is one pass over the data and names the first offending value in
// row order (0-based) with MlError's NonFinite kind: "X contains NaN at row i,
// column j", "X contains infinity at row i, column j", "y contains NaN at row
// i", "y contains infinity at row i".

// x holds finite numbers only: for the models whose arithmetic a NaN or an
// infinity would spread through. The trees route NaN and infinities and take
// them.
void require_finite(const Tensor<double>& x);
// x holds no infinity; NaN passes: for the models that skip NaN as a missing
// value but whose ranges an infinity would swallow.
void require_no_infinity(const Tensor<double>& x);
// Every target is a finite number (y of any shape, one target per element).
void require_finite_targets(std::span<const double> y);
inline void require_finite_targets(const Tensor<double>& y) { require_finite_targets(y.data()); }

// fit's inputs: x [n, p] with n >= 1 and y [n] of finite targets. x is not
// examined.
inline void require_fit_input(const Tensor<double>& x, const Tensor<double>& y) {
  require_samples(x);
  require_targets(y, x.shape()[0]);
  require_finite_targets(y);
}

// Reports a refusal of a non-finite value in data the caller's x was turned
// into (rows of it, or the columns a pipeline step computed from it) against
// x itself, or returns when there is nothing to report there: for such a
// refusal of a NaN (an infinity), the first NaN (infinity) of x in row order,
// else the first non-finite value of x; a value that x does not hold (one the
// steps made) and every other error are left to the caller to rethrow.
void report_in_callers_x(const MlError& e, const Tensor<double>& x);

// Reports a refusal of a non-finite value that report_in_callers_x did not
// find in the caller's x, and so one the library made, as a value of the
// matrix `source` names ("the output of step 1 (...)"); returns for every
// other error, and for one that already names its matrix.
void report_as_made(const MlError& e, std::string source);

// Runs f, which fits or applies models to data derived from the caller's x;
// a model's refusal of a non-finite value names its place in x.
template <class F>
decltype(auto) naming_callers_x(const Tensor<double>& x, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const MlError& e) {
    report_in_callers_x(e, x);
    throw;
  }
}

// The column count of x equals the fitted width.
template <class T>
void require_width(const Tensor<T>& x, std::size_t width) {
  if (x.shape()[1] != width) throw MlError::dimension_mismatch(width, x.shape()[1]);
}

// The distinct labels, ascending: each label not within the tolerance of one
// already kept is kept (the first occurrence stays), then the kept labels are
// sorted stably, NaN labels (each a class of its own) last.
std::vector<double> label_set(std::span<const double> labels);

// A class list without its NaN classes, which sort last and match nothing.
inline std::span<const double> ordered_classes(std::span<const double> classes) noexcept {
  std::size_t k = classes.size();
  while (k > 0 && std::isnan(classes[k - 1])) --k;
  return classes.first(k);
}

// The position of the first class within the tolerance of x in an ascending
// class list without NaN (ordered_classes), or npos.
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);
std::size_t find_class(std::span<const double> ordered, double x) noexcept;

// The maximum of the values, NaN values passed over, starting from -infinity.
inline double max_passing_nan(std::span<const double> v) noexcept {
  double m = -std::numeric_limits<double>::infinity();
  for (double x : v) m = std::fmax(m, x);
  return m;
}

// f64 to an unsigned 64-bit integer, truncated toward zero: NaN and negative
// values give 0, values of 2^64 and more the largest integer.
inline std::uint64_t saturating_u64(double v) noexcept {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// A row drawn from a uniform u in [0, 1): floor(u * n) mod n (n >= 1).
inline std::size_t draw_row(double u, std::size_t n) noexcept {
  return static_cast<std::size_t>(saturating_u64(std::floor(u * static_cast<double>(n))) % n);
}

// Refuses (base::MemoryLimit) a boosted model of `rounds` rounds that each
// add `trees_per_round` trees of at least `min_tree_bytes` (one leaf), before
// the first round runs: the rounds that cannot all be held are never grown.
void require_rounds_held(std::uint64_t rounds, std::uint64_t trees_per_round, std::uint64_t min_tree_bytes);

// The largest count of elem_size-byte elements this process can hold: what
// fits in its memory budget (base::memory_budget).
std::size_t holdable_limit(std::size_t elem_size) noexcept;

// Refuses (base::MemoryLimit) a buffer of count elements of elem_size bytes
// that this process cannot hold: its size overflows or exceeds the budget.
void require_holdable(std::size_t count, std::size_t elem_size);

// The data of a new [rows, width] matrix, row i written by fill_row(i, dst)
// into width consecutive elements. Rows are gathered in a small buffer that
// stays in cache and appended to a buffer reserved up front, so the result is
// written once, without the zero-fill of a sized vector.
template <class FillRow>
std::vector<double> rows_filled(std::size_t rows, std::size_t width, FillRow&& fill_row) {
  namespace vb = voveve_zida::tensor::buffer;
  std::vector<double> out = vb::reserved<double>(rows * width);
  const std::size_t per = std::max<std::size_t>(1, vb::kChunk / std::max<std::size_t>(width, 1));
  std::vector<double> chunk(per * width);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < rows; i += per) {
    const std::size_t k = std::min(per, rows - i);
    cancel.add(k * std::max<std::size_t>(width, 1));
    for (std::size_t r = 0; r < k; ++r) fill_row(i + r, chunk.data() + r * width);
    out.insert(out.end(), chunk.data(), chunk.data() + k * width);
  }
  return out;
}

}  // namespace ondrel_ml::internal
