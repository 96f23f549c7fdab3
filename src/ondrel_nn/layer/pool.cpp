/*
 * Average and max pooling over the last two axes of a [B, C, H, W] input, with 1-D variants that
 * run the 2-D code on a view of height 1. A forward pass checks the rank, builds a Geometry that
 * clips each window to the real input, fills the output plane by plane and registers a gradient
 * closure with Variable::from_op. Average pooling keeps the Geometry for its backward and spreads
 * each gradient over the window; max pooling keeps only the index of each winner. Padding shifts
 * the windows but never supplies a value.
 */
#include "ondrel_nn/layer/pool.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "ondrel_nn/internal/buffer.hpp"
#include "ondrel_nn/internal/sizes.hpp"
#include "ondrel_nn/ops.hpp"

namespace ondrel_nn::layer::pool {

using variable::Grads;
using variable::Shape;
using variable::Tensor;

namespace {

// The largest size_t cannot be the index of an element held in memory, so it is free to mark a
// window without a winner.
constexpr std::size_t kNoElement = std::numeric_limits<std::size_t>::max();

// The in-bounds input range [lo, hi) of every output position along one axis.
struct AxisRanges {
  // lo equals hi for a window that lies wholly in the padding. Such a lo may be beyond the input,
  // so it must not be used as an index without testing the range first.
  std::vector<std::size_t> lo, hi;
};

// The output extent along one axis, or an InvalidParameter error when the
// kernel is 0 or longer than the padded input (the size formula has no
// meaning there). Wide arithmetic: a huge padding cannot wrap.
std::size_t out_extent(std::size_t in, std::size_t kernel, std::size_t stride, std::size_t padding) {
  const unsigned __int128 padded = static_cast<unsigned __int128>(in) + 2 * static_cast<unsigned __int128>(padding);
  if (kernel == 0 || padded < kernel) {
    throw NnError::invalid_parameter("kernel_size", "kernel must be between 1 and the padded input size");
  }
  // The division rounds down, so a tail too short for a full step is dropped: input 5, kernel 2,
  // stride 2 and no padding give 3 / 2 + 1 = 2 outputs, and the last element is not read.
  const unsigned __int128 out = (padded - kernel) / (stride == 0 ? 1 : stride) + 1;
  if (out > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
  return static_cast<std::size_t>(out);
}

// Clips each window to the input. With input 4, kernel 2, stride 1 and padding 3 there are 9
// positions: the first spans -3 to -1 and becomes [0, 0), the fourth is [0, 2), and the last spans
// 5 to 7 and becomes [5, 5).
AxisRanges ranges(std::size_t in, std::size_t out, std::size_t kernel, std::size_t stride, std::size_t padding) {
  AxisRanges r;
  r.lo.resize(out);
  r.hi.resize(out);
  for (std::size_t o = 0; o < out; ++o) {
    // Window start o * stride - padding, in a signed wide type: it is negative
    // at the padded edge.
    const __int128 start = static_cast<__int128>(o) * static_cast<__int128>(stride) - static_cast<__int128>(padding);
    const __int128 end = start + static_cast<__int128>(kernel);
    const __int128 lo = start < 0 ? 0 : start;
    const __int128 hi = end > static_cast<__int128>(in) ? static_cast<__int128>(in) : end;
    r.lo[o] = static_cast<std::size_t>(lo);
    // Raising hi to lo keeps hi - lo from wrapping below zero, since the callers subtract them as
    // unsigned sizes.
    r.hi[o] = static_cast<std::size_t>(hi < lo ? lo : hi);
  }
  return r;
}

// The sizes one 2-D pool pass works with, checked before any buffer is made.
struct Geometry {
  std::size_t planes, h, w, oh, ow;
  AxisRanges rows, cols;

  // Batch and channel are folded into one count of planes, as pooling treats every plane alike.
  Geometry(const Shape& s, const Window& win) : planes(sizes::mul(s[0], s[1])), h(s[2]), w(s[3]) {
    oh = out_extent(h, win.kernel_h, win.stride_h, win.padding_h);
    ow = out_extent(w, win.kernel_w, win.stride_w, win.padding_w);
    // The output size is checked before ranges allocates vectors of length oh and ow.
    sizes::check_fits(sizes::product({planes, oh, ow}));
    rows = ranges(h, oh, win.kernel_h, win.stride_h, win.padding_h);
    cols = ranges(w, ow, win.kernel_w, win.stride_w, win.padding_w);
  }
  std::size_t in_plane() const noexcept { return h * w; }
  std::size_t out_plane() const noexcept { return oh * ow; }
  Shape out_shape(const Shape& s) const { return {s[0], s[1], oh, ow}; }
};

Shape checked_4d(const Variable& x) {
  Shape shape = x.shape();
  // Only the rank is checked here; the zeros in the expected shape stand for sizes that are left
  // open.
  if (shape.size() != 4) throw NnError::shape_mismatch({0, 0, 0, 0}, shape);
  return shape;
}

// The 1-D pools' view [B, C, 1, L] of a [B, C, L] input. The window is checked
// first so that a refused input allocates nothing; an input that takes no
// gradient needs no link and becomes a plain leaf.
Variable view_1d(const Variable& x, const Window& win) {
  Shape shape = x.shape();
  if (shape.size() != 3) throw NnError::shape_mismatch({0, 0, 0}, shape);
  // Called only for its error; the extent itself is worked out again in Geometry.
  out_extent(shape[2], win.kernel_w, win.stride_w, win.padding_w);
  const Shape view{shape[0], shape[1], 1, shape[2]};
  return x.requires_grad() ? ops::reshape(x, view) : Variable(x.data().reshape(view), false);
}

// Removes the height axis that view_1d added. The reshape keeps the element count, so that axis
// must have length 1 in the pooled result. Being an op, it also passes the gradient back to the
// 4-D node.
Variable drop_unit_row(const Variable& y) {
  const Shape ys = y.shape();
  return ops::reshape(y, {ys[0], ys[1], ys[3]});
}

}  // namespace

// Returns a changed copy and leaves this pool as it was. A stride of 0 is stored as 1, so
// out_extent and ranges work with the same step.
AvgPool2d AvgPool2d::set_stride(std::size_t stride_h, std::size_t stride_w) const {
  AvgPool2d p = *this;
  p.win_.stride_h = stride_h == 0 ? 1 : stride_h;
  p.win_.stride_w = stride_w == 0 ? 1 : stride_w;
  return p;
}

// Padding wider than the kernel is accepted; the windows that then miss the input are empty, and
// forward gives them 0.
AvgPool2d AvgPool2d::set_padding(std::size_t padding_h, std::size_t padding_w) const {
  AvgPool2d p = *this;
  p.win_.padding_h = padding_h;
  p.win_.padding_w = padding_w;
  return p;
}

MaxPool2d MaxPool2d::set_stride(std::size_t stride_h, std::size_t stride_w) const {
  MaxPool2d p = *this;
  p.win_.stride_h = stride_h == 0 ? 1 : stride_h;
  p.win_.stride_w = stride_w == 0 ? 1 : stride_w;
  return p;
}

// Padding never competes for the maximum, so a window of negative values at the edge keeps its
// negative result.
MaxPool2d MaxPool2d::set_padding(std::size_t padding_h, std::size_t padding_w) const {
  MaxPool2d p = *this;
  p.win_.padding_h = padding_h;
  p.win_.padding_w = padding_w;
  return p;
}

Variable AvgPool2d::forward(const Variable& x) const {
  const Shape shape = checked_4d(x);
  // Shared rather than copied, because the backward walks the same windows and needs the same
  // ranges.
  auto geo = std::make_shared<const Geometry>(shape, win_);
  std::vector<double> y = buffer::zeros(geo->planes * geo->out_plane());
  {
    auto r = x.read();
    const double* xv = r.data().raw();
    for (std::size_t p = 0; p < geo->planes; ++p) {
      const double* plane = xv + p * geo->in_plane();
      double* out = y.data() + p * geo->out_plane();
      for (std::size_t oh = 0; oh < geo->oh; ++oh) {
        const std::size_t h0 = geo->rows.lo[oh], h1 = geo->rows.hi[oh];
        for (std::size_t ow = 0; ow < geo->ow; ++ow) {
          const std::size_t w0 = geo->cols.lo[ow], w1 = geo->cols.hi[ow];
          // Counts only real elements, so padding does not dilute the mean. For the row [2, 4, 6]
          // with kernel 2, stride 1 and padding 1 along the width, the first window holds just the
          // 2 and gives 2 / 1 = 2.
          const std::size_t count = (h1 - h0) * (w1 - w0);
          double s = 0.0;
          for (std::size_t ih = h0; ih < h1; ++ih) {
            const double* row = plane + ih * geo->w;
            for (std::size_t iw = w0; iw < w1; ++iw) s = s + row[iw];
          }
          out[oh * geo->ow + ow] = count == 0 ? 0.0 : s / static_cast<double>(count);
        }
      }
    }
  }
  const bool input_grad = x.requires_grad();
  return Variable::from_op(Tensor::from_vec_or_fault(std::move(y), geo->out_shape(shape)), {x},
                           [geo, shape, input_grad](const Tensor& g) {
                             Grads grads;
                             // Without an input gradient the one parent still gets an entry, an
                             // empty one, and the windows are not walked.
                             if (!input_grad) {
                               grads.emplace_back();
                               return grads;
                             }
                             if (g.numel() != geo->planes * geo->out_plane()) base::fault("valid shape");
                             std::vector<double> gi = buffer::zeros(geo->planes * geo->in_plane());
                             const double* gv = g.raw();
                             for (std::size_t p = 0; p < geo->planes; ++p) {
                               double* plane = gi.data() + p * geo->in_plane();
                               const double* gp = gv + p * geo->out_plane();
                               for (std::size_t oh = 0; oh < geo->oh; ++oh) {
                                 const std::size_t h0 = geo->rows.lo[oh], h1 = geo->rows.hi[oh];
                                 for (std::size_t ow = 0; ow < geo->ow; ++ow) {
                                   const std::size_t w0 = geo->cols.lo[ow], w1 = geo->cols.hi[ow];
                                   const std::size_t count = (h1 - h0) * (w1 - w0);
                                   // An empty window gave a constant 0, so it passes nothing back;
                                   // skipping it also avoids a division by zero.
                                   if (count == 0) continue;
                                   const double share = gp[oh * geo->ow + ow] / static_cast<double>(count);
                                   for (std::size_t ih = h0; ih < h1; ++ih) {
                                     double* row = plane + ih * geo->w;
                                     // Adds rather than assigns, because windows overlap when the
                                     // stride is below the kernel. Three elements in a row with
                                     // kernel 2, stride 1 and gradients [1, 1] receive [0.5, 1,
                                     // 0.5].
                                     for (std::size_t iw = w0; iw < w1; ++iw) row[iw] = row[iw] + share;
                                   }
                                 }
                               }
                             }
                             grads.push_back(Tensor::from_vec_or_fault(std::move(gi), shape));
                             return grads;
                           });
}

Variable MaxPool2d::forward(const Variable& x) const {
  const Shape shape = checked_4d(x);
  const Geometry geo(shape, win_);
  const std::size_t total_out = geo.planes * geo.out_plane();
  std::vector<double> y = buffer::zeros(total_out);
  // Index of the chosen element within the whole input, or kNoElement.
  std::vector<std::size_t> chosen(total_out);
  {
    auto r = x.read();
    const double* xv = r.data().raw();
    for (std::size_t p = 0; p < geo.planes; ++p) {
      const std::size_t base = p * geo.in_plane();
      const double* plane = xv + base;
      double* out = y.data() + p * geo.out_plane();
      std::size_t* idx = chosen.data() + p * geo.out_plane();
      for (std::size_t oh = 0; oh < geo.oh; ++oh) {
        const std::size_t h0 = geo.rows.lo[oh], h1 = geo.rows.hi[oh];
        for (std::size_t ow = 0; ow < geo.ow; ++ow) {
          const std::size_t w0 = geo.cols.lo[ow], w1 = geo.cols.hi[ow];
          double best = -std::numeric_limits<double>::infinity();
          std::size_t at = kNoElement;
          for (std::size_t ih = h0; ih < h1; ++ih) {
            const double* row = plane + ih * geo.w;
            for (std::size_t iw = w0; iw < w1; ++iw) {
              // The strict comparison leaves a tie with the first element in row order and never
              // picks a NaN. A window that is empty, or holds only NaN or negative infinity, keeps
              // best at negative infinity and at as kNoElement.
              if (row[iw] > best) {
                best = row[iw];
                // The plane's offset is included, so the backward can write straight into the
                // whole input without the Geometry.
                at = base + ih * geo.w + iw;
              }
            }
          }
          out[oh * geo.ow + ow] = best;
          idx[oh * geo.ow + ow] = at;
        }
      }
    }
  }
  const bool input_grad = x.requires_grad();
  return Variable::from_op(Tensor::from_vec_or_fault(std::move(y), geo.out_shape(shape)), {x},
                           [chosen = std::move(chosen), shape, input_grad](const Tensor& g) {
                             Grads grads;
                             if (!input_grad) {
                               grads.emplace_back();
                               return grads;
                             }
                             if (g.numel() != chosen.size()) base::fault("valid shape");
                             std::vector<double> gi = buffer::zeros(shape[0] * shape[1] * shape[2] * shape[3]);
                             const double* gv = g.raw();
                             for (std::size_t o = 0; o < chosen.size(); ++o) {
                               const std::size_t at = chosen[o];
                               // One element can win several windows, so its gradients add up: for
                               // [1, 5, 2] with kernel 2 and stride 1 the 5 wins both, and
                               // gradients [1, 1] become [0, 2, 0].
                               if (at != kNoElement) gi[at] = gi[at] + gv[o];
                             }
                             grads.push_back(Tensor::from_vec_or_fault(std::move(gi), shape));
                             return grads;
                           });
}

// The height stride stays 1 because the view has a single row. The inner pool is copied, so its
// kernel and padding carry over.
AvgPool1d AvgPool1d::set_stride(std::size_t stride) const { return AvgPool1d(inner_.set_stride(1, stride)); }
MaxPool1d MaxPool1d::set_stride(std::size_t stride) const { return MaxPool1d(inner_.set_stride(1, stride)); }

// The length axis is pooled as the width. When x takes a gradient, it flows back through both
// reshapes and the 2-D node.
Variable AvgPool1d::forward(const Variable& x) const {
  return drop_unit_row(inner_.forward(view_1d(x, inner_.window())));
}

Variable MaxPool1d::forward(const Variable& x) const {
  return drop_unit_row(inner_.forward(view_1d(x, inner_.window())));
}

}  // namespace ondrel_nn::layer::pool
