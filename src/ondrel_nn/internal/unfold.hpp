#pragma once
// The column matrix of a convolution with D spatial axes (im2col) and its
// adjoint (col2im), shared by the 2-D and 3-D layers. Rows are the output
// positions (n, o_1, ..., o_D) in row-major order, columns the kernel taps
// (c, k_1, ..., k_D); a tap that falls on padding reads 0 and receives nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ondrel_nn/internal/sizes.hpp"
#include "ondrel_nn/layer/conv.hpp"

namespace ondrel_nn::unfold {

template <std::size_t D>
struct Geometry {
  std::size_t batch = 0;
  std::size_t channels = 0;
  std::array<std::size_t, D> in{};
  std::array<std::size_t, D> out{};
  std::array<layer::conv::Axis, D> axes{};
  std::size_t in_plane = 1;   // elements of one input channel
  std::size_t out_plane = 1;  // output positions per sample
  std::size_t taps = 1;       // kernel elements per channel
  std::size_t rows = 0;       // batch * out_plane
  std::size_t cols = 0;       // channels * taps

  // Sizes of a [N, C, in...] input whose extents the kernel fits; every
  // product is checked (base::MemoryLimit when it cannot be held).
  Geometry(std::size_t n, std::size_t c, const std::array<std::size_t, D>& spatial,
           const std::array<layer::conv::Axis, D>& kernel)
      : batch(n), channels(c), in(spatial), axes(kernel) {
    for (std::size_t d = 0; d < D; ++d) {
      out[d] = axes[d].out(in[d]);
      in_plane = sizes::mul(in_plane, in[d]);
      out_plane = sizes::mul(out_plane, out[d]);
      taps = sizes::mul(taps, axes[d].kernel);
    }
    rows = sizes::mul(batch, out_plane);
    cols = sizes::mul(channels, taps);
    sizes::mul(batch, sizes::mul(channels, in_plane));
  }

  // Input coordinate of output coordinate o and tap k on axis d, or -1 when it
  // falls on padding (or outside the input).
  std::int64_t source(std::size_t d, std::size_t o, std::size_t k) const noexcept {
    const auto& a = axes[d];
    const std::int64_t i = static_cast<std::int64_t>(o * a.stride + k * a.dilation) -
                           static_cast<std::int64_t>(a.padding);
    return i >= 0 && i < static_cast<std::int64_t>(in[d]) ? i : -1;
  }
};

// Calls f(row, col, input flat offset) for every tap inside the input, rows
// ascending and, within a row, columns ascending. The last axis runs innermost
// with its own loop, the leading axes through an odometer.
template <std::size_t D, class F>
void for_each_tap(const Geometry<D>& g, F&& f) {
  constexpr std::size_t L = D - 1;
  const layer::conv::Axis& last = g.axes[L];
  const std::int64_t in_last = static_cast<std::int64_t>(g.in[L]);
  std::size_t outer_taps = 1;
  for (std::size_t d = 0; d < L; ++d) outer_taps *= g.axes[d].kernel;
  std::array<std::size_t, D> o{};
  std::array<std::size_t, D> k{};
  std::size_t row = 0;
  for (std::size_t n = 0; n < g.batch; ++n) {
    for (std::size_t p = 0; p < g.out_plane; ++p, ++row) {
      std::size_t rest = p;  // p -> (o_1, ..., o_D), row-major
      for (std::size_t d = D; d-- > 0;) {
        o[d] = rest % g.out[d];
        rest /= g.out[d];
      }
      const std::int64_t first = static_cast<std::int64_t>(o[L] * last.stride) - static_cast<std::int64_t>(last.padding);
      const std::int64_t step = static_cast<std::int64_t>(last.dilation);
      std::size_t col = 0;
      for (std::size_t c = 0; c < g.channels; ++c) {
        const std::size_t base = (n * g.channels + c) * g.in_plane;
        k.fill(0);
        for (std::size_t t = 0; t < outer_taps; ++t) {
          std::size_t offset = 0;
          bool inside = true;
          for (std::size_t d = 0; d < L; ++d) {
            const std::int64_t s = g.source(d, o[d], k[d]);
            inside = inside && s >= 0;
            offset = offset * g.in[d] + static_cast<std::size_t>(s < 0 ? 0 : s);
          }
          if (inside) {
            const std::size_t at = base + offset * g.in[L];
            std::int64_t s = first;
            for (std::size_t kl = 0; kl < last.kernel; ++kl, s += step) {
              if (s >= 0 && s < in_last) f(row, col + kl, at + static_cast<std::size_t>(s));
            }
          }
          col += last.kernel;
          for (std::size_t d = L; d-- > 0;) {  // next outer tap, later axes fastest
            if (++k[d] < g.axes[d].kernel) break;
            k[d] = 0;
          }
        }
      }
    }
  }
}

// The [rows, cols] column matrix of x.
template <std::size_t D>
std::vector<double> im2col(const Geometry<D>& g, const double* x) {
  sizes::check_fits(sizes::mul(g.rows, g.cols));
  std::vector<double> col(g.rows * g.cols, 0.0);
  double* dst = col.data();
  const std::size_t cols = g.cols;
  for_each_tap(g, [&](std::size_t r, std::size_t c, std::size_t at) { dst[r * cols + c] = x[at]; });
  return col;
}

// dcol folded back onto a zero input: each tap adds its entry, rows ascending
// then columns ascending, so overlapping windows sum in that order.
template <std::size_t D>
std::vector<double> col2im(const Geometry<D>& g, const double* dcol) {
  std::vector<double> dx(g.batch * g.channels * g.in_plane, 0.0);
  double* dst = dx.data();
  const std::size_t cols = g.cols;
  for_each_tap(g, [&](std::size_t r, std::size_t c, std::size_t at) { dst[at] = dst[at] + dcol[r * cols + c]; });
  return dx;
}

}  // namespace ondrel_nn::unfold
