/*
 * Copies chosen columns of a row-major matrix into a new tensor, with the shape and the largest
 * index checked once up front so that the copy loop can index without checks.
 */
#include "ondrel_ml/internal/columns.hpp"

#include <algorithm>
#include <utility>

#include "ondrel_ml/error.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::internal {

Tensor<double> take_columns(const Tensor<double>& x, const std::vector<std::uint64_t>& columns,
                            std::size_t fitted_width) {
  if (x.ndim() != 2) throw MlError::dimension_mismatch(2, x.ndim());
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  // An empty selection has no largest index and passes at any width; for {0, 4} top is 4, so p
  // must be at least 5.
  const std::uint64_t top = columns.empty() ? 0 : *std::max_element(columns.begin(), columns.end());
  if (!columns.empty() && top >= p) throw MlError::dimension_mismatch(fitted_width, p);
  const std::size_t k = columns.size();
  const double* in = x.raw();
  std::vector<double> out = rows_filled(n, k, [&](std::size_t i, double* o) {
    const double* row = in + i * p;
    for (std::size_t t = 0; t < k; ++t) o[t] = row[columns[t]];
  });
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {n, k}); });
}

}  // namespace ondrel_ml::internal
