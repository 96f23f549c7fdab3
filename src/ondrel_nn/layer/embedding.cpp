/*
 * Looks up table rows by rounded input numbers and joins the rows of each sequence. The forward
 * pass converts and checks all indices before it copies from the table, then hands them to the
 * backward closure, which adds each output gradient slice back onto the row it came from.
 */
#include "ondrel_nn/layer/embedding.hpp"

#include <cmath>
#include <cstring>
#include <utility>

#include "base/fault.hpp"
#include "ondrel_nn/init.hpp"
#include "ondrel_nn/internal/sizes.hpp"

namespace ondrel_nn::layer::embedding {

using variable::Grads;
using variable::Shape;
using variable::Tensor;

namespace {

// 2^64 is exact as a double, while the largest 64-bit integer is not and would round up to it;
// hence the test with >=.
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

std::optional<std::uint64_t> index_of(double value) noexcept {
  const double r = std::round(value);  // halves away from zero; -0.4 gives -0.0
  // These tests come before the cast, which is undefined for values out of range. The sign test is
  // needed because -0.0 passes r >= 0.0. So 2.5 gives 3, while -0.4 is refused.
  if (!(r >= 0.0) || std::signbit(r) || r >= kTwoTo64) return std::nullopt;  // NaN fails r >= 0.0
  return static_cast<std::uint64_t>(r);
}

Embedding::Embedding(std::size_t num_embeddings, std::size_t embedding_dim, voveve_zida::random::Rng& rng)
    : weight_([&] {
        sizes::check_fits(sizes::mul(num_embeddings, embedding_dim));
        return Variable(init::xavier_uniform({num_embeddings, embedding_dim}, rng), true);
      }()),
      num_embeddings_(num_embeddings),
      embedding_dim_(embedding_dim) {}

Variable Embedding::forward(const Variable& x) const {
  const Shape shape = x.shape();
  if (shape.size() != 2) throw NnError::shape_mismatch({0, 0}, shape);
  const std::size_t batch = shape[0], seq = shape[1], dim = embedding_dim_;
  const std::size_t count = batch * seq;  // the input exists, so this fits
  std::vector<std::size_t> indices(count);
  {
    auto r = x.read();
    const double* xv = r.data().raw();
    for (std::size_t k = 0; k < count; ++k) {
      const auto idx = index_of(xv[k]);
      if (!idx) throw NnError::index_out_of_bounds(0, num_embeddings_);
      // Compared in 64 bits, before the narrowing to size_t.
      if (*idx >= num_embeddings_) throw NnError::index_out_of_bounds(*idx, num_embeddings_);
      indices[k] = static_cast<std::size_t>(*idx);
    }
  }
  // Checked apart from count, because with a batch of 0 the count is 0 and would hide a seq * dim
  // that overflows.
  const std::size_t width = sizes::mul(seq, dim);
  sizes::check_fits(sizes::mul(batch, width));
  std::vector<double> out(count * dim);
  {
    auto t = weight_.read();
    const Tensor& table = t.data();
    base::ensure(table.numel() == num_embeddings_ * dim, "table keeps its shape");
    const double* tv = table.raw();
    for (std::size_t k = 0; k < count; ++k) {
      // With dim = 0 the buffers may be null, which memcpy does not allow even for zero bytes.
      if (dim) std::memcpy(out.data() + k * dim, tv + indices[k] * dim, dim * sizeof(double));
    }
  }
  Tensor value = Tensor::from_vec_or_fault(std::move(out), {batch, width});
  const bool input_grad = x.requires_grad();
  return Variable::from_op(
      std::move(value), {x, weight_},
      [indices = std::move(indices), rows = num_embeddings_, dim, batch, seq, input_grad](const Tensor& g) {
        base::ensure(g.numel() == indices.size() * dim, "valid shape");
        std::vector<double> table(rows * dim, 0.0);
        const double* gv = g.raw();
        for (std::size_t k = 0; k < indices.size(); ++k) {
          double* dst = table.data() + indices[k] * dim;
          const double* src = gv + k * dim;
          // Added rather than assigned, since an index may repeat: for indices 2, 0, 2, row 2
          // receives slices 0 and 2 of g, and rows never looked up stay zero.
          for (std::size_t j = 0; j < dim; ++j) dst[j] = dst[j] + src[j];
        }
        Grads grads;
        // The indices take no gradient: zeros, or nothing when the sweep would drop it anyway.
        grads.push_back(input_grad ? Tensor::zeros({batch, seq}) : Tensor());
        grads.push_back(Tensor::from_vec_or_fault(std::move(table), {rows, dim}));
        return grads;
      });
}

}  // namespace ondrel_nn::layer::embedding
