#pragma once
// Scaled dot-product self-attention over flat sequence batches, as one autograd
// node over the projected queries, keys and values. The four attention layers
// differ only in how many key/value heads the query heads share and in the
// forward kernel (whole rows, or blocks with an online softmax).
#include <cstddef>
#include <vector>

#include "ondrel_nn/variable.hpp"

namespace ondrel_nn::attention_kernel {

struct Dims {
  std::size_t batch;
  std::size_t seq_len;
  std::size_t heads;     // query heads
  std::size_t kv_heads;  // key/value heads; query head h reads head h / (heads / kv_heads)
  std::size_t head_dim;
  // 0: every score row at once; otherwise key blocks of this many positions
  // folded into running maxima, sums and accumulators.
  std::size_t block_size = 0;
};

// qkv [batch*seq_len, (heads + 2*kv_heads)*head_dim]: the queries, then the
// keys, then the values of every position side by side (a shape the caller
// established). Per sequence and head, score(i, j) =
// (sum over ascending e of q[i][e] * k[j][e]) * (1 / sqrt(head_dim)); each row
// of scores becomes weights exp(score - m) with m the row maximum (NaN
// skipped), divided by their sum (in ascending j) when it is > 0; the output
// row is the sum over ascending j of weight * v[j]. With a block size, each
// row instead visits the key blocks in ascending order, rescaling its running
// sum and accumulator by exp(m_old - m_new) before adding the block's
// exp(score - m_new) and their multiples of v[j]; a row whose sum is not > 0
// stays zero. Exponentials are the tensor core's. The result is
// [batch*seq_len, heads*head_dim]. The backward recomputes each head's
// weights from the kept q, k and v, so no score matrix outlives the call, and
// gives the exact gradients of q, k and v (a key/value head shared by a group
// of query heads sums their shares in ascending head order).
Variable attend(const Variable& qkv, const Dims& dims);

// x [rows, in] through several dense projections at once: params holds
// weight [n_p, in] and bias [n_p] of each, and the result [rows, sum of n_p]
// holds the projections side by side. Each element is (sum over ascending k
// of x[r][k] * w[c][k]) + bias[c], the bits of the projections taken one by
// one, from one product. With a shape given, the result takes it (the same
// element count, in the same order). The caller establishes the shapes. The
// backward gives x, every weight and every bias its gradient.
Variable stacked_projection(const Variable& x, const std::vector<Variable>& params, variable::Shape shape = {});

}  // namespace ondrel_nn::attention_kernel
