#include <algorithm>
#include <vector>

#include "base/cancel.hpp"
#include "voveve_zida/linalg/decomp/internal/lu_parts.hpp"

namespace voveve_zida::linalg::decomp::lu {

// Whether the rows and columns of the n×n matrix a can be permuted into a
// lower triangle with no 0 on its diagonal; if so, rows[k] and cols[k] are
// the row and column of a that land in place k. A row with one nonzero
// among the columns not yet placed is the triangle's next row, that nonzero
// its diagonal entry; placing the column takes one from the count of every
// row with a nonzero in it. Each row and column is read at most once; a
// matrix with more nonzeros than a triangle holds is turned away while they
// are counted.
template <class T>
bool triangle_order(const T* a, std::size_t n, std::vector<std::size_t>& rows, std::vector<std::size_t>& cols) {
  // A triangle has a row with one nonzero; a dense matrix shows two in each
  // row within its first few entries.
  bool single = false;
  for (std::size_t i = 0; i < n && !single; ++i) {
    const T* line = a + i * n;
    std::size_t c = 0;
    for (std::size_t j = 0; j < n && c < 2; ++j) c += line[j] != T(0) ? 1 : 0;
    single = c == 1;
  }
  if (!single) return false;
  rows.resize(n);
  cols.resize(n);
  base::CancelCounter cancel;
  const std::size_t most = n / 2 * (n + 1) + (n % 2) * ((n + 1) / 2);  // n·(n + 1) / 2
  std::vector<std::size_t> count(n), ready;
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(n + 1);
    const T* line = a + i * n;
    std::size_t c = 0;
    for (std::size_t j = 0; j < n; ++j) c += line[j] != T(0) ? 1 : 0;
    count[i] = c;
    total += c;
    if (total > most) return false;
    if (c == 1) ready.push_back(i);
  }
  if (ready.empty()) return false;
  std::vector<unsigned char> row_placed(n, 0), col_placed(n, 0);
  std::size_t k = 0;
  while (!ready.empty()) {
    const std::size_t i = ready.back();
    ready.pop_back();
    // Its one column went to another row: a row of zeros is left.
    if (count[i] != 1) return false;
    cancel.add(2 * n + 1);
    std::size_t j = 0;
    while (col_placed[j] || a[i * n + j] == T(0)) ++j;
    rows[k] = i;
    cols[k] = j;
    ++k;
    row_placed[i] = 1;
    col_placed[j] = 1;
    count[i] = 0;
    for (std::size_t r = 0; r < n; ++r)
      if (!row_placed[r] && a[r * n + j] != T(0) && --count[r] == 1) ready.push_back(r);
  }
  return k == n;
}

// The sign of the permutation p of 0 … n − 1: −1 for an odd number of
// cycles of even length.
template <class T>
T permutation_sign(const std::size_t* p, std::size_t n) {
  std::vector<unsigned char> seen(n, 0);
  T sign = T(1);
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    std::size_t length = 0;
    for (std::size_t j = i; !seen[j]; j = p[j]) seen[j] = 1, ++length;
    if (length % 2 == 0) sign = -sign;
  }
  return sign;
}

// y ← B⁻¹·y for the n×n lower triangle B (row-major, nonzero diagonal).
template <class T>
void forward_lower(const T* b, std::size_t n, T* y) {
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(i + 1);
    y[i] = (y[i] - dot<T, false>(b + i * n, y, i)) / b[i * n + i];
  }
}

// out ← B⁻¹ for the n×n lower triangle B: column j is forward_lower's
// answer for e_j, whose entries above j are 0.
template <class T>
void lower_inverse(const T* b, std::size_t n, T* out) {
  std::fill(out, out + n * n, T(0));
  std::vector<T> z(n);
  base::CancelCounter cancel;
  for (std::size_t j = 0; j < n; ++j) {
    cancel.add((n - j) * (n - j) / 2 + 1);
    for (std::size_t i = j; i < n; ++i)
      z[i] = ((i == j ? T(1) : T(0)) - dot<T, false>(b + i * n + j, z.data() + j, i - j)) / b[i * n + i];
    for (std::size_t i = j; i < n; ++i) out[i * n + j] = z[i];
  }
}

template bool triangle_order<double>(const double*, std::size_t, std::vector<std::size_t>&, std::vector<std::size_t>&);
template bool triangle_order<float>(const float*, std::size_t, std::vector<std::size_t>&, std::vector<std::size_t>&);
template double permutation_sign<double>(const std::size_t*, std::size_t);
template float permutation_sign<float>(const std::size_t*, std::size_t);
template void forward_lower<double>(const double*, std::size_t, double*);
template void forward_lower<float>(const float*, std::size_t, float*);
template void lower_inverse<double>(const double*, std::size_t, double*);
template void lower_inverse<float>(const float*, std::size_t, float*);

}  // namespace voveve_zida::linalg::decomp::lu
