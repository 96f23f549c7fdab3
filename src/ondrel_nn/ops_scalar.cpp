/*
 * Computes element-wise, selecting, joining and reducing operations on doubles and records with
 * each result how to turn its gradient into gradients for the inputs. The forward loop runs at
 * once; the lambda given to Variable::from_op runs later, on the values, shapes or indices it
 * captured. It must return one gradient per input, in the order the inputs were listed and in each
 * input's shape. Functions of one value share `unary`, while the others write out both directions.
 * Unsuitable operands throw an NnError before a node is made, and the size of an incoming gradient
 * is checked with base::ensure.
 */
#include "ondrel_nn/ops_scalar.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "base/fault.hpp"

namespace ondrel_nn::ops {

using variable::Grads;
using variable::Shape;
using variable::Tensor;

namespace {

Tensor same_shape(std::vector<double> values, const Shape& shape) {
  return Tensor::from_vec_or_fault(std::move(values), shape);
}

// f(x) element-wise, with the backward g * d(x, y) for the input x and output y.
template <class F, class D>
Variable unary(const Variable& x, F f, D d) {
  Tensor in = x.data();
  std::vector<double> y(in.numel());
  const double* xv = in.raw();
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = f(xv[i]);
  Tensor out = same_shape(std::move(y), in.shape());
  // Kept beside the input so that `d` can be written in terms of x, y or both; exp, for one, needs
  // only y.
  Tensor kept = out;
  return Variable::from_op(std::move(out), {x}, [in = std::move(in), kept = std::move(kept), d](const Tensor& g) {
    base::ensure(g.numel() == in.numel(), "gradient matches the input");
    std::vector<double> gx(in.numel());
    const double *gv = g.raw(), *xv = in.raw(), *yv = kept.raw();
    for (std::size_t i = 0; i < gx.size(); ++i) gx[i] = d(gv[i], xv[i], yv[i]);
    Grads out;
    out.push_back(same_shape(std::move(gx), in.shape()));
    return out;
  });
}

// Only the element counts must agree, so [6] and [2, 3] pass. On failure b's shape is reported as
// the expected one.
void check_same_count(const Tensor& a, const Tensor& b) {
  if (a.numel() != b.numel()) throw NnError::shape_mismatch(b.shape(), a.shape());
}

}  // namespace

// Indices address the flat element order whatever the shape of x, and may repeat or come in any
// order. The result is one-dimensional, with one element per index.
Variable pick(const Variable& x, const std::vector<std::size_t>& index) {
  Tensor in = x.data();
  const std::size_t n = in.numel();
  std::vector<double> y(index.size());
  for (std::size_t k = 0; k < index.size(); ++k) {
    if (index[k] >= n) throw NnError::index_out_of_bounds(index[k], n);
    y[k] = in.raw()[index[k]];
  }
  Tensor out = Tensor::from_vec_or_fault(std::move(y), {index.size()});
  return Variable::from_op(std::move(out), {x}, [index, shape = in.shape(), n](const Tensor& g) {
    base::ensure(g.numel() == index.size(), "gradient per picked element");
    std::vector<double> gx(n, 0.0);
    // Added, not assigned, so an element picked twice collects both gradients: n = 3, index {2, 2}
    // and g = {1, 4} give {0, 0, 5}. Elements that were not picked keep 0.
    for (std::size_t k = 0; k < index.size(); ++k) gx[index[k]] += g.raw()[k];
    Grads out;
    out.push_back(same_shape(std::move(gx), shape));
    return out;
  });
}

Variable add_scalar(const Variable& x, double c) {
  return unary(x, [c](double v) { return v + c; }, [](double g, double, double) { return g; });
}

// c is a plain number, not a node, so x is the only input that receives a gradient.
Variable scale(const Variable& x, double c) {
  return unary(x, [c](double v) { return v * c; }, [c](double g, double, double) { return g * c; });
}

// Divides in both directions instead of multiplying by 1 / c, which would round twice.
Variable div_scalar(const Variable& x, double c) {
  return unary(x, [c](double v) { return v / c; }, [c](double g, double, double) { return g / c; });
}

// The derivative of exp is its own output, so the backward reuses y and needs no second exp.
Variable exp(const Variable& x) {
  return unary(x, [](double v) { return std::exp(v); }, [](double g, double, double y) { return g * y; });
}

// Finite results need a positive input: 0 gives minus infinity and a gradient divided by zero, and
// a negative value gives NaN.
Variable log(const Variable& x) {
  return unary(x, [](double v) { return std::log(v); }, [](double g, double v, double) { return g / v; });
}

// v + v is the derivative 2v: for v = 3 and g = 0.5 the gradient is 3.
Variable square(const Variable& x) {
  return unary(x, [](double v) { return v * v; }, [](double g, double v, double) { return g * (v + v); });
}

// With lo <= hi, a NaN input becomes lo, since fmax returns the operand that is a number, and its
// gradient is 0 because both comparisons fail. The bounds themselves let the gradient through:
// with limits 0 and 1, an input of 1 passes g on, while 5 yields 1 and gradient 0.
Variable clamp(const Variable& x, double lo, double hi) {
  return unary(
      x, [lo, hi](double v) { return std::fmin(std::fmax(v, lo), hi); },
      [lo, hi](double g, double v, double) { return (v >= lo && v <= hi) ? g : 0.0; });
}

Variable minimum(const Variable& a, const Variable& b) {
  Tensor av = a.data(), bv = b.data();
  if (av.shape() != bv.shape()) throw NnError::shape_mismatch(bv.shape(), av.shape());
  const std::size_t n = av.numel();
  std::vector<double> y(n);
  std::vector<bool> took_b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double p = av.raw()[i], q = bv.raw()[i];
    // A tie goes to a. A NaN in one operand gives way to the other's number, so the result is NaN
    // only where both are.
    took_b[i] = std::isnan(p) || q < p;
    y[i] = took_b[i] ? q : p;
  }
  Tensor out = same_shape(std::move(y), av.shape());
  return Variable::from_op(std::move(out), {a, b}, [took_b = std::move(took_b), shape = av.shape()](const Tensor& g) {
    base::ensure(g.numel() == took_b.size(), "gradient matches the operands");
    std::vector<double> ga(took_b.size(), 0.0), gb(took_b.size(), 0.0);
    // Each element's gradient goes whole to the operand that supplied the value, and the other
    // keeps 0. For a = {1, 2}, b = {1, 0} and g = {3, 4}, ga is {3, 0} and gb is {0, 4}.
    for (std::size_t i = 0; i < took_b.size(); ++i) (took_b[i] ? gb : ga)[i] = g.raw()[i];
    Grads out;
    out.push_back(same_shape(std::move(ga), shape));
    out.push_back(same_shape(std::move(gb), shape));
    return out;
  });
}

Variable elementwise_mul(const Variable& a, const Variable& b) {
  Tensor av = a.data(), bv = b.data();
  if (av.shape() != bv.shape()) throw NnError::shape_mismatch(bv.shape(), av.shape());
  std::vector<double> y(av.numel());
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = av.raw()[i] * bv.raw()[i];
  Tensor out = same_shape(std::move(y), av.shape());
  return Variable::from_op(std::move(out), {a, b}, [av, bv](const Tensor& g) {
    base::ensure(g.numel() == av.numel(), "gradient matches the operands");
    std::vector<double> ga(av.numel()), gb(av.numel());
    for (std::size_t i = 0; i < ga.size(); ++i) {
      // By the product rule each operand's gradient is scaled by the other's value, which is why
      // both tensors are captured.
      ga[i] = g.raw()[i] * bv.raw()[i];
      gb[i] = g.raw()[i] * av.raw()[i];
    }
    Grads out;
    out.push_back(same_shape(std::move(ga), av.shape()));
    out.push_back(same_shape(std::move(gb), bv.shape()));
    return out;
  });
}

Variable concat_cols(const Variable& a, const Variable& b) {
  Tensor av = a.data(), bv = b.data();
  // The zeros in the reported shapes stand where no particular size is required: first only the
  // rank matters, then also the row count.
  if (av.ndim() != 2) throw NnError::shape_mismatch({0, 0}, av.shape());
  if (bv.ndim() != 2 || bv.shape()[0] != av.shape()[0]) throw NnError::shape_mismatch({av.shape()[0], 0}, bv.shape());
  const std::size_t rows = av.shape()[0], n = av.shape()[1], m = bv.shape()[1];
  std::vector<double> y;
  y.reserve(rows * (n + m));
  for (std::size_t r = 0; r < rows; ++r) {
    // Rows are stored one after another, so the operands must alternate row by row. With a = {1,
    // 2, 3, 4} as [2, 2] and b = {5, 6} as [2, 1], y becomes {1, 2, 5, 3, 4, 6}.
    y.insert(y.end(), av.raw() + r * n, av.raw() + (r + 1) * n);
    y.insert(y.end(), bv.raw() + r * m, bv.raw() + (r + 1) * m);
  }
  Tensor out = Tensor::from_vec_or_fault(std::move(y), {rows, n + m});
  return Variable::from_op(std::move(out), {a, b}, [rows, n, m](const Tensor& g) {
    base::ensure(g.numel() == rows * (n + m), "gradient covers both operands");
    std::vector<double> ga, gb;
    ga.reserve(rows * n);
    gb.reserve(rows * m);
    for (std::size_t r = 0; r < rows; ++r) {
      // Undoes the interleaving: the first n values of each gradient row belong to a, the
      // remaining m to b.
      const double* row = g.raw() + r * (n + m);
      ga.insert(ga.end(), row, row + n);
      gb.insert(gb.end(), row + n, row + n + m);
    }
    Grads out;
    out.push_back(Tensor::from_vec_or_fault(std::move(ga), {rows, n}));
    out.push_back(Tensor::from_vec_or_fault(std::move(gb), {rows, m}));
    return out;
  });
}

// Every element has derivative 1, so the backward fills the input's shape with the single incoming
// value and needs none of the input's values. A tensor without elements sums to 0.
Variable sum(const Variable& x) {
  double s = 0.0;
  Shape shape;
  {
    auto r = x.read();
    const Tensor& v = r.data();
    for (std::size_t i = 0; i < v.numel(); ++i) s += v.raw()[i];
    shape = v.shape();
  }
  return Variable::from_op(Tensor::from_vec_or_fault({s}, {1}), {x}, [shape = std::move(shape)](const Tensor& g) {
    base::ensure(g.numel() == 1, "gradient of a sum is one value");
    Grads out;
    out.push_back(Tensor::full(shape, g.raw()[0]));
    return out;
  });
}

// The operands may differ in shape as long as their counts match; each gradient takes its own
// operand's shape.
Variable dot(const Variable& a, const Variable& b) {
  Tensor av = a.data(), bv = b.data();
  check_same_count(av, bv);
  double s = 0.0;
  for (std::size_t i = 0; i < av.numel(); ++i) s += av.raw()[i] * bv.raw()[i];
  return Variable::from_op(Tensor::from_vec_or_fault({s}, {1}), {a, b}, [av, bv](const Tensor& g) {
    base::ensure(g.numel() == 1, "gradient of a dot product is one value");
    const double gs = g.raw()[0];
    std::vector<double> ga(av.numel()), gb(bv.numel());
    // One bound serves both lists because check_same_count has already established equal counts.
    for (std::size_t i = 0; i < ga.size(); ++i) {
      ga[i] = gs * bv.raw()[i];
      gb[i] = gs * av.raw()[i];
    }
    Grads out;
    out.push_back(same_shape(std::move(ga), av.shape()));
    out.push_back(same_shape(std::move(gb), bv.shape()));
    return out;
  });
}

Variable stack_scalars(const std::vector<Variable>& xs) {
  std::vector<double> y(xs.size());
  std::vector<Shape> shapes(xs.size());
  for (std::size_t k = 0; k < xs.size(); ++k) {
    auto r = xs[k].read();
    if (r.data().numel() != 1) throw NnError::shape_mismatch({1}, r.data().shape());
    y[k] = r.data().raw()[0];
    // One-element inputs may have different ranks, so each shape is remembered: a [1, 1] input
    // gets a [1, 1] gradient back.
    shapes[k] = r.data().shape();
  }
  Tensor out = Tensor::from_vec_or_fault(std::move(y), {xs.size()});
  return Variable::from_op(std::move(out), xs, [shapes = std::move(shapes)](const Tensor& g) {
    base::ensure(g.numel() == shapes.size(), "gradient per stacked value");
    Grads out;
    out.reserve(shapes.size());
    for (std::size_t k = 0; k < shapes.size(); ++k) out.push_back(Tensor::full(shapes[k], g.raw()[k]));
    return out;
  });
}

// Normalises over all elements together, not per row, and keeps the input's shape.
Variable softmax_flat(const Variable& x) {
  Tensor in = x.data();
  const std::size_t n = in.numel();
  double m = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    const double v = in.raw()[i];
    // NaN is left out of the maximum only; it still enters the sum below and makes the whole
    // result NaN.
    if (!std::isnan(v) && v > m) m = v;
  }
  std::vector<double> p(n);
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Subtracting the maximum makes the largest exponent 0 for finite inputs, so exp cannot
    // overflow: {1000, 1000} becomes {1, 1} and then {0.5, 0.5}.
    p[i] = std::exp(in.raw()[i] - m);
    s += p[i];
  }
  for (double& v : p) v = v / s;
  Tensor out = same_shape(std::move(p), in.shape());
  Tensor kept = out;
  return Variable::from_op(std::move(out), {x}, [kept = std::move(kept)](const Tensor& g) {
    base::ensure(g.numel() == kept.numel(), "gradient matches the probabilities");
    const double* pv = kept.raw();
    // The weighted mean of g replaces the full n by n derivative matrix, leaving two linear
    // passes. With p = {0.5, 0.5} and g = {1, 0}, gp is 0.5 and gx is {0.25, -0.25}.
    double gp = 0.0;
    for (std::size_t i = 0; i < kept.numel(); ++i) gp += g.raw()[i] * pv[i];
    std::vector<double> gx(kept.numel());
    for (std::size_t i = 0; i < gx.size(); ++i) gx[i] = pv[i] * (g.raw()[i] - gp);
    Grads out;
    out.push_back(same_shape(std::move(gx), kept.shape()));
    return out;
  });
}

}  // namespace ondrel_nn::ops
