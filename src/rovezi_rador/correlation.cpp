#include "rovezi_rador/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/internal/order.hpp"
#include "rovezi_rador/internal/sums.hpp"
#include "voveve_zida/tensor/buffer.hpp"
#include "base/cpu.hpp"
#include "base/sort.hpp"

namespace rovezi_rador::correlation {

using base::sort::ordered_bits;
using internal::as_f64;
using voveve_zida::tensor::Tensor;

namespace {

// Below this denominator tau-b is 0.
constexpr double kTauDenominatorFloor = 2.220446049250313e-16;  // 2^-52

void check_pair(std::span<const double> x, std::span<const double> y) {
  if (x.size() != y.size()) throw StatsError::length_mismatch(x.size(), y.size());
  if (x.size() < 2) throw StatsError::insufficient_data(2, x.size());
}

// r from the sums of one pair; vx and vy are the n - 1 variances.
double pearson_from(double cov, double vx, double vy, double dof) {
  if (vx == 0.0 || vy == 0.0) return 0.0;
  return (cov / dof) / (std::sqrt(vx) * std::sqrt(vy));
}

double pearson_unchecked(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = x.size();
  double sx = -0.0, sy = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sx += x[i];
    sy += y[i];
  }
  const double mx = sx / as_f64(n), my = sy / as_f64(n);
  // Three independent chains in one pass; each adds in slice order.
  double ssx = -0.0, ssy = -0.0, cov = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    ssx += dx * dx;
    ssy += dy * dy;
    cov += dx * dy;
  }
  const double dof = as_f64(n - 1);
  return pearson_from(cov, ssx / dof, ssy / dof, dof);
}

// ---- Kendall's counts ----

// c * (c - 1) / 2 without overflowing the intermediate product.
std::uint64_t pairs_of(std::uint64_t c) { return c % 2 == 0 ? (c / 2) * (c - 1) : c * ((c - 1) / 2); }

// Pairs of equal keys in a sorted key sequence.
template <class K>
std::uint64_t tied_pairs(const std::vector<K>& sorted) {
  std::uint64_t ties = 0;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i + 1;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    ties += pairs_of(j - i);
    i = j;
  }
  return ties;
}

// Pairs a < b with keys[a] > keys[b]; leaves the keys sorted.
template <class K>
std::uint64_t count_inversions(std::vector<K>& keys) {
  const std::size_t n = keys.size();
  constexpr std::size_t kRun = 8;
  std::uint64_t inversions = 0;
  for (std::size_t s = 0; s < n; s += kRun) {
    const std::size_t e = std::min(s + kRun, n);
    for (std::size_t i = s + 1; i < e; ++i) {
      const K item = keys[i];
      std::size_t j = i;
      while (j > s && item < keys[j - 1]) {
        keys[j] = keys[j - 1];
        --j;
      }
      keys[j] = item;
      inversions += i - j;
    }
  }
  if (n <= kRun) return inversions;
  std::vector<K> buf(n);
  K* src = keys.data();
  K* dst = buf.data();
  base::CancelCounter cancel;
  for (std::size_t w = kRun; w < n; w *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * w) {
      cancel.add(std::min(2 * w, n - lo));
      const std::size_t mid = std::min(lo + w, n), hi = std::min(lo + 2 * w, n);
      std::size_t i = lo, j = mid, k = lo;
      // Branch-free: the comparison of random keys would mispredict half the time.
      while (i < mid && j < hi) {
        const K a = src[i], b = src[j];
        const bool right = b < a;
        dst[k++] = right ? b : a;
        inversions += right ? mid - i : 0;  // b precedes every element left in the left run
        j += right;
        i += !right;
      }
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    std::swap(src, dst);
  }
  if (src != keys.data()) std::copy(src, src + n, keys.data());
  return inversions;
}

// (C - D) / sqrt((N - Ty) * (N - Tx)) over N pairs, or 0 when every value
// of x, or of y, is tied.
double tau_b(std::uint64_t total, std::uint64_t tx, std::uint64_t ty, std::uint64_t concordant,
             std::uint64_t discordant) {
  const double denominator = std::sqrt(as_f64(total - ty) * as_f64(total - tx));
  if (denominator < kTauDenominatorFloor) return 0.0;
  const auto diff = static_cast<std::int64_t>(concordant) - static_cast<std::int64_t>(discordant);
  return static_cast<double>(diff) / denominator;
}

double kendall_unchecked(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = x.size();
  // Sorting the rows by (x, y) leaves the discordant pairs as the strict
  // inversions of the y sequence (rows tied in x are in y order).
  const std::vector<std::size_t> by_y = base::sort::stable_order(y, true);
  std::vector<double> x_by_y(n);
  base::CancelCounter cancel;
  for (std::size_t t = 0; t < n; ++t) {
    cancel.add();
    x_by_y[t] = x[by_y[t]];
  }
  const std::vector<std::size_t> by_xy = base::sort::stable_order(x_by_y, true);
  std::vector<std::uint64_t> xs(n), ys(n);
  for (std::size_t t = 0; t < n; ++t) {
    cancel.add();
    xs[t] = ordered_bits(x_by_y[by_xy[t]]);
    ys[t] = ordered_bits(y[by_y[by_xy[t]]]);
  }
  std::uint64_t x_ties = 0, joint_ties = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && xs[j] == xs[i]) ++j;
    x_ties += pairs_of(j - i);
    for (std::size_t a = i; a < j;) {
      std::size_t b = a + 1;
      while (b < j && ys[b] == ys[a]) ++b;
      joint_ties += pairs_of(b - a);
      a = b;
    }
    i = j;
  }
  const std::uint64_t discordant = count_inversions(ys);
  const std::uint64_t y_ties = tied_pairs(ys);
  const std::uint64_t concordant = pairs_of(n) - x_ties - y_ties + joint_ties - discordant;
  return tau_b(pairs_of(n), x_ties, y_ties, concordant, discordant);
}

// ---- correlation matrices ----

// acc[i * p + j] (j > i) += c[r, i] * c[r, j] for rows r0 .. r1 - 1, rows in
// order. Four rows per step keep each accumulator in a register.
[[gnu::always_inline]] inline void cross_products(const double* c, std::size_t p, std::size_t r0,
                                                  std::size_t r1, double* acc) {
  for (std::size_t i = 0; i + 1 < p; ++i) {
    double* __restrict ai = acc + i * p;
    std::size_t r = r0;
    for (; r + 4 <= r1; r += 4) {
      const double* __restrict w0 = c + r * p;
      const double* __restrict w1 = w0 + p;
      const double* __restrict w2 = w1 + p;
      const double* __restrict w3 = w2 + p;
      const double d0 = w0[i], d1 = w1[i], d2 = w2[i], d3 = w3[i];
      for (std::size_t j = i + 1; j < p; ++j) {
        double a = ai[j];
        a += d0 * w0[j];
        a += d1 * w1[j];
        a += d2 * w2[j];
        a += d3 * w3[j];
        ai[j] = a;
      }
    }
    for (; r < r1; ++r) {
      const double* __restrict w = c + r * p;
      const double d = w[i];
      for (std::size_t j = i + 1; j < p; ++j) ai[j] += d * w[j];
    }
  }
}

__attribute__((target("avx2"))) void cross_products_avx2(const double* c, std::size_t p, std::size_t r0,
                                                         std::size_t r1, double* acc) {
  cross_products(c, p, r0, r1, acc);
}

void cross_products_base(const double* c, std::size_t p, std::size_t r0, std::size_t r1, double* acc) {
  cross_products(c, p, r0, r1, acc);
}

// Pearson's r of every column pair of the row-major [n, p] data (n >= 2),
// into the [p, p] output, with the sums of pearson() for each pair.
void pearson_matrix(const double* data, std::size_t n, std::size_t p, double* out) {
  std::vector<double> mean(p, -0.0), ss(p, -0.0);
  base::CancelCounter cancel;
  for (std::size_t r = 0; r < n; ++r) {
    cancel.add(p);
    for (std::size_t j = 0; j < p; ++j) mean[j] += data[r * p + j];
  }
  for (double& m : mean) m /= as_f64(n);
  std::vector<double> centred = voveve_zida::tensor::buffer::reserved<double>(n * p);
  for (std::size_t r = 0; r < n; ++r) {
    cancel.add(p);
    for (std::size_t j = 0; j < p; ++j) {
      const double d = data[r * p + j] - mean[j];
      centred.push_back(d);
      ss[j] += d * d;
    }
  }
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = i + 1; j < p; ++j) out[i * p + j] = -0.0;
  // Row blocks that stay in cache while every column pair takes them in.
  const std::size_t block = std::max<std::size_t>(16, (std::size_t{1} << 15) / std::max<std::size_t>(p, 1));
  const auto kernel = base::cpu::has_avx2() ? cross_products_avx2 : cross_products_base;
  for (std::size_t r0 = 0; r0 < n; r0 += block) {
    base::check_cancel();
    kernel(centred.data(), p, r0, std::min(n, r0 + block), out);
  }
  const double dof = as_f64(n - 1);
  for (std::size_t i = 0; i < p; ++i) {
    out[i * p + i] = 1.0;
    for (std::size_t j = i + 1; j < p; ++j) {
      const double v = pearson_from(out[i * p + j], ss[i] / dof, ss[j] / dof, dof);
      out[i * p + j] = v;
      out[j * p + i] = v;
    }
  }
}

// The [n, p] data with each column in the unit of its largest magnitude, as
// pearson() takes each sample, where some column's squares could leave the
// double range; empty where every column is taken as it is.
std::vector<double> columns_in_units(const double* data, std::size_t n, std::size_t p) {
  std::vector<double> big(p, 0.0);
  base::CancelCounter cancel;
  for (std::size_t r = 0; r < n; ++r) {
    cancel.add(p);
    for (std::size_t j = 0; j < p; ++j) {
      const double a = std::fabs(data[r * p + j]);
      if (a > big[j] && a <= std::numeric_limits<double>::max()) big[j] = a;
    }
  }
  std::vector<int> e(p);
  bool plain = true;
  for (std::size_t j = 0; j < p; ++j) {
    e[j] = internal::unit_exponent(big[j]);
    plain = plain && e[j] == 0;
  }
  if (plain) return {};
  std::vector<double> out = voveve_zida::tensor::buffer::reserved<double>(n * p);
  for (std::size_t r = 0; r < n; ++r) {
    cancel.add(p);
    for (std::size_t j = 0; j < p; ++j) out.push_back(std::ldexp(data[r * p + j], -e[j]));
  }
  return out;
}

std::vector<double> column(const double* data, std::size_t n, std::size_t p, std::size_t j) {
  std::vector<double> c(n);
  for (std::size_t r = 0; r < n; ++r) c[r] = data[r * p + j];
  return c;
}

// A column sorted once for all its Kendall pairs.
struct SortedColumn {
  std::vector<std::size_t> order;   // rows by ascending value, tied rows in row order
  std::vector<std::uint32_t> dense;  // per row: the number of distinct smaller values
  std::uint64_t ties = 0;            // pairs of rows with equal values
};

SortedColumn sort_column(std::span<const double> values) {
  const std::size_t n = values.size();
  SortedColumn c;
  c.order = base::sort::stable_order(values, true);
  c.dense.resize(n);
  std::uint32_t level = 0;
  std::size_t run = 0;
  for (std::size_t t = 0; t < n; ++t) {
    if (t > 0 && values[c.order[t]] != values[c.order[t - 1]]) {
      ++level;
      c.ties += pairs_of(t - run);
      run = t;
    }
    c.dense[c.order[t]] = level;
  }
  c.ties += pairs_of(n - run);
  return c;
}

// Tau-b of two sorted columns: the same counts as kendall_unchecked,
// with x's sort reused and y's values replaced by their dense ranks.
double kendall_sorted(const SortedColumn& x, const SortedColumn& y, std::vector<std::uint32_t>& ys) {
  const std::size_t n = x.order.size();
  for (std::size_t t = 0; t < n; ++t) ys[t] = y.dense[x.order[t]];
  std::uint64_t joint_ties = 0;
  if (x.ties != 0) {
    // Rows tied in x go in y order, so the discordant pairs are the inversions.
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i + 1;
      while (j < n && x.dense[x.order[j]] == x.dense[x.order[i]]) ++j;
      if (j - i > 1) {
        std::sort(ys.begin() + static_cast<std::ptrdiff_t>(i), ys.begin() + static_cast<std::ptrdiff_t>(j));
        for (std::size_t a = i; a < j;) {
          std::size_t b = a + 1;
          while (b < j && ys[b] == ys[a]) ++b;
          joint_ties += pairs_of(b - a);
          a = b;
        }
      }
      i = j;
    }
  }
  const std::uint64_t discordant = count_inversions(ys);
  const std::uint64_t total = pairs_of(n);
  const std::uint64_t concordant = total - x.ties - y.ties + joint_ties - discordant;
  return tau_b(total, x.ties, y.ties, concordant, discordant);
}

void kendall_matrix(const double* data, std::size_t n, std::size_t p, double* out) {
  std::vector<std::vector<double>> cols(p);
  std::vector<SortedColumn> sorted(p);
  // Dense ranks are 32-bit; longer columns take the general count.
  const bool dense = n <= UINT32_MAX;
  for (std::size_t j = 0; j < p; ++j) {
    base::check_cancel();
    cols[j] = column(data, n, p, j);
    if (dense) sorted[j] = sort_column(cols[j]);
  }
  std::vector<std::uint32_t> ys(dense ? n : 0);
  for (std::size_t i = 0; i < p; ++i) {
    out[i * p + i] = 1.0;
    for (std::size_t j = i + 1; j < p; ++j) {
      base::check_cancel();
      const double v = dense ? kendall_sorted(sorted[i], sorted[j], ys) : kendall_unchecked(cols[i], cols[j]);
      out[i * p + j] = v;
      out[j * p + i] = v;
    }
  }
}

}  // namespace

CorrelationMethod parse_method(std::string_view name) {
  if (name == "pearson") return CorrelationMethod::Pearson;
  if (name == "spearman") return CorrelationMethod::Spearman;
  if (name == "kendall") return CorrelationMethod::Kendall;
  throw StatsError::unknown_name("correlation method", name, {"pearson", "spearman", "kendall"});
}

double pearson(std::span<const double> x, std::span<const double> y) {
  check_pair(x, y);
  // r does not depend on the unit of either sample: each is taken in that of
  // its largest finite magnitude, where the squares and products stay inside
  // the double range.
  const internal::InUnit ux(x, internal::unit_exponent(internal::largest_magnitude(x)));
  const internal::InUnit uy(y, internal::unit_exponent(internal::largest_magnitude(y)));
  return pearson_unchecked(ux.values, uy.values);
}

double spearman(std::span<const double> x, std::span<const double> y) {
  if (x.size() != y.size()) throw StatsError::length_mismatch(x.size(), y.size());
  internal::require_no_nan(x, "x");
  internal::require_no_nan(y, "y");
  const std::vector<double> rx = rank(x), ry = rank(y);
  return pearson(rx, ry);
}

double kendall(std::span<const double> x, std::span<const double> y) {
  check_pair(x, y);
  internal::require_no_nan(x, "x");
  internal::require_no_nan(y, "y");
  return kendall_unchecked(x, y);
}

std::vector<double> rank(std::span<const double> values) {
  const std::size_t n = values.size();
  std::vector<double> ranks(n);
  // Every member of a run of tied values at sorted positions i .. j gets (i + j) / 2 + 1.
  const auto assign = [&](std::size_t i, std::size_t j, auto index_at) {
    const double r = as_f64(i + j) * 0.5 + 1.0;
    for (std::size_t t = i; t <= j; ++t) ranks[index_at(t)] = r;
  };
  if (!internal::has_nan(values)) {
    const std::vector<std::size_t> order = base::sort::stable_order(values, true);
    base::CancelCounter cancel;
    for (std::size_t i = 0; i < n;) {
      cancel.add();
      std::size_t j = i;
      while (j + 1 < n && values[order[j + 1]] == values[order[j]]) ++j;
      assign(i, j, [&](std::size_t t) { return order[t]; });
      i = j + 1;
    }
    return ranks;
  }
  struct Item {
    double value;
    std::size_t index;
  };
  std::vector<Item> items(n);
  for (std::size_t i = 0; i < n; ++i) items[i] = {values[i], i};
  internal::stable_merge_sort(items, [](const Item& a, const Item& b) { return a.value < b.value; });
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j + 1 < n && !(items[j].value < items[j + 1].value) && !(items[j + 1].value < items[j].value)) ++j;
    assign(i, j, [&](std::size_t t) { return items[t].index; });
    i = j + 1;
  }
  return ranks;
}

Tensor<double> corr_matrix(const Tensor<double>& data, CorrelationMethod method) {
  if (data.ndim() != 2) throw StatsError::invalid_parameter("data", "must be a 2-D tensor");
  const std::size_t n = data.shape()[0], p = data.shape()[1];
  // The error of the first column pair, which every pair shares.
  if (p >= 2 && n < 2) throw StatsError::insufficient_data(2, n);
  base::require_memory(base::bytes_for(base::bytes_for(p, p), sizeof(double)),
                       "a correlation matrix of " + std::to_string(p) + " x " + std::to_string(p));
  std::vector<double> out(p * p, 0.0);
  if (p == 1) out[0] = 1.0;
  if (p >= 2) {
    const double* d = data.raw();
    // Pearson's r of a column holding NaN is NaN; the ranks have no place for it.
    if (method != CorrelationMethod::Pearson) internal::require_no_nan({d, n * p}, "data");
    switch (method) {
      case CorrelationMethod::Pearson: {
        const std::vector<double> held = columns_in_units(d, n, p);
        pearson_matrix(held.empty() ? d : held.data(), n, p, out.data());
        break;
      }
      case CorrelationMethod::Spearman: {
        // Each column is ranked once; every pair then correlates the same ranks.
        std::vector<double> ranks(n * p);
        for (std::size_t j = 0; j < p; ++j) {
          base::check_cancel();
          const std::vector<double> r = rank(column(d, n, p, j));
          for (std::size_t i = 0; i < n; ++i) ranks[i * p + j] = r[i];
        }
        pearson_matrix(ranks.data(), n, p, out.data());
        break;
      }
      case CorrelationMethod::Kendall:
        kendall_matrix(d, n, p, out.data());
        break;
    }
  }
  return base::error::rewrap<StatsError>([&] { return Tensor<double>::from_vec(std::move(out), {p, p}); });
}

}  // namespace rovezi_rador::correlation
