#include "virozi_dedor/hough.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <numbers>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "virozi_dedor/internal/alloc.hpp"

namespace virozi_dedor::hough {

namespace {

using u128 = unsigned __int128;

// 2π ÷ 72: the circle voting's angle step (5°).
constexpr double kCircleStep = 0.08726646259971647;
constexpr std::size_t kCircleAngles = 72;
// Rho bin counts below this take the vectorised 32-bit bin path.
constexpr std::uint64_t kBinLimit = std::uint64_t{1} << 30;

// Non-negative, saturating; NaN gives 0.
std::uint64_t to_count(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}
std::int64_t to_i64(double v) {
  if (v != v) return 0;
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

std::string count_text(u128 n) {
  if (n <= UINT64_MAX) return std::to_string(static_cast<std::uint64_t>(n));
  std::string digits;
  for (; n > 0; n /= 10) digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
  return digits;
}

// cells × size in bytes, saturating (the budget then refuses it).
std::uint64_t cell_bytes(u128 cells, std::size_t size) {
  return cells > static_cast<u128>(UINT64_MAX) / size ? UINT64_MAX : static_cast<std::uint64_t>(cells * size);
}

struct Edges {
  std::vector<std::uint32_t> y, x;
};
Edges edge_pixels(const Image<u8>& image) {
  Edges e;
  const std::size_t h = image.height(), w = image.width();
  const u8* p = image.samples().data();
  for (std::size_t y = 0; y < h; ++y) {
    if ((y & 63) == 0) base::check_cancel();
    for (std::size_t x = 0; x < w; ++x)
      if (p[y * w + x] != 0) {
        e.y.push_back(static_cast<std::uint32_t>(y));
        e.x.push_back(static_cast<std::uint32_t>(x));
      }
  }
  return e;
}

// The rho bin of each edge pixel for one angle: (y·sin + x·cos + diag) ÷ rho
// rounded half away from zero; negative values give 0 and values beyond the
// last bin give last + 1 (no vote). Branch-free so that the loop vectorises;
// `last` + 1 fits in 31 bits here.
__attribute__((target_clones("avx2", "default"))) void bin_indices(const double* ys, const double* xs, std::size_t n,
                                                                    double s, double c, double diag, double res,
                                                                    std::uint64_t last, std::int32_t* out) {
  const double beyond = static_cast<double>(last) + 1.0;
  for (std::size_t p = 0; p < n; ++p) {
    const double v = (ys[p] * s + xs[p] * c + diag) / res;
    // Every negative value rounds to 0 or below, so clamp first (a NaN also
    // becomes 0); then truncation is the floor, and half away from zero is
    // the floor plus one when the fraction is at least a half.
    double r = v > 0.0 ? v : 0.0;
    r = r < beyond ? r : beyond;
    const auto f = static_cast<std::int32_t>(r);
    out[p] = f + (r - static_cast<double>(f) >= 0.5 ? 1 : 0);
  }
}

void require_gray(const Image<u8>& image) {
  if (image.format() != PixelFormat::Gray) throw ImageError::unsupported_channels(image.channels());
}

}  // namespace

std::vector<Line> hough_lines(const Image<u8>& image, double rho_resolution, double theta_resolution,
                              std::uint64_t threshold) {
  require_gray(image);
  // NaN resolutions are refused with the non-positive ones; an infinite one
  // would make one bin whose rho is NaN.
  if (!(rho_resolution > 0.0)) throw ImageError::invalid_parameter("rho_resolution", "must be positive");
  if (std::isinf(rho_resolution)) throw ImageError::invalid_parameter("rho_resolution", "must be finite");
  if (!(theta_resolution > 0.0)) throw ImageError::invalid_parameter("theta_resolution", "must be positive");
  if (std::isinf(theta_resolution)) throw ImageError::invalid_parameter("theta_resolution", "must be finite");
  const std::uint64_t num_thetas = to_count(std::ceil(std::numbers::pi / theta_resolution));
  const std::size_t w = image.width(), h = image.height();
  const double diag =
      std::sqrt(static_cast<double>(static_cast<u128>(w) * w + static_cast<u128>(h) * h));
  const std::uint64_t num_rho_bins = to_count(std::ceil(2.0 * diag / rho_resolution));
  // Everything sized by the bins at once: the accumulator, the angle tables,
  // one column of rho bins and, for threshold 0, a line per cell.
  const u128 cells128 = (static_cast<u128>(num_rho_bins) + 1) * num_thetas;
  std::uint64_t need = base::bytes_plus(cell_bytes(cells128, sizeof(std::uint64_t)),
                                        cell_bytes(num_thetas, 2 * sizeof(double)));
  need = base::bytes_plus(need, cell_bytes(static_cast<u128>(num_rho_bins) + 1, sizeof(std::uint64_t)));
  if (threshold == 0) need = base::bytes_plus(need, cell_bytes(cells128, sizeof(Line)));
  base::require_memory(need, "a Hough accumulator of " + count_text(static_cast<u128>(num_rho_bins) + 1) +
                                 " rho bins x " + count_text(num_thetas) + " angles");
  const std::size_t cells = static_cast<std::size_t>(cells128);
  const std::size_t nt = static_cast<std::size_t>(num_thetas);
  base::CancelCounter cancel;
  std::vector<double> cos_t(nt), sin_t(nt);
  for (std::size_t t = 0; t < nt; ++t) {
    cancel.add(64);
    const double theta = static_cast<double>(t) * theta_resolution;
    cos_t[t] = std::cos(theta);
    sin_t[t] = std::sin(theta);
  }
  std::vector<std::uint64_t> acc = alloc::buffer<std::uint64_t>(cells);
  const Edges e = edge_pixels(image);
  // Votes are counts, so their order is free: one angle at a time keeps that
  // angle's column of rho bins in cache.
  const std::size_t n = e.y.size();
  std::vector<double> ys(e.y.begin(), e.y.end()), xs(e.x.begin(), e.x.end());
  if (num_rho_bins < kBinLimit) {
    std::vector<std::uint64_t> column(static_cast<std::size_t>(num_rho_bins) + 1);
    std::vector<std::int32_t> idx(n);
    for (std::size_t t = 0; t < nt; ++t) {
      cancel.add(n + column.size() + 1);
      bin_indices(ys.data(), xs.data(), n, sin_t[t], cos_t[t], diag, rho_resolution, num_rho_bins, idx.data());
      std::fill(column.begin(), column.end(), 0);
      for (std::size_t p = 0; p < n; ++p)
        if (static_cast<std::uint64_t>(idx[p]) <= num_rho_bins) ++column[static_cast<std::size_t>(idx[p])];
      for (std::size_t i = 0; i < column.size(); ++i) acc[i * nt + t] = column[i];
    }
  } else {
    for (std::size_t t = 0; t < nt; ++t)
      for (std::size_t p = 0; p < n; ++p) {
        cancel.add();
        const std::uint64_t i = to_count(std::round((ys[p] * sin_t[t] + xs[p] * cos_t[t] + diag) / rho_resolution));
        if (i <= num_rho_bins) ++acc[static_cast<std::size_t>(i) * nt + t];
      }
  }
  std::vector<Line> out;
  if (threshold == 0) out.reserve(cells);
  for (std::size_t i = 0; i <= num_rho_bins; ++i)
    for (std::size_t t = 0; t < nt; ++t) {
      cancel.add();
      const std::uint64_t c = acc[i * nt + t];
      if (c >= threshold)
        out.push_back({static_cast<double>(i) * rho_resolution - diag, static_cast<double>(t) * theta_resolution, c});
    }
  std::stable_sort(out.begin(), out.end(), [](const Line& a, const Line& b) { return a.votes > b.votes; });
  return out;
}

std::vector<Circle> hough_circles(const Image<u8>& image, std::uint64_t min_radius, std::uint64_t max_radius,
                                  std::uint64_t threshold) {
  require_gray(image);
  if (min_radius > max_radius) throw ImageError::invalid_parameter("min_radius", "must not exceed max_radius");
  std::array<double, kCircleAngles> cos_k, sin_k;
  for (std::size_t k = 0; k < kCircleAngles; ++k) {
    const double a = static_cast<double>(k) * kCircleStep;
    cos_k[k] = std::cos(a);
    sin_k[k] = std::sin(a);
  }
  const std::size_t w = image.width(), h = image.height();
  const std::size_t grid = w * h;  // the image's own pixel count
  // A centre lies within the diagonal of each of its voters (plus rounding),
  // so larger radii gather no votes at all.
  const double diag = std::sqrt(static_cast<double>(static_cast<u128>(w) * w + static_cast<u128>(h) * h));
  const std::uint64_t reach = static_cast<std::uint64_t>(diag) + 2;
  const std::uint64_t voting_max = std::min(max_radius, std::max(reach, min_radius));
  std::vector<Circle> out;
  base::require_memory(cell_bytes(grid, sizeof(std::uint64_t)),
                       "a Hough accumulator of " + std::to_string(w) + " x " + std::to_string(h) + " centres");
  if (threshold == 0) {
    // Every centre of every radius is a result.
    const u128 radii = static_cast<u128>(max_radius - min_radius) + 1;
    base::require_memory(base::bytes_plus(cell_bytes(radii * grid, sizeof(Circle)), cell_bytes(grid, 8)),
                         "the " + count_text(radii * grid) + " circles of " + count_text(radii) + " radii x " +
                             std::to_string(grid) + " centres");
    out.reserve(static_cast<std::size_t>(radii * grid));
  }
  std::vector<std::uint64_t> acc(grid);
  base::CancelCounter cancel;
  const Edges e = edge_pixels(image);
  const auto hi = static_cast<std::int64_t>(h), wi = static_cast<std::int64_t>(w);
  for (std::uint64_t r = min_radius;; ++r) {
    const bool votes_possible = r <= voting_max;
    if (!votes_possible && threshold > 0) break;
    cancel.add(grid);
    std::fill(acc.begin(), acc.end(), 0);
    if (votes_possible) {
      const double rd = static_cast<double>(r);
      for (std::size_t p = 0; p < e.y.size(); ++p) {
        cancel.add(kCircleAngles);
        const double y = e.y[p], x = e.x[p];
        for (std::size_t k = 0; k < kCircleAngles; ++k) {
          const std::int64_t cr = to_i64(std::round(y - rd * sin_k[k]));
          const std::int64_t cc = to_i64(std::round(x - rd * cos_k[k]));
          if (cr >= 0 && cr < hi && cc >= 0 && cc < wi)
            ++acc[static_cast<std::size_t>(cr) * w + static_cast<std::size_t>(cc)];
        }
      }
    }
    for (std::size_t i = 0; i < grid; ++i)
      if (acc[i] >= threshold) out.push_back({i / w, i % w, r, acc[i]});
    if (r == max_radius) break;
  }
  std::stable_sort(out.begin(), out.end(), [](const Circle& a, const Circle& b) { return a.votes > b.votes; });
  return out;
}

}  // namespace virozi_dedor::hough
