#include "ondrel_nn/ops.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "ondrel_nn/internal/transpose.hpp"
#include "voveve_zida/linalg/blas.hpp"

namespace ondrel_nn::ops {

using variable::Grads;
using variable::Tensor;
using voveve_zida::error::CoreError;
namespace blas = voveve_zida::linalg::blas;

namespace {

// A tensor-core call whose preconditions the caller established; a failure
// is an internal fault carrying the guard's text and the core error.
template <class F>
Tensor guarded(const char* text, F&& f) {
  try {
    return f();
  } catch (const CoreError& e) {
    base::fault(std::string(text) + ": " + e.debug());
  }
}

// The transpose of a 2-D value.
Tensor transposed(const Tensor& t) {
  base::ensure(t.ndim() == 2, "2-D from forward pass");
  const std::size_t rows = t.shape()[0], cols = t.shape()[1];
  std::vector<double> out(rows * cols);
  transpose::into(t.raw(), rows, cols, out.data(), rows);
  return Tensor::from_vec_or_fault(std::move(out), {cols, rows});
}

}  // namespace

// What a product's backward keeps of one operand to form the other's
// gradient: the operand transposed, or (when the operand is the larger of the
// two to transpose) a plain copy, the gradient then being formed from the
// transposed incoming gradient and transposed back. A graph's [n, n]
// adjacency times [n, f] features takes the second form: two [n, f]
// transposes instead of one [n, n].
struct Kept {
  Tensor value;
  bool transposed = false;
};

Kept keep(const Tensor& operand, bool transpose_it) {
  return transpose_it ? Kept{transposed(operand), true} : Kept{operand, false};
}

Variable matmul(const Variable& a, const Variable& b) {
  // An operand that never takes a gradient (a constant such as a graph's
  // adjacency) gets none computed: the sweep would drop it, and the product
  // costs as much as the forward one.
  const bool need_a = a.requires_grad(), need_b = b.requires_grad();
  Tensor out;
  Kept ka, kb;  // a for b's gradient, b for a's
  {
    auto ar = a.read();
    auto br = b.read();
    out = guarded("matmul shapes validated at call site", [&] { return blas::matmul(ar.data(), br.data()); });
    const Tensor& av = ar.data();
    const Tensor& bv = br.data();
    if (av.ndim() == 2 && bv.ndim() == 2) {
      const std::size_t m = av.shape()[0], k = av.shape()[1], n = bv.shape()[1];
      if (need_b) ka = keep(av, m * k <= m * n + k * n);
      if (need_a) kb = keep(bv, k * n <= m * n + k * m);
    }
  }
  return Variable::from_op(
      std::move(out), {a, b}, [ka = std::move(ka), kb = std::move(kb), need_a, need_b](const Tensor& g) {
        Grads grads(2);
        if (need_a) {
          // g b^T, or (b g^T)^T
          grads[0] = kb.transposed
                         ? guarded("shapes match from forward pass", [&] { return blas::matmul(g, kb.value); })
                         : transposed(guarded("shapes match from forward pass",
                                              [&] { return blas::matmul(kb.value, transposed(g)); }));
        }
        if (need_b) {
          // a^T g, or (g^T a)^T
          grads[1] = ka.transposed
                         ? guarded("shapes match from forward pass", [&] { return blas::matmul(ka.value, g); })
                         : transposed(guarded("shapes match from forward pass",
                                              [&] { return blas::matmul(transposed(g), ka.value); }));
        }
        return grads;
      });
}

Variable add_bias(const Variable& x, const Variable& bias) {
  std::vector<double> values;
  Shape shape;
  std::size_t cols = 0;
  {
    auto xr = x.read();
    auto br = bias.read();
    const Tensor& xv = xr.data();
    const Tensor& bv = br.data();
    base::ensure(xv.ndim() >= 2, "add_bias input has two axes");
    const std::size_t rows = xv.shape()[0];
    cols = xv.shape()[1];
    base::ensure(bv.numel() >= cols, "bias has a value per column");
    if (rows * cols != xv.numel()) base::fault("output data length matches shape from input");
    values.resize(xv.numel());
    const double* src = xv.raw();
    const double* b = bv.raw();
    for (std::size_t r = 0; r < rows; ++r) {
      const double* row = src + r * cols;
      double* dst = values.data() + r * cols;
      for (std::size_t c = 0; c < cols; ++c) dst[c] = row[c] + b[c];
    }
    shape = xv.shape();
  }
  Tensor out = Tensor::from_vec_or_fault(std::move(values), std::move(shape));
  return Variable::from_op(std::move(out), {x, bias}, [cols](const Tensor& g) {
    base::ensure(g.ndim() >= 1, "gradient has an axis");
    const std::size_t rows = g.shape()[0];
    base::ensure(rows * cols <= g.numel(), "gradient covers every row");
    std::vector<double> sums(cols, 0.0);
    const double* gv = g.raw();
    for (std::size_t r = 0; r < rows; ++r) {
      const double* row = gv + r * cols;
      for (std::size_t c = 0; c < cols; ++c) sums[c] = sums[c] + row[c];
    }
    Grads grads;
    grads.push_back(g);
    grads.push_back(guarded("bias grad length matches feature count",
                            [&] { return Tensor::from_vec(std::move(sums), {cols}); }));
    return grads;
  });
}

Variable transpose(const Variable& x) {
  Tensor t = [&] {
    auto r = x.read();
    return base::error::rewrap<NnError>([&] { return r.data().transpose(); });  // a value that is not 2-D
  }();
  return Variable::from_op(std::move(t), {x}, [](const Tensor& g) {
    Grads grads;
    grads.push_back(guarded("2-D from forward pass", [&] { return g.transpose(); }));
    return grads;
  });
}

Variable reshape(const Variable& x, Shape shape) {
  Tensor v = x.data();
  Shape from = v.shape();
  // Element counts that differ are an NnError carrying the core's.
  Tensor out = base::error::rewrap<NnError>([&] { return std::move(v).reshape(std::move(shape)); });
  return Variable::from_op(std::move(out), {x}, [from = std::move(from)](const Tensor& g) {
    Grads grads;
    grads.push_back(guarded("valid reshape", [&] { return g.reshaped(from); }));
    return grads;
  });
}

Variable add(const Variable& a, const Variable& b) {
  Tensor out;
  {
    auto ar = a.read();
    auto br = b.read();
    const Tensor& av = ar.data();
    const Tensor& bv = br.data();
    if (av.shape() != bv.shape()) throw NnError::shape_mismatch(av.shape(), bv.shape());
    std::vector<double> sum(av.numel());
    const double* x = av.raw();
    const double* y = bv.raw();
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = x[i] + y[i];
    out = Tensor::from_vec_or_fault(std::move(sum), av.shape());
  }
  return Variable::from_op(std::move(out), {a, b}, [](const Tensor& g) { return Grads{g, g}; });
}

}  // namespace ondrel_nn::ops
