/*
 * Runs self-attention on a flat view with one row per position. The sequence entry point checks
 * the shape, flattens, and hands over to attend_flat, which sends the rows through one joint q, k,
 * v projection, the attention kernel and the output projection, restoring the sequence shape at
 * the end. The encoder block flattens once itself and uses the flat entry point, so its residual
 * sums work on the same rows. Head counts must be validated before the base constructor runs,
 * because its initialisers divide by them.
 */
#include "ondrel_nn/layer/attention.hpp"

#include <initializer_list>
#include <utility>

#include "ondrel_nn/functional.hpp"
#include "ondrel_nn/internal/attention_kernel.hpp"
#include "ondrel_nn/internal/sizes.hpp"
#include "ondrel_nn/ops.hpp"

namespace ondrel_nn::layer::attention {

std::size_t sequence_batch(const Variable& x, std::size_t seq_len, std::size_t d_model) {
  variable::Shape shape = x.shape();
  // A width that cannot be held matches no input that exists.
  std::size_t width = 0;
  // On overflow width holds the wrapped product, so fits is tested before the comparison and the
  // error reports the largest size_t instead of that value.
  const bool fits = !__builtin_mul_overflow(seq_len, d_model, &width);
  if (shape.size() != 2 || !fits || shape[1] != width) {
    throw NnError::shape_mismatch({0, fits ? width : ~std::size_t{0}}, std::move(shape));
  }
  return shape[0];
}

Variable flat_form(const Variable& x, std::size_t batch, std::size_t seq_len, std::size_t d_model) {
  // With batch 2, seq_len 3 and d_model 4, an input [2, 12] becomes [6, 4].
  variable::Shape flat{sizes::mul(batch, seq_len), d_model};
  if (x.requires_grad()) return ops::reshape(x, std::move(flat));
  return Variable(x.data().reshaped(flat), false);
}

void SelfAttention::check_heads(std::size_t d_model, std::size_t num_heads) {
  // Zero must be refused first, since the remainder below would divide by it.
  if (num_heads == 0) throw NnError::invalid_parameter("num_heads", "num_heads must be > 0");
  if (d_model % num_heads != 0) throw NnError::invalid_parameter("d_model", "d_model must be divisible by num_heads");
}

// Members initialise in declaration order, so that order fixes which random numbers each
// projection gets. With d_model 8, 4 heads and 2 key/value heads, head_dim is 2 and k and v map 8
// features to 4.
SelfAttention::SelfAttention(std::size_t d_model, std::size_t num_heads, std::size_t num_kv_heads,
                             std::size_t seq_len, std::size_t block_size, voveve_zida::random::Rng& rng)
    : q_proj_(d_model, d_model, true, rng),
      k_proj_(d_model, num_kv_heads * (d_model / num_heads), true, rng),
      v_proj_(d_model, num_kv_heads * (d_model / num_heads), true, rng),
      out_proj_(d_model, d_model, true, rng),
      num_heads_(num_heads),
      num_kv_heads_(num_kv_heads),
      d_model_(d_model),
      head_dim_(d_model / num_heads),
      seq_len_(seq_len),
      block_size_(block_size) {}

Variable SelfAttention::forward(const Variable& x) const {
  const std::size_t batch = sequence_batch(x, seq_len_, d_model_);
  return attend_flat(flat_form(x, batch, seq_len_, d_model_), batch, {batch, seq_len_ * d_model_});
}

// The shape is not checked here: the caller must pass batch * seq_len rows. The empty out_shape
// leaves the result flat.
Variable SelfAttention::forward_flat(const Variable& x2d, std::size_t batch) const {
  return attend_flat(x2d, batch, {});
}

namespace {

// A projection's weight and bias, in that order; a value replaced by one of
// another shape is ShapeMismatch {expected: the built shape, got}.
void push_checked(const linear::Linear& proj, std::size_t out, std::size_t in, std::vector<Variable>& params) {
  // The bias is dereferenced without a test because the layers passed here are all constructed
  // with bias true.
  const variable::Shape ws = proj.weight().shape(), bs = proj.bias()->shape();
  if (ws != variable::Shape{out, in}) throw NnError::shape_mismatch({out, in}, ws);
  if (bs != variable::Shape{out}) throw NnError::shape_mismatch({out}, bs);
  params.push_back(proj.weight());
  params.push_back(*proj.bias());
}

// x through one dense layer as one node: the bits of Linear::forward.
Variable dense(const linear::Linear& layer, const Variable& x, std::size_t out, std::size_t in) {
  std::vector<Variable> params;
  push_checked(layer, out, in, params);
  return attention_kernel::stacked_projection(x, params);
}

}  // namespace

// q, k and v come from one product and the output projection from another:
// the same bits as four dense layers, with one pass over each input.
Variable SelfAttention::attend_flat(const Variable& x2d, std::size_t batch, variable::Shape out_shape) const {
  std::vector<Variable> qkv_params, out_params;
  const std::size_t kv_width = num_kv_heads_ * head_dim_;
  // These checks run on every call and before any product, so a replaced value is reported with
  // its own shape instead of reaching the kernel.
  push_checked(q_proj_, d_model_, d_model_, qkv_params);
  push_checked(k_proj_, kv_width, d_model_, qkv_params);
  push_checked(v_proj_, kv_width, d_model_, qkv_params);
  push_checked(out_proj_, d_model_, d_model_, out_params);
  Variable qkv = attention_kernel::stacked_projection(x2d, qkv_params);
  const attention_kernel::Dims dims{batch, seq_len_, num_heads_, num_kv_heads_, head_dim_, block_size_};
  return attention_kernel::stacked_projection(attention_kernel::attend(qkv, dims), out_params, std::move(out_shape));
}

std::vector<Variable> SelfAttention::parameters() const {
  std::vector<Variable> params;
  for (const linear::Linear* p : {&q_proj_, &k_proj_, &v_proj_, &out_proj_}) {
    for (Variable& v : p->parameters()) params.push_back(std::move(v));
  }
  return params;
}

namespace {

std::size_t checked_heads(std::size_t d_model, std::size_t num_heads) {
  // Handing num_heads back lets the check sit in the base constructor's argument list, which is
  // evaluated before any projection is built or drawn.
  SelfAttention::check_heads(d_model, num_heads);
  return num_heads;
}

}  // namespace

MultiHeadAttention::MultiHeadAttention(std::size_t d_model, std::size_t num_heads, std::size_t seq_len,
                                       voveve_zida::random::Rng& rng)
    : SelfAttention(d_model, checked_heads(d_model, num_heads), num_heads, seq_len, 0, rng) {}

TransformerEncoderLayer::TransformerEncoderLayer(std::size_t d_model, std::size_t num_heads, std::size_t d_ff,
                                                 std::size_t seq_len, voveve_zida::random::Rng& rng)
    : self_attn_(d_model, num_heads, seq_len, rng),
      norm1_(d_model),
      norm2_(d_model),
      ff1_(d_model, d_ff, true, rng),
      ff2_(d_ff, d_model, true, rng),
      seq_len_(seq_len),
      d_model_(d_model),
      d_ff_(d_ff) {}

Variable TransformerEncoderLayer::forward(const Variable& x) const {
  const std::size_t batch = sequence_batch(x, seq_len_, d_model_);
  Variable flat = flat_form(x, batch, seq_len_, d_model_);
  // flat feeds both the residual and the attention, so its gradient is the sum of the two paths;
  // the addition needs the attention result in flat form too.
  Variable h = norm1_.forward(ops::add(flat, self_attn_.forward_flat(flat, batch)));
  // dense takes the output width before the input width, so ff1 is checked as [d_ff, d_model] and
  // ff2 as [d_model, d_ff].
  Variable f = dense(ff2_, functional::relu(dense(ff1_, h, d_ff_, d_model_)), d_model_, d_ff_);
  Variable o = norm2_.forward(ops::add(h, f));
  return ops::reshape(o, {batch, seq_len_ * d_model_});
}

std::vector<Variable> TransformerEncoderLayer::parameters() const {
  std::vector<Variable> params = self_attn_.parameters();
  for (const Layer* l : std::initializer_list<const Layer*>{&norm1_, &norm2_, &ff1_, &ff2_}) {
    for (Variable& v : l->parameters()) params.push_back(std::move(v));
  }
  return params;
}

}  // namespace ondrel_nn::layer::attention
