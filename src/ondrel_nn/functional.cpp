/*
 * Computes ReLU, sigmoid, tanh, softmax and log-softmax, and attaches to each result the closure
 * that turns an output gradient into the input's. A forward pass reads the input inside a block,
 * fills a plain vector, wraps it as a tensor and sets aside what the gradient needs, then hands
 * result and closure to Variable::from_op. Sigmoid and tanh share generate and elementwise_grad,
 * relu picks a scalar or AVX2 kernel at run time, and both row-wise functions go through row_wise.
 * Saved values and shapes must be taken before the result tensor is moved into the node.
 */
#include "ondrel_nn/functional.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <immintrin.h>

#include <array>
#include <cstring>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "base/fault.hpp"
#include "ondrel_nn/internal/row_runs.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_nn::functional {

namespace buffer = voveve_zida::tensor::buffer;
using row_runs::kRowRun;
using row_runs::over_columns;
using variable::Grads;
using variable::Shape;
using variable::Tensor;

namespace {

// A tensor of `shape` whose element i is f(i), computed in order.
template <class F>
Tensor generate(const Shape& shape, std::size_t n, F&& f) {
  std::vector<double> out = buffer::filled<double>(n, [&](std::size_t offset, double* dst, std::size_t count) {
    // The callback may get a piece of the tensor, so offset turns the local i into the
    // whole-tensor index that f expects.
    for (std::size_t i = 0; i < count; ++i) dst[i] = f(offset + i);
  });
  return Tensor::from_vec_or_fault(std::move(out), shape);
}

// The gradient of an element-wise activation: g[i] * factor(i), where the
// factor comes from what the backward function owns.
template <class F>
Grads elementwise_grad(const Shape& shape, const Tensor& g, F&& factor) {
  // Equal shapes also bound the index: factor reads saved data of the forward size, and the loop
  // below runs over g.numel().
  if (g.shape() != shape) {
    base::fault("shapes match from forward pass: " +
                       voveve_zida::CoreError::dimension_mismatch(shape, g.shape()).debug());
  }
  const double* gv = g.raw();
  std::vector<double> out = buffer::filled<double>(g.numel(), [&](std::size_t offset, double* dst, std::size_t count) {
    const double* src = gv + offset;
    for (std::size_t i = 0; i < count; ++i) dst[i] = src[i] * factor(offset + i);
  });
  Grads grads;
  grads.push_back(Tensor::from_vec_or_fault(std::move(out), shape));
  return grads;
}

// ---- relu kernels: y = x > 0 ? x : 0.0 with the mask x > 0 as bytes, and
// the gradient g * mask. The AVX2 forms compute the same bits four lanes at a
// time: and(x, x > 0) is x or +0.0, and 0/1 bytes widen exactly to 0.0/1.0.

void relu_forward_scalar(const double* x, double* y, std::uint8_t* mask, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] > 0.0 ? x[i] : 0.0;
  for (std::size_t i = 0; i < n; ++i) mask[i] = static_cast<std::uint8_t>(x[i] > 0.0);
}

// Multiplying, not selecting, lets a NaN or infinite g give NaN even where the mask is 0; the AVX2
// form multiplies too, so both agree there.
void relu_backward_scalar(const double* g, const std::uint8_t* mask, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = g[i] * static_cast<double>(mask[i]);
}

// Four mask bits (one per lane) spread to four 0/1 bytes.
constexpr std::array<std::uint32_t, 16> kSpread = [] {
  std::array<std::uint32_t, 16> t{};
  for (std::uint32_t b = 0; b < 16; ++b) {
    // Bit k of b becomes byte k of the word: b = 5 (lanes 0 and 2) gives 0x00010001, which x86
    // stores lowest byte first, so lane 0 lands in mask[i].
    for (std::uint32_t k = 0; k < 4; ++k) t[b] |= ((b >> k) & 1u) << (8 * k);
  }
  return t;
}();

// Needs a CPU with AVX2, which relu checks before choosing it. Blocks of four go through vectors
// and the scalar kernel finishes the rest: n = 10 takes two blocks and leaves 2 elements.
__attribute__((target("avx2"))) void relu_forward_avx2(const double* x, double* y, std::uint8_t* mask,
                                                       std::size_t n) {
  const __m256d zero = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_loadu_pd(x + i);
    // The ordered comparison is false for NaN, so that lane's mask is all zero bits and the result
    // is 0.0, as in the scalar kernel.
    const __m256d positive = _mm256_cmp_pd(v, zero, _CMP_GT_OQ);
    _mm256_storeu_pd(y + i, _mm256_and_pd(v, positive));
    const std::uint32_t bytes = kSpread[static_cast<unsigned>(_mm256_movemask_pd(positive))];
    std::memcpy(mask + i, &bytes, sizeof bytes);
  }
  relu_forward_scalar(x + i, y + i, mask + i, n - i);
}

__attribute__((target("avx2"))) void relu_backward_avx2(const double* g, const std::uint8_t* mask, double* out,
                                                        std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    std::uint32_t bytes;
    std::memcpy(&bytes, mask + i, sizeof bytes);
    // The four mask bytes become four 32-bit integers, then doubles: bytes 1, 0, 1, 1 give the
    // factors 1.0, 0.0, 1.0, 1.0.
    const __m256d m = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(bytes))));
    _mm256_storeu_pd(out + i, _mm256_mul_pd(_mm256_loadu_pd(g + i), m));
  }
  relu_backward_scalar(g + i, mask + i, out + i, n - i);
}

enum class RowWise { Softmax, LogSoftmax };

// Shares the row maximum, exponentials and their sum between both kinds, which differ in the
// output formula, the tensor kept and the gradient. The push_back calls rely on rows and column
// ranges being visited in ascending order, since position in the vector is the element index.
Variable row_wise(const Variable& x, RowWise kind) {
  Tensor out;
  Tensor kept;  // the output (softmax) or the probabilities (log-softmax)
  std::size_t rows = 0, cols = 0;
  {
    auto in = x.read();
    const Tensor& xv = in.data();
    if (xv.ndim() != 2) throw NnError::shape_mismatch({0, 0}, xv.shape());
    rows = xv.shape()[0];
    cols = xv.shape()[1];
    const std::size_t n = xv.numel();
    std::vector<double> y = buffer::reserved<double>(n);
    std::vector<double> p = kind == RowWise::LogSoftmax ? buffer::reserved<double>(n) : std::vector<double>();
    // One row's exponentials (none without rows: a [0, c] tensor holds no data).
    const std::size_t row_len = rows == 0 ? 0 : cols;
    std::vector<double> e = buffer::reserved<double>(row_len);
    e.resize(row_len);
    base::CancelCounter cancel(kRowRun);
    const double* data = xv.raw();
    // A row without columns has no maximum to start from: the result is the empty [rows, 0].
    for (std::size_t r = 0; cols != 0 && r < rows; ++r) {
      const double* row = data + r * cols;
      double m = row[0];
      over_columns(cols, cancel, [&](std::size_t c0, std::size_t c1) {
        // Element 0 already seeds m, so the first range starts at 1; a single-column row then has
        // nothing to compare.
        for (std::size_t c = c0 == 0 ? 1 : c0; c < c1; ++c) {
          if (row[c] > m) m = row[c];
        }
      });
      double s = 0.0;
      over_columns(cols, cancel, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) {
          // For finite rows each exponent is at most 0 and the maximum gives exactly 1, so nothing
          // overflows and s is at least 1. Row [1, 2, 3] gives about 0.135, 0.368, 1 with s =
          // 1.503, hence softmax 0.090, 0.245, 0.665.
          e[c] = std::exp(row[c] - m);
          s += e[c];
        }
      });
      if (kind == RowWise::Softmax) {
        over_columns(cols, cancel, [&](std::size_t c0, std::size_t c1) {
          for (std::size_t c = c0; c < c1; ++c) y.push_back(e[c] / s);
        });
      } else {
        const double l = std::log(s);
        over_columns(cols, cancel, [&](std::size_t c0, std::size_t c1) {
          for (std::size_t c = c0; c < c1; ++c) {
            p.push_back(e[c] / s);
            // Working from the scores instead of log(p) keeps small entries finite: in row [0,
            // -1000] the second probability underflows to 0, yet its output is -1000.
            y.push_back((row[c] - m) - l);
          }
        });
      }
    }
    out = Tensor::from_vec(std::move(y), xv.shape());
    if (kind == RowWise::Softmax) {
      kept = out;
    } else {
      kept = Tensor::from_vec_or_fault(std::move(p), xv.shape());
    }
  }
  Shape shape = out.shape();
  auto backward = [kind, rows, cols, shape = std::move(shape), kept = std::move(kept)](const Tensor& g) {
    // This keeps the reads of g in bounds; its shape is not compared, and the result takes the
    // forward shape.
    if (g.numel() < rows * cols) base::fault("grad shape matches forward pass");
    const double* gv = g.raw();
    const double* k = kept.raw();
    std::vector<double> dx = buffer::reserved<double>(rows * cols);
    base::CancelCounter cancel(kRowRun);
    for (std::size_t r = 0; r < rows; ++r) {
      const double* gr = gv + r * cols;
      const double* kr = k + r * cols;
      if (kind == RowWise::Softmax) {
        double d = 0.0;
        over_columns(cols, cancel, [&](std::size_t c0, std::size_t c1) {
          for (std::size_t c = c0; c < c1; ++c) d += gr[c] * kr[c];
        });
        over_columns(cols, cancel, [&](std::size_t c0, std::size_t c1) {
          // With probabilities [0.25, 0.75] and g = [1, 0], d is 0.25 and the gradient is [0.1875,
          // -0.1875]. d needs the whole row first, hence two passes.
          for (std::size_t c = c0; c < c1; ++c) dx.push_back((gr[c] - d) * kr[c]);
        });
      } else {
        double t = 0.0;
        over_columns(cols, cancel, [&](std::size_t c0, std::size_t c1) {
          for (std::size_t c = c0; c < c1; ++c) t += gr[c];
        });
        over_columns(cols, cancel, [&](std::size_t c0, std::size_t c1) {
          // For the same probabilities and g, t is 1 and the gradient is [0.75, -0.75].
          for (std::size_t c = c0; c < c1; ++c) dx.push_back(gr[c] - kr[c] * t);
        });
      }
    }
    Grads grads;
    grads.push_back(Tensor::from_vec_or_fault(std::move(dx), shape));
    return grads;
  };
  return Variable::from_op(std::move(out), {x}, std::move(backward));
}

}  // namespace

Variable relu(const Variable& x) {
  Tensor out;
  // x > 0 per element: all that the backward function needs of x.
  std::unique_ptr<std::uint8_t[]> positive;
  {
    auto in = x.read();
    const Tensor& xv = in.data();
    const double* v = xv.raw();
    const std::size_t n = xv.numel();
    // The bytes start uninitialised, so the kernel has to write every one; it does so beside y, at
    // the same offsets.
    positive = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    std::uint8_t* m = positive.get();
    const auto kernel = base::cpu::has_avx2() ? relu_forward_avx2 : relu_forward_scalar;
    std::vector<double> y = buffer::filled<double>(n, [&](std::size_t offset, double* dst, std::size_t count) {
      kernel(v + offset, dst, m + offset, count);
    });
    out = Tensor::from_vec_or_fault(std::move(y), xv.shape());
  }
  // Copied first because the arguments of from_op have no fixed evaluation order, and out may be
  // moved from before the closure is built.
  Shape shape = out.shape();
  return Variable::from_op(std::move(out), {x}, [shape = std::move(shape), positive = std::move(positive)](const Tensor& g) {
    if (g.shape() != shape) {
      base::fault("shapes match from forward pass: " +
                         voveve_zida::CoreError::dimension_mismatch(shape, g.shape()).debug());
    }
    const std::uint8_t* m = positive.get();
    const double* gv = g.raw();
    const auto kernel = base::cpu::has_avx2() ? relu_backward_avx2 : relu_backward_scalar;
    std::vector<double> out = buffer::filled<double>(g.numel(), [&](std::size_t offset, double* dst, std::size_t count) {
      kernel(gv + offset, m + offset, dst, count);
    });
    Grads grads;
    grads.push_back(Tensor::from_vec_or_fault(std::move(out), shape));
    return grads;
  });
}

Variable sigmoid(const Variable& x) {
  Tensor out;
  {
    auto in = x.read();
    const Tensor& xv = in.data();
    const double* v = xv.raw();
    // Large negative inputs make the exponential infinite and the quotient 0.0, so no separate
    // branch is needed.
    out = generate(xv.shape(), xv.numel(), [v](std::size_t i) { return 1.0 / (1.0 + std::exp(-v[i])); });
  }
  Tensor kept = out;
  return Variable::from_op(std::move(out), {x}, [y = std::move(kept)](const Tensor& g) {
    const double* yv = y.raw();
    // The slope follows from y alone, so x is not kept: y = 0.5 gives 0.25.
    return elementwise_grad(y.shape(), g, [yv](std::size_t i) { return (1.0 - yv[i]) * yv[i]; });
  });
}

Variable tanh_fn(const Variable& x) {
  Tensor out;
  {
    auto in = x.read();
    const Tensor& xv = in.data();
    const double* v = xv.raw();
    out = generate(xv.shape(), xv.numel(), [v](std::size_t i) {
      // the library's tanh keeps its relative precision at every input (the
      // difference of two exponentials cancels near 0) and is ±1 far out
      return std::tanh(v[i]);
    });
  }
  Tensor kept = out;
  return Variable::from_op(std::move(out), {x}, [y = std::move(kept)](const Tensor& g) {
    const double* yv = y.raw();
    // The slope is 1 at y = 0 and 0 at y = ±1, where saturated elements pass no finite gradient
    // back.
    return elementwise_grad(y.shape(), g, [yv](std::size_t i) { return 1.0 - yv[i] * yv[i]; });
  });
}

Variable softmax(const Variable& x) { return row_wise(x, RowWise::Softmax); }
Variable log_softmax(const Variable& x) { return row_wise(x, RowWise::LogSoftmax); }

}  // namespace ondrel_nn::functional
