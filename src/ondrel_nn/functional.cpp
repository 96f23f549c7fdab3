#include "ondrel_nn/functional.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "voveve_zida/fault.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_nn::functional {

namespace buffer = voveve_zida::tensor::buffer;
using variable::Grads;
using variable::Shape;
using variable::Tensor;

namespace {

// A tensor of `shape` whose element i is f(i), computed in order.
template <class F>
Tensor generate(const Shape& shape, std::size_t n, F&& f) {
  std::vector<double> out = buffer::filled<double>(n, [&](std::size_t offset, double* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = f(offset + i);
  });
  return Tensor::from_vec_or_fault(std::move(out), shape);
}

// The gradient of an element-wise activation: g[i] * factor[i], where the
// factor comes from what the backward function owns.
template <class F>
Grads elementwise_grad(const Shape& shape, const Tensor& g, F&& factor) {
  if (g.shape() != shape) {
    voveve_zida::fault("shapes match from forward pass: " +
                       voveve_zida::CoreError::dimension_mismatch(shape, g.shape()).debug());
  }
  const double* gv = g.raw();
  Grads out;
  out.push_back(generate(shape, g.numel(), [&](std::size_t i) { return gv[i] * factor(i); }));
  return out;
}

double tanh_two_exponentials(double x) {
  const double a = std::exp(x);
  const double b = std::exp(-x);
  // Past |x| ~ 709.78 one exponential is infinite and the quotient would be inf/inf.
  if (std::isinf(a)) return 1.0;
  if (std::isinf(b)) return -1.0;
  return (a - b) / (a + b);
}

enum class RowWise { Softmax, LogSoftmax };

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
    std::vector<double> e(cols);
    const double* data = xv.raw();
    // A row without columns has no maximum to start from: the result is the empty [rows, 0].
    for (std::size_t r = 0; cols != 0 && r < rows; ++r) {
      const double* row = data + r * cols;
      double m = row[0];
      for (std::size_t c = 1; c < cols; ++c) {
        if (row[c] > m) m = row[c];
      }
      double s = 0.0;
      for (std::size_t c = 0; c < cols; ++c) {
        e[c] = std::exp(row[c] - m);
        s += e[c];
      }
      if (kind == RowWise::Softmax) {
        for (std::size_t c = 0; c < cols; ++c) y.push_back(e[c] / s);
      } else {
        const double l = std::log(s);
        for (std::size_t c = 0; c < cols; ++c) {
          p.push_back(e[c] / s);
          y.push_back((row[c] - m) - l);
        }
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
    if (g.numel() < rows * cols) voveve_zida::fault("grad shape matches forward pass");
    const double* gv = g.raw();
    const double* k = kept.raw();
    std::vector<double> dx = buffer::reserved<double>(rows * cols);
    for (std::size_t r = 0; r < rows; ++r) {
      const double* gr = gv + r * cols;
      const double* kr = k + r * cols;
      if (kind == RowWise::Softmax) {
        double d = 0.0;
        for (std::size_t c = 0; c < cols; ++c) d += gr[c] * kr[c];
        for (std::size_t c = 0; c < cols; ++c) dx.push_back((gr[c] - d) * kr[c]);
      } else {
        double t = 0.0;
        for (std::size_t c = 0; c < cols; ++c) t += gr[c];
        for (std::size_t c = 0; c < cols; ++c) dx.push_back(gr[c] - kr[c] * t);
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
    positive = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    std::uint8_t* m = positive.get();
    std::vector<double> y = buffer::filled<double>(n, [&](std::size_t offset, double* dst, std::size_t count) {
      const double* src = v + offset;
      std::uint8_t* mask = m + offset;
      for (std::size_t i = 0; i < count; ++i) {
        const bool p = src[i] > 0.0;
        dst[i] = p ? src[i] : 0.0;
        mask[i] = p;
      }
    });
    out = Tensor::from_vec_or_fault(std::move(y), xv.shape());
  }
  Shape shape = out.shape();
  return Variable::from_op(std::move(out), {x}, [shape = std::move(shape), positive = std::move(positive)](const Tensor& g) {
    const std::uint8_t* m = positive.get();
    return elementwise_grad(shape, g, [m](std::size_t i) { return m[i] ? 1.0 : 0.0; });
  });
}

Variable sigmoid(const Variable& x) {
  Tensor out;
  {
    auto in = x.read();
    const Tensor& xv = in.data();
    const double* v = xv.raw();
    out = generate(xv.shape(), xv.numel(), [v](std::size_t i) { return 1.0 / (1.0 + std::exp(-v[i])); });
  }
  Tensor kept = out;
  return Variable::from_op(std::move(out), {x}, [y = std::move(kept)](const Tensor& g) {
    const double* yv = y.raw();
    return elementwise_grad(y.shape(), g, [yv](std::size_t i) { return (1.0 - yv[i]) * yv[i]; });
  });
}

Variable tanh_fn(const Variable& x) {
  Tensor out;
  {
    auto in = x.read();
    const Tensor& xv = in.data();
    const double* v = xv.raw();
    out = generate(xv.shape(), xv.numel(), [v](std::size_t i) { return tanh_two_exponentials(v[i]); });
  }
  Tensor kept = out;
  return Variable::from_op(std::move(out), {x}, [y = std::move(kept)](const Tensor& g) {
    const double* yv = y.raw();
    return elementwise_grad(y.shape(), g, [yv](std::size_t i) { return 1.0 - yv[i] * yv[i]; });
  });
}

Variable softmax(const Variable& x) { return row_wise(x, RowWise::Softmax); }
Variable log_softmax(const Variable& x) { return row_wise(x, RowWise::LogSoftmax); }

}  // namespace ondrel_nn::functional
