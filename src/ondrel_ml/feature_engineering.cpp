#include "ondrel_ml/feature_engineering.hpp"

#include <algorithm>
#include <new>
#include <span>
#include <string>

#include "base/cancel.hpp"
#include "base/fault.hpp"
#include "base/memory.hpp"
#include "ondrel_ml/error.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::feature_engineering {

namespace {

using Wide = unsigned __int128;

// The products of degree d over p columns: C(p + d - 1, d) with repetition,
// C(p, d) without. Counting stops (nullopt) once the count passes `limit`.
std::optional<Wide> products_of_degree(std::size_t p, std::uint64_t d, bool once, Wide limit) {
  const Wide n = once ? Wide(p) : Wide(p) + d - 1;
  if (Wide(d) > n) return Wide(0);
  const Wide k = std::min<Wide>(d, n - d);
  Wide c = 1;
  for (Wide i = 1; i <= k; ++i) {
    c = c * (n - k + i) / i;  // C(n - k + i, i), exact at every step
    if (c > limit) return std::nullopt;
  }
  return c;
}

// Fills `f` (d factors) with the next product of the enumeration order, which
// visits the ascending factor lists in descending lexicographic order; false
// after the last one.
bool next_product(std::span<std::size_t> f, std::size_t p, bool once) {
  const std::size_t d = f.size();
  for (std::size_t i = d; i-- > 0;) {
    const std::size_t floor = i == 0 ? 0 : f[i - 1] + (once ? 1 : 0);
    if (f[i] > floor) {
      --f[i];
      // the later positions take their largest values again
      for (std::size_t j = i + 1; j < d; ++j) f[j] = once ? p - d + j : p - 1;
      return true;
    }
  }
  return false;
}

}  // namespace

PolynomialFeatures::PolynomialFeatures(std::uint64_t degree, bool include_bias, bool interaction_only)
    : degree_(degree), include_bias_(include_bias), interaction_only_(interaction_only) {
  if (degree == 0) throw MlError::invalid_parameter("degree", "must be >= 1");
}

void PolynomialFeatures::fit(const Tensor<double>& x) {
  internal::require_samples(x);
  const std::size_t p = x.shape()[1];

  // Count first, with arithmetic that cannot overflow, so that an expansion
  // too large to hold is refused before anything is built.
  const Wide limit = internal::holdable_limit(sizeof(std::size_t));
  Wide columns = Wide(include_bias_ ? 1 : 0) + p;
  Wide factor_entries = p;
  const std::uint64_t top = interaction_only_ ? std::min<std::uint64_t>(degree_, p) : degree_;
  for (std::uint64_t d = 2; d <= top && p > 0; ++d) {
    const std::optional<Wide> c = products_of_degree(p, d, interaction_only_, limit);
    if (!c || (factor_entries += *c * d) > limit)
      throw base::MemoryLimit("the products of degree " + std::to_string(d) + " of " + std::to_string(p) +
                              " features cannot be held");
    columns += *c;
  }
  internal::require_holdable(static_cast<std::size_t>(factor_entries), sizeof(std::size_t));

  std::vector<Block> blocks;
  if (include_bias_) blocks.push_back(Block{0, {}});
  Block linear{1, std::vector<std::size_t>(p)};
  for (std::size_t j = 0; j < p; ++j) linear.factors[j] = j;
  blocks.push_back(std::move(linear));
  base::CancelCounter cancel;
  for (std::uint64_t d = 2; d <= top && p > 0; ++d) {
    Block b{static_cast<std::size_t>(d), {}};
    std::vector<std::size_t> f(b.degree);
    // the first product: every factor as large as it can be
    for (std::size_t i = 0; i < b.degree; ++i) f[i] = interaction_only_ ? p - b.degree + i : p - 1;
    do {
      cancel.add(b.degree);
      b.factors.insert(b.factors.end(), f.begin(), f.end());
    } while (next_product(f, p, interaction_only_));
    blocks.push_back(std::move(b));
  }
  n_input_ = p;
  n_output_ = static_cast<std::size_t>(columns);
  blocks_ = std::move(blocks);
}

Tensor<double> PolynomialFeatures::transform(const Tensor<double>& x) const {
  internal::require_fitted(blocks_.has_value() && n_input_.has_value());
  internal::require_samples(x);
  internal::require_width(x, *n_input_);
  const std::size_t n = x.shape()[0], p = *n_input_, width = *n_output_;
  base::require_memory(base::bytes_for(base::bytes_for(n, width), sizeof(double)),
                       "polynomial features of " + std::to_string(n) + " rows x " + std::to_string(width) + " columns");
  const double* in = x.raw();
  std::vector<double> out = internal::rows_filled(n, width, [&](std::size_t i, double* o) {
    const double* row = in + i * p;
    // A product starts from 1.0 and multiplies its factors one at a time in
    // column order; 1.0 * v is exactly v, so it starts from the first factor.
    for (const Block& b : *blocks_) {
      const std::size_t* f = b.factors.data();
      const std::size_t cols = b.columns();
      switch (b.degree) {
        case 0:
          *o++ = 1.0;
          break;
        case 1:
          for (std::size_t k = 0; k < cols; ++k) o[k] = row[f[k]];
          o += cols;
          break;
        case 2:
          for (std::size_t k = 0; k < cols; ++k) o[k] = row[f[2 * k]] * row[f[2 * k + 1]];
          o += cols;
          break;
        case 3:
          for (std::size_t k = 0; k < cols; ++k) o[k] = row[f[3 * k]] * row[f[3 * k + 1]] * row[f[3 * k + 2]];
          o += cols;
          break;
        default:
          for (std::size_t k = 0; k < cols; ++k, f += b.degree) {
            double v = row[f[0]];
            for (std::size_t m = 1; m < b.degree; ++m) v *= row[f[m]];
            o[k] = v;
          }
          o += cols;
          break;
      }
    }
  });
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {n, width}); });
}

std::vector<std::uint64_t> PolynomialFeatures::powers(std::size_t k) const {
  base::ensure(blocks_.has_value() && k < *n_output_, "powers of a fitted output column");
  std::vector<std::uint64_t> e(*n_input_, 0);
  for (const Block& b : *blocks_) {
    if (k < b.columns()) {
      for (std::size_t m = 0; m < b.degree; ++m) ++e[b.factors[k * b.degree + m]];
      return e;
    }
    k -= b.columns();
  }
  base::fault("output column past the blocks");
}

}  // namespace ondrel_ml::feature_engineering
