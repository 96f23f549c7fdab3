/*
 * Implements the matrix operators Gemm and MatMul on top of one shared product routine, which
 * checks ranks and sizes before calling the core kernel. MatMul stores that product as it is. Gemm
 * first transposes operands on request, then finishes the product in place with its scale factors,
 * an optional broadcast bias and a merged Relu.
 */
#include <string>
#include <type_traits>
#include <vector>

#include "ondrel_nn/error.hpp"
#include "ondrel_nn/onnx/executor/nn_ops.hpp"
#include "voveve_zida/error/error.hpp"
#include "voveve_zida/linalg/blas.hpp"

namespace ondrel_nn::onnx::executor {

namespace {

namespace blas = voveve_zida::linalg::blas;

// Only builds the message; the caller throws it.
std::string dims_pair(const char* op, std::size_t a, std::size_t b) {
  return std::string(op) + ": expected 2-D tensors, got " + std::to_string(a) + "D and " + std::to_string(b) + "D";
}

// a·b over ascending p with each product rounded: the core kernel with factor
// 1 into a zeroed target sums exactly that way.
template <class T>
Tensor<T> product(const char* op, const OnnxNode& node, const Env<T>& env, const Tensor<T>& a, const Tensor<T>& b) {
  if (a.ndim() != 2 || b.ndim() != 2) throw NnError::onnx(dims_pair(op, a.ndim(), b.ndim()));
  const std::size_t m = a.shape()[0];
  const std::size_t k = a.shape()[1];
  // An m×k matrix needs a k×n partner; the result is m×n.
  if (b.shape()[0] != k)
    throw NnError::onnx(std::string(op) + ": inner dimensions mismatch: " + std::to_string(k) + " vs " +
                        std::to_string(b.shape()[0]));
  const std::size_t n = b.shape()[1];
  std::vector<std::size_t> shape{m, n};
  // The size is checked before the zeroed buffer is allocated. It is 0 when m or n is 0, and then
  // the kernel is not called.
  const std::size_t total = checked_total(node, env, shape);
  Tensor<T> y = Tensor<T>::from_vec_or_fault(std::vector<T>(total), std::move(shape));
  if (total > 0) blas::gemm(T(1), a, b, T(0), y);
  return y;
}

// Turns a tensor-core error into an NnError with the same text. Gemm transposes before it tests
// ranks, so an error raised here is the one reported.
template <class T>
Tensor<T> transposed(const Tensor<T>& t) {
  try {
    return t.transpose();
  } catch (const voveve_zida::error::CoreError& e) {
    throw NnError::onnx(e.what());
  }
}

}  // namespace

template <class T>
void exec_gemm(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& a0 = get_input(node, env, 0);
  const Tensor<T>& b0 = get_input(node, env, 1);
  const T alpha = static_cast<T>(node.get_float_attr("alpha", 1.0f));
  const T beta = static_cast<T>(node.get_float_attr("beta", 1.0f));
  const bool ta = node.get_int_attr("transA", 0) != 0;
  const bool tb = node.get_int_attr("transB", 0) != 0;
  // These holders outlive the references below, which bind either to them or straight to the
  // inputs, so an operand that is not transposed is never copied.
  Tensor<T> at;
  Tensor<T> bt;
  if (ta) at = transposed(a0);
  if (tb) bt = transposed(b0);
  const Tensor<T>& a = ta ? at : a0;
  const Tensor<T>& b = tb ? bt : b0;
  if (a.ndim() != 2 || b.ndim() != 2) throw NnError::onnx(dims_pair("Gemm", a.ndim(), b.ndim()));
  Tensor<T> y = product("Gemm", node, env, a, b);
  const std::size_t m = y.shape()[0];
  const std::size_t n = y.shape()[1];
  T* py = y.raw_mut();

  // An unnamed or absent bias adds nothing; a present one must broadcast to [m, n].
  const Tensor<T>* c = node.inputs.size() > 2 && !node.inputs[2].empty() ? env.find(node.inputs[2]) : nullptr;
  // Strides of C's rows and columns within [m, n]: 0 where it repeats.
  std::size_t rs = 0;
  // Element (i, j) reads C at i * rs + j * cs_. For m = 2, n = 3, position (1, 2) reads index 5 of
  // a {2,3} bias, 2 of a {3} bias, 1 of a {2,1} bias and 0 of a single value.
  std::size_t cs_ = 0;
  if (c) {
    const auto& cs = c->shape();
    if (cs.size() == 2 && cs[0] == m && cs[1] == n) {
      rs = n;
      cs_ = 1;
    } else if (cs.size() == 1 && cs[0] == n) {
      cs_ = 1;
    } else if (c->numel() == 1) {
    } else if (cs.size() == 2 && cs[0] == 1 && cs[1] == n) {
      cs_ = 1;
    } else if (cs.size() == 2 && cs[0] == m && cs[1] == 1) {
      rs = 1;
    } else {
      // Alignment is from the right, so a one-dimensional bias of length m is not taken as a
      // column: with m = 2 and n = 3, shape {2} ends here while {2,1} is accepted.
      throw NnError::onnx("Gemm: bias of shape " + voveve_zida::error::list_form(cs) +
                          " does not broadcast to " + voveve_zida::error::list_form(y.shape()));
    }
  }
  // alpha·(a·b), then + beta·C, then a merged Relu, in one pass. A product
  // never holds a signalling NaN, so times 1 changes no bit and is left out.
  const auto finish = [&](auto relu) {
    // The flag arrives as a type, so the choice is fixed at compile time and the loops carry no
    // Relu test per element.
    const auto out = [](T v) { return decltype(relu)::value ? relu_of(v) : v; };
    if (!c || m * n == 0) {
      // With alpha 1 and no Relu the product is already the result. Without a bias, beta plays no
      // part.
      if (alpha != T(1) || relu)
        for (std::size_t i = 0; i < m * n; ++i) py[i] = out(py[i] * alpha);
      return;
    }
    const T* pc = c->raw();
    if (rs == 0 && cs_ == 0) {
      // One value serves the whole matrix, so its product with beta is computed once.
      const T add = beta * pc[0];
      for (std::size_t i = 0; i < m * n; ++i) py[i] = out(py[i] * alpha + add);
    } else if (alpha == T(1)) {
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) py[i * n + j] = out(py[i * n + j] + beta * pc[i * rs + j * cs_]);
    } else {
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j)
          py[i * n + j] = out(py[i * n + j] * alpha + beta * pc[i * rs + j * cs_]);
    }
  };
  if (node.relu_after) finish(std::true_type{});
  else finish(std::false_type{});
  // The bias pointer refers into the environment, so storing has to wait until finish has read it;
  // the output name could replace that entry.
  set_output(node, env, 0, std::move(y));
}

template <class T>
void exec_matmul(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& a = get_input(node, env, 0);
  const Tensor<T>& b = get_input(node, env, 1);
  // Operands of any rank other than 2 are refused by product, so stacks of matrices are not
  // handled.
  set_output(node, env, 0, product("MatMul", node, env, a, b));
}

template void exec_gemm<double>(const OnnxNode&, Env<double>&);
template void exec_gemm<float>(const OnnxNode&, Env<float>&);
template void exec_matmul<double>(const OnnxNode&, Env<double>&);
template void exec_matmul<float>(const OnnxNode&, Env<float>&);

}  // namespace ondrel_nn::onnx::executor
