/*
 * Runs three recurrent layers over inputs [B, T * I] and returns the hidden state of each step as
 * [B, T * H]. Recurrent holds the stacked gate weights and biases and checks the input; each
 * forward projects the inputs of all steps in one go, then walks t upward because a step needs the
 * state before it. What the backward needs is moved into a function given to Variable::from_op.
 * That function walks t downward, stores the gradient at each gate's pre-activation sum as a row
 * in sweep order, and then forms the weight, bias and input gradients from those rows in
 * whole-sequence products.
 */
#include "ondrel_nn/layer/rnn.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "base/cancel.hpp"
#include "base/fault.hpp"
#include "ondrel_nn/init.hpp"
#include "ondrel_nn/internal/buffer.hpp"
#include "ondrel_nn/internal/sizes.hpp"
#include "ondrel_nn/internal/squash.hpp"
#include "ondrel_nn/internal/transpose.hpp"
#include "voveve_zida/linalg/blas.hpp"

namespace ondrel_nn::layer::rnn {

using squash::sigmoid_of;
using squash::tanh_of;
using variable::Grads;
using variable::Shape;
using variable::Tensor;
using Buf = std::vector<double>;

namespace {

// Work (about multiply-adds) between two questions to the host in the time
// loops: a step can be a few hundred operations, a sequence thousands of steps.
constexpr std::uint64_t kCancelStride = std::uint64_t{1} << 18;

// Refuses a size that overflows or exceeds the memory before any random number is drawn; the
// result is a leaf that requires gradients.
Variable weight(std::size_t rows, std::size_t cols, voveve_zida::random::Rng& rng) {
  sizes::check_fits(sizes::mul(rows, cols));
  return Variable(init::xavier_uniform({rows, cols}, rng), true);
}

// ---- products through the core gemm ----
// With factor 1 and a zeroed target (beta 0), or a target pre-filled with a
// start value (beta 1), every element of c is its own sum of a[i][q] * b[q][j]
// in ascending q, starting from the target's value.

Tensor zeros(std::size_t r, std::size_t c) { return Tensor::zeros({r, c}); }

// Computes c = a·b + beta * c. With an inner size of 0 the early return leaves c as it is, even
// for beta 0. Targets reused between steps are not left stale by this, because their inner size is
// H or a multiple of it and they are empty themselves when H is 0.
void product(const Tensor& a, const Tensor& b, double beta, Tensor& c) {
  if (c.numel() == 0 || a.shape()[1] == 0) return;  // the target already holds the start values
  voveve_zida::linalg::blas::gemm(1.0, a, b, beta, c);
}

// c += x·w for x [rows, cols] given by its values and w [cols, n], onto the
// start values c holds (zeros or a tiled bias), the terms of each element in
// ascending order as the product takes them. The rows go a block at a time
// with a Ctrl-C check between blocks: every step's input projection of a
// long sequence is one product of a good part of a second.
void project_inputs(const double* x, std::size_t rows, std::size_t cols, const Tensor& w, Tensor& c) {
  constexpr std::size_t kBlockTerms = std::size_t{1} << 22;
  const std::size_t n = w.shape()[1];
  if (c.numel() == 0 || cols == 0) return;
  // The early return above keeps the divisor nonzero. With n = 256 and cols = 64 a row costs 16384
  // terms and a block is 256 rows. The lower bound of 1 matters for rows above 2^22 terms, where a
  // block of 0 would never advance r0.
  const std::size_t block = std::max<std::size_t>(1, kBlockTerms / (n * cols));
  for (std::size_t r0 = 0; r0 < rows; r0 += block) {
    base::check_cancel();
    const std::size_t m = std::min(block, rows - r0);
    // Cutting by rows leaves the sums unchanged, since each element of c belongs to one row and so
    // gets its terms within one block.
    voveve_zida::linalg::blas::gemm_accumulate(m, n, cols, 1.0, x + r0 * cols, cols, w.raw(), n,
                                               c.raw_mut() + r0 * n, n);
  }
}

// [rows, cols] -> [cols, rows] of rows first..first+count of w.
Tensor transposed_rows(const double* w, std::size_t first, std::size_t count, std::size_t cols) {
  Tensor t = zeros(cols, count);
  transpose::into(w + first * cols, count, cols, t.raw_mut(), count);
  return t;
}

// Copies rows * cols values out of v, which must hold at least that many.
Tensor as_matrix(const double* v, std::size_t rows, std::size_t cols) {
  return Tensor::from_vec_or_fault(Buf(v, v + rows * cols), {rows, cols});
}

// The rows of `bias` repeated: a product target whose sums start from it.
Tensor tiled(const double* bias, std::size_t rows, std::size_t n) {
  Tensor t = zeros(rows, n);
  double* tv = t.raw_mut();
  for (std::size_t r = 0; r < rows; ++r) std::copy(bias, bias + n, tv + r * n);
  return t;
}

// The step inputs x_t[b] in the order of the backward sweep: row (T-1-t)*B + b.
Tensor inputs_in_sweep_order(const double* X, std::size_t B, std::size_t T, std::size_t I) {
  Tensor xs = zeros(T * B, I);
  double* v = xs.raw_mut();
  for (std::size_t t = 0; t < T; ++t) {
    // Must use the same row order as the gradients in d, or weight_grad would pair a step's
    // gradient with another step's input. With B = 2 and T = 3, step 2 of sequence 0 goes to row 0
    // and step 0 of sequence 1 to row 5.
    for (std::size_t b = 0; b < B; ++b) std::copy(X + b * T * I + t * I, X + b * T * I + (t + 1) * I, v + ((T - 1 - t) * B + b) * I);
  }
  return xs;
}

// d [rows, n] gathered over the sweep (t descending, b ascending): the weight
// gradient d^T · v [n, width] sums every element in that order, and the bias
// gradients add the rows in the same order.
Buf weight_grad(const Tensor& d, const Tensor& v, std::size_t n, std::size_t width) {
  // The row count is recovered from the element count; the substitute divisor 1 avoids a division
  // by zero when n is 0, and the product is then skipped.
  const std::size_t rows = d.numel() / (n ? n : 1);
  Tensor dt = transposed_rows(d.raw(), 0, n ? rows : 0, n);
  Tensor out = zeros(n, width);
  if (n) product(dt, v, 0.0, out);
  const double* o = out.raw();
  return Buf(o, o + n * width);
}

// A bias is added with factor 1 at each step of each sequence, so its gradient is the column sum
// of d: rows (1, 2) and (3, 4) give (4, 6).
Buf bias_grad(const Tensor& d, std::size_t rows, std::size_t n) {
  Buf g(n, 0.0);
  const double* dv = d.raw();
  for (std::size_t q = 0; q < rows; ++q) {
    for (std::size_t l = 0; l < n; ++l) g[l] += dv[q * n + l];
  }
  return g;
}

// dX[b][t*I + k] = s + dX (dX zero) with s = sum over l of d[q][l] * w[l][k]
// from 0.0 in ascending l, for the sweep row q of (t, b).
Buf input_grad(const Tensor& d, const Tensor& w, std::size_t B, std::size_t T, std::size_t I) {
  Tensor s = zeros(T * B, I);
  product(d, w, 0.0, s);
  Buf dx = buffer::zeros(B * T * I);
  const double* sv = s.raw();
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t b = 0; b < B; ++b) {
      const double* row = sv + ((T - 1 - t) * B + b) * I;
      double* o = dx.data() + b * T * I + t * I;
      // The added zero is not idle: it turns a sum of -0.0 into +0.0, which a plain copy would
      // not.
      for (std::size_t k = 0; k < I; ++k) o[k] = row[k] + o[k];
    }
  }
  return dx;
}

// The order here has to match the input list {x, w_ih_, w_hh_, b_ih_, b_hh_} that each forward
// gives to from_op. rows is the number of gates times hidden.
Grads five(Buf dx, Buf dwih, Buf dwhh, Buf dbih, Buf dbhh, std::size_t batch, std::size_t width,
           std::size_t rows, std::size_t in, std::size_t hidden) {
  Grads g;
  g.push_back(Tensor::from_vec_or_fault(std::move(dx), {batch, width}));
  g.push_back(Tensor::from_vec_or_fault(std::move(dwih), {rows, in}));
  g.push_back(Tensor::from_vec_or_fault(std::move(dwhh), {rows, hidden}));
  g.push_back(Tensor::from_vec_or_fault(std::move(dbih), {rows}));
  g.push_back(Tensor::from_vec_or_fault(std::move(dbhh), {rows}));
  return g;
}

// Buffers of count doubles each, refused as base::MemoryLimit before anything is
// allocated when a product overflows or exceeds the memory.
void check_sizes(std::initializer_list<std::size_t> a, std::initializer_list<std::size_t> b) {
  sizes::check_fits(sizes::product(a));
  sizes::check_fits(sizes::product(b));
}

}  // namespace

// Stacks the gates along the rows, so each weight has gates * hidden_size rows. Members are
// initialised in their declaration order, whatever this list says. Both weights draw from rng, so
// that order decides which numbers each one gets, and the biases' plain product relies on the
// weights' checked one having run first.
Recurrent::Recurrent(std::size_t gates, std::size_t input_size, std::size_t hidden_size, std::size_t seq_len,
                     voveve_zida::random::Rng& rng)
    : w_ih_(weight(sizes::mul(gates, hidden_size), input_size, rng)),
      w_hh_(weight(sizes::mul(gates, hidden_size), hidden_size, rng)),
      b_ih_(variable::Tensor::zeros({gates * hidden_size}), true),
      b_hh_(variable::Tensor::zeros({gates * hidden_size}), true),
      input_size_(input_size),
      hidden_size_(hidden_size),
      seq_len_(seq_len) {}

std::vector<Variable> Recurrent::parameters() const { return {w_ih_, w_hh_, b_ih_, b_hh_}; }

// Returns the batch size B, which may be 0, after matching the width: input_size 3 and seq_len 4
// accept [B, 12]. An overflowing width is reported as the largest std::size_t.
std::size_t Recurrent::check_input(const Variable& x) const {
  Shape shape = x.shape();
  // I*T that cannot be held matches no input that exists.
  std::size_t width = 0;
  const bool fits = !__builtin_mul_overflow(input_size_, seq_len_, &width);
  if (shape.size() != 2 || !fits || shape[1] != width) {
    throw NnError::shape_mismatch({0, fits ? width : ~std::size_t{0}}, std::move(shape));
  }
  return shape[0];
}

SimpleRNN::SimpleRNN(std::size_t input_size, std::size_t hidden_size, std::size_t seq_len,
                     voveve_zida::random::Rng& rng)
    : Recurrent(1, input_size, hidden_size, seq_len, rng) {}

// Computes h_t = tanh(b_ih + b_hh + (W_hh·h_{t-1} + W_ih·x_t)) with h zero before the first step.
// The pre-activation sums are kept by step, row t * B + b, so the backward can walk a step's batch
// as one block, while the output stays grouped by sequence.
Variable SimpleRNN::forward(const Variable& x) const {
  const std::size_t B = check_input(x), T = seq_len_, I = input_size_, H = hidden_size_;
  check_sizes({T, B, H}, {B, T, H});
  Tensor xv = x.data(), wih = w_ih_.data(), whh = w_hh_.data();
  const Tensor bih = b_ih_.data(), bhh = b_hh_.data();
  base::ensure(wih.numel() == H * I && whh.numel() == H * H && bih.numel() == H && bhh.numel() == H,
               "parameters keep their shapes");
  // States are stored as rows, so W·h for a whole batch is h times the transpose of W.
  const Tensor wt_hh = transposed_rows(whh.raw(), 0, H, H);
  // Every step's input term in one product; the hidden term stays per step.
  Tensor xp = zeros(B * T, H);
  // x is contiguous by sequence, so [B, T * I] can be read as [B * T, I] without moving data; the
  // term of step t in sequence b is row b * T + t.
  project_inputs(xv.raw(), B * T, I, transposed_rows(wih.raw(), 0, H, I), xp);
  Buf bias(H);
  for (std::size_t j = 0; j < H; ++j) bias[j] = bih.raw()[j] + bhh.raw()[j];

  Buf pre = buffer::zeros(T * B * H), out = buffer::zeros(B * T * H);
  Tensor h = zeros(B, H), hs = zeros(B, H);
  base::CancelCounter cancel(kCancelStride);
  for (std::size_t t = 0; t < T; ++t) {
    // Counts about H + 1 operations per state element. With B = 32 and H = 64 a step adds 133120,
    // so two steps exceed the stride of 262144.
    cancel.add(B * H * (H + 1));
    // Runs before the loop below overwrites h: the whole batch must still hold the previous step's
    // states.
    product(h, wt_hh, 0.0, hs);
    double* hv = h.raw_mut();
    for (std::size_t b = 0; b < B; ++b) {
      const double* s = hs.raw() + b * H;
      const double* in = xp.raw() + (b * T + t) * H;
      double* p = pre.data() + (t * B + b) * H;
      double* o = out.data() + b * T * H + t * H;
      for (std::size_t j = 0; j < H; ++j) {
        p[j] = bias[j] + (s[j] + in[j]);
        hv[b * H + j] = tanh_of(p[j]);
        o[j] = hv[b * H + j];
      }
    }
  }
  Tensor value = Tensor::from_vec_or_fault(std::move(out), {B, T * H});
  // The biases are not captured, because their values do not appear in the gradients; the
  // pre-activations already contain them.
  return Variable::from_op(
      std::move(value), {x, w_ih_, w_hh_, b_ih_, b_hh_},
      [pre = std::move(pre), xv = std::move(xv), wih = std::move(wih), whh = std::move(whh), B, T, I,
       H](const Tensor& g) {
        base::ensure(g.numel() == B * T * H, "valid");
        const double* gv = g.raw();
        Tensor d = zeros(T * B, H), hp = zeros(T * B, H), dt = zeros(B, H), carry = zeros(B, H);
        const Tensor w_hh = as_matrix(whh.raw(), H, H);
        base::CancelCounter cancel(kCancelStride);
        // Tests before decrementing, so t runs from T - 1 down to 0 without the unsigned index
        // wrapping, and T = 0 runs no step.
        for (std::size_t t = T; t-- > 0;) {
          cancel.add(B * H * (H + 1));
          const std::size_t q0 = (T - 1 - t) * B;
          const double* p = pre.data() + t * B * H;
          double* dv = dt.raw_mut();
          const double* cv = carry.raw();
          for (std::size_t b = 0; b < B; ++b) {
            for (std::size_t j = 0; j < H; ++j) {
              // The state h_t reaches the loss directly through the output and through step t + 1;
              // carry holds the second part and is zero for the last step.
              const double dh = gv[b * T * H + t * H + j] + cv[b * H + j];
              const double tau = tanh_of(p[b * H + j]);
              // The derivative of tanh is 1 - tanh^2: tau = 0.5 scales dh by 0.75.
              dv[b * H + j] = (1.0 - tau * tau) * dh;
            }
          }
          std::copy(dv, dv + B * H, d.raw_mut() + q0 * H);
          // hp holds h_{t-1} beside the gradient row of step t. For t = 0 the rows keep their
          // zeros, which is the initial state.
          if (t > 0) {
            const double* pp = pre.data() + (t - 1) * B * H;
            double* hv = hp.raw_mut() + q0 * H;
            for (std::size_t q = 0; q < B * H; ++q) hv[q] = tanh_of(pp[q]);
          }
          // Overwrites carry with the gradient for h_{t-1}, so it must follow the loop that reads
          // the old values. Rows times the untransposed w_hh apply the transpose of the forward
          // map.
          product(dt, w_hh, 0.0, carry);
        }
        const Tensor xs = inputs_in_sweep_order(xv.raw(), B, T, I);
        Buf dwih = weight_grad(d, xs, H, I), dwhh = weight_grad(d, hp, H, H);
        // Both biases enter the same sum, so their gradients are equal and one is copied.
        Buf dbih = bias_grad(d, T * B, H), dbhh = dbih;
        Buf dx = input_grad(d, as_matrix(wih.raw(), H, I), B, T, I);
        return five(std::move(dx), std::move(dwih), std::move(dwhh), std::move(dbih), std::move(dbhh), B, T * I, H,
                    I, H);
      });
}

GRU::GRU(std::size_t input_size, std::size_t hidden_size, std::size_t seq_len, voveve_zida::random::Rng& rng)
    : Recurrent(3, input_size, hidden_size, seq_len, rng) {}

// Rows 0 to H - 1 of the weights give r, the next H give z and the last H give the candidate n. r
// scales the hidden term of n after the product, its bias included, and the new state is z * h +
// (1 - z) * n, so z = 1 keeps the old state.
Variable GRU::forward(const Variable& x) const {
  const std::size_t B = check_input(x), T = seq_len_, I = input_size_, H = hidden_size_;
  const std::size_t G = 3 * H;
  check_sizes({T, B, H}, {B, T, G});
  Tensor xv = x.data(), wih = w_ih_.data(), whh = w_hh_.data(), bhh = b_hh_.data();
  const Tensor bih = b_ih_.data();
  base::ensure(wih.numel() == G * I && whh.numel() == G * H && bih.numel() == G && bhh.numel() == G,
               "parameters keep their shapes");
  const Tensor wt_hh = transposed_rows(whh.raw(), 0, G, H);
  // Both projections sum from their bias: targets pre-filled with it.
  Tensor gi = tiled(bih.raw(), B * T, G);
  project_inputs(xv.raw(), B * T, I, transposed_rows(wih.raw(), 0, G, I), gi);

  Buf R = buffer::zeros(T * B * H), Z = buffer::zeros(T * B * H), N = buffer::zeros(T * B * H),
      hprev = buffer::zeros(T * B * H), out = buffer::zeros(B * T * H);
  Tensor h = zeros(B, H);
  base::CancelCounter cancel(kCancelStride);
  for (std::size_t t = 0; t < T; ++t) {
    cancel.add(B * H * (H + 1));
    double* hv = h.raw_mut();
    // The update below works in place, so h_{t-1} is saved first for the backward.
    std::copy(hv, hv + B * H, hprev.begin() + static_cast<std::ptrdiff_t>(t * B * H));
    // Needs a fresh copy of the bias at each step, because the product adds to its target and
    // would otherwise pile up the sums of earlier steps.
    Tensor gh = tiled(bhh.raw(), B, G);
    product(h, wt_hh, 1.0, gh);
    for (std::size_t b = 0; b < B; ++b) {
      const double* ghb = gh.raw() + b * G;
      const double* gib = gi.raw() + (b * T + t) * G;
      double* hb = hv + b * H;
      const std::size_t at = (t * B + b) * H;
      double* o = out.data() + b * T * H + t * H;
      for (std::size_t j = 0; j < H; ++j) {
        const double r = sigmoid_of(gib[j] + ghb[j]);
        const double z = sigmoid_of(gib[H + j] + ghb[H + j]);
        const double n = tanh_of(ghb[2 * H + j] * r + gib[2 * H + j]);
        R[at + j] = r;
        Z[at + j] = z;
        N[at + j] = n;
        // Reads the old hb[j] before replacing it: z = 0.25, an old state of 0.8 and n = 0.4 give
        // 0.2 + 0.3 = 0.5.
        hb[j] = z * hb[j] + (1.0 - z) * n;
        o[j] = hb[j];
      }
    }
  }
  Tensor value = Tensor::from_vec_or_fault(std::move(out), {B, T * H});
  return Variable::from_op(
      std::move(value), {x, w_ih_, w_hh_, b_ih_, b_hh_},
      [R = std::move(R), Z = std::move(Z), N = std::move(N), hprev = std::move(hprev), xv = std::move(xv),
       bhh = std::move(bhh), whh = std::move(whh), wih = std::move(wih), H, B, T, I](const Tensor& g) {
        const std::size_t G = 3 * H;
        base::ensure(g.numel() == B * T * H, "valid");
        const double* gv = g.raw();
        // The candidate rows of w_hh, transposed: the hidden-side candidate term.
        const Tensor wt_n = transposed_rows(whh.raw(), 2 * H, H, H);
        const Tensor w_hh = as_matrix(whh.raw(), G, H);
        // Input-side and hidden-side gradients are kept apart because r scales just the hidden
        // part of the candidate; their r and z columns are equal.
        Tensor di_all = zeros(T * B, G), dh_all = zeros(T * B, G), hp = zeros(T * B, H);
        Tensor dgi = zeros(B, G), dgh = zeros(B, G), s = zeros(B, H), hstep = zeros(B, H);
        Buf carry(B * H, 0.0), cnext(B * H);
        base::CancelCounter cancel(kCancelStride);
        for (std::size_t t = T; t-- > 0;) {
          cancel.add(B * H * (H + 1));
          const std::size_t q0 = (T - 1 - t) * B;
          const double* hpt = hprev.data() + t * B * H;
          std::copy(hpt, hpt + B * H, hstep.raw_mut());
          std::copy(hpt, hpt + B * H, hp.raw_mut() + q0 * H);
          Tensor ghn = tiled(bhh.raw() + 2 * H, B, H);
          // Rebuilds b + W·h_{t-1} for the candidate, which the forward did not store. It is the
          // factor by which r acts on n.
          product(hstep, wt_n, 1.0, ghn);
          double* di = dgi.raw_mut();
          double* dhh = dgh.raw_mut();
          for (std::size_t b = 0; b < B; ++b) {
            const std::size_t at = (t * B + b) * H;
            for (std::size_t j = 0; j < H; ++j) {
              const double r = R[at + j], z = Z[at + j], n = N[at + j], p = hpt[b * H + j];
              const double d = gv[b * T * H + t * H + j] + carry[b * H + j];
              // Follows the chain back from d: n enters the state with weight 1 - z, z with p - n,
              // and r through n. With d = 1, n = 0.5, z = 0.5 and p = 0.3, dn is 0.75 * 0.5 =
              // 0.375 and dz is 0.5 * (-0.2 * 0.5) = -0.05.
              const double dn = (1.0 - n * n) * ((1.0 - z) * d);
              const double dr = (1.0 - r) * ((ghn.raw()[b * H + j] * dn) * r);
              const double dz = (1.0 - z) * (((p - n) * d) * z);
              di[b * G + j] = dr;
              di[b * G + H + j] = dz;
              di[b * G + 2 * H + j] = dn;
              dhh[b * G + j] = dr;
              dhh[b * G + H + j] = dz;
              dhh[b * G + 2 * H + j] = r * dn;
              cnext[b * H + j] = z * d + 0.0;  // the path through the update gate
            }
          }
          std::copy(di, di + B * G, di_all.raw_mut() + q0 * G);
          std::copy(dhh, dhh + B * G, dh_all.raw_mut() + q0 * G);
          product(dgh, w_hh, 0.0, s);
          const double* sv = s.raw();
          // h_{t-1} gets gradient through the three hidden products and directly through z * h.
          // carry is replaced here, after the loop above has used the values from step t + 1.
          for (std::size_t q = 0; q < B * H; ++q) carry[q] = sv[q] + cnext[q];
        }
        const Tensor xs = inputs_in_sweep_order(xv.raw(), B, T, I);
        Buf dwih = weight_grad(di_all, xs, G, I), dwhh = weight_grad(dh_all, hp, G, H);
        // The two biases need separate sums here, as the candidate columns of dh_all carry the
        // extra factor r.
        Buf dbih = bias_grad(di_all, T * B, G), dbhh = bias_grad(dh_all, T * B, G);
        Buf dx = input_grad(di_all, as_matrix(wih.raw(), G, I), B, T, I);
        return five(std::move(dx), std::move(dwih), std::move(dwhh), std::move(dbih), std::move(dbhh), B, T * I, G,
                    I, H);
      });
}

LSTM::LSTM(std::size_t input_size, std::size_t hidden_size, std::size_t seq_len, voveve_zida::random::Rng& rng)
    : Recurrent(4, input_size, hidden_size, seq_len, rng) {}

// The four blocks of H rows are, in order, the factor i on the candidate, the factor f on the old
// cell, the candidate itself (tanh) and the factor o on the output. The cell becomes candidate * i
// + f * c, and the state is tanh(c) * o.
Variable LSTM::forward(const Variable& x) const {
  const std::size_t B = check_input(x), T = seq_len_, I = input_size_, H = hidden_size_;
  const std::size_t G = 4 * H;
  // The second product covers the cells buffer, which has one block of B rows more than there are
  // steps.
  check_sizes({T, B, G}, {sizes::mul(T, B) + B, H});
  Tensor xv = x.data(), wih = w_ih_.data(), whh = w_hh_.data();
  const Tensor bih = b_ih_.data(), bhh = b_hh_.data();
  base::ensure(wih.numel() == G * I && whh.numel() == G * H && bih.numel() == G && bhh.numel() == G,
               "parameters keep their shapes");
  const Tensor wt_hh = transposed_rows(whh.raw(), 0, G, H);
  Tensor xp = zeros(B * T, G);
  project_inputs(xv.raw(), B * T, I, transposed_rows(wih.raw(), 0, G, I), xp);
  Buf bias(G);
  for (std::size_t r = 0; r < G; ++r) bias[r] = bih.raw()[r] + bhh.raw()[r];

  // tanh(c_t) of every step, kept with the states for the backward sweep.
  Buf gates = buffer::zeros(T * B * G), cells = buffer::zeros((T + 1) * B * H), tanh_c = buffer::zeros(T * B * H),
      out = buffer::zeros(B * T * H), c(B * H, 0.0);
  Tensor h = zeros(B, H), hs = zeros(B, G);
  base::CancelCounter cancel(kCancelStride);
  for (std::size_t t = 0; t < T; ++t) {
    cancel.add(B * H * (H + 1));
    product(h, wt_hh, 0.0, hs);
    double* hv = h.raw_mut();
    for (std::size_t b = 0; b < B; ++b) {
      double* hb = hv + b * H;
      double* cb = c.data() + b * H;
      const double* s = hs.raw() + b * G;
      const double* in = xp.raw() + (b * T + t) * G;
      double* z = gates.data() + (t * B + b) * G;
      // Fills the pre-activations of all four blocks first; the next loop then replaces them in
      // place, so gates ends up holding activated values.
      for (std::size_t r = 0; r < G; ++r) z[r] = bias[r] + (s[r] + in[r]);
      for (std::size_t j = 0; j < H; ++j) {
        z[j] = sigmoid_of(z[j]);
        z[H + j] = sigmoid_of(z[H + j]);
        z[2 * H + j] = tanh_of(z[2 * H + j]);
        z[3 * H + j] = sigmoid_of(z[3 * H + j]);
      }
      std::copy(cb, cb + H, cells.begin() + static_cast<std::ptrdiff_t>((t * B + b) * H));
      double* o = out.data() + b * T * H + t * H;
      double* tc = tanh_c.data() + (t * B + b) * H;
      for (std::size_t j = 0; j < H; ++j) {
        // The old cell is read on the right before it is overwritten: a candidate of 0.5, i = 0.8,
        // f = 0.5 and an old cell of 0.4 give 0.4 + 0.2 = 0.6.
        cb[j] = z[2 * H + j] * z[j] + z[H + j] * cb[j];
        tc[j] = tanh_of(cb[j]);
        hb[j] = tc[j] * z[3 * H + j];
        o[j] = hb[j];
      }
      // Block t + 1 receives the cell after step t, so the last step writes block T, while block t
      // stays the cell before step t that the backward reads.
      std::copy(cb, cb + H, cells.begin() + static_cast<std::ptrdiff_t>(((t + 1) * B + b) * H));
    }
  }
  // The hidden states h_t (the output) are the backward's h_{t-1}: the same
  // products of the same values, so they are kept rather than recomputed.
  Buf states = out;
  Tensor value = Tensor::from_vec_or_fault(std::move(out), {B, T * H});
  return Variable::from_op(
      std::move(value), {x, w_ih_, w_hh_, b_ih_, b_hh_},
      [gates = std::move(gates), cells = std::move(cells), tanh_c = std::move(tanh_c), states = std::move(states),
       xv = std::move(xv), wih = std::move(wih), whh = std::move(whh), B, T, I, G, H](const Tensor& g) {
        base::ensure(g.numel() == B * T * H, "valid");
        const double* gv = g.raw();
        const Tensor w_hh = as_matrix(whh.raw(), G, H);
        Tensor d = zeros(T * B, G), hp = zeros(T * B, H), dz = zeros(B, G), dh_next = zeros(B, H);
        Buf dc_next(B * H, 0.0);
        base::CancelCounter cancel(kCancelStride);
        for (std::size_t t = T; t-- > 0;) {
          cancel.add(B * H * (H + 1));
          const std::size_t q0 = (T - 1 - t) * B;
          double* dzv = dz.raw_mut();
          const double* dhn = dh_next.raw();
          for (std::size_t b = 0; b < B; ++b) {
            const double* z = gates.data() + (t * B + b) * G;
            const double* tc = tanh_c.data() + (t * B + b) * H;
            const double* cp = cells.data() + (t * B + b) * H;
            double* dd = dzv + b * G;
            for (std::size_t j = 0; j < H; ++j) {
              const double dh = gv[b * T * H + t * H + j] + dhn[b * H + j];
              const double i = z[j], f = z[H + j], gg = z[2 * H + j], o = z[3 * H + j];
              const double tau = tc[j];
              // The cell reaches the loss through this step's output and through the next cell;
              // dc_next holds the second part, already multiplied by the next step's f.
              const double dc = (1.0 - tau * tau) * (o * dh) + dc_next[b * H + j];
              // Each sigmoid gate gets its partner in the forward product times v * (1 - v), and
              // the tanh candidate gets 1 - gg * gg. For i = 0.5, gg = 0.4 and dc = 1 this is 0.5
              // * 0.2 = 0.1.
              dd[j] = (1.0 - i) * ((gg * dc) * i);
              dd[H + j] = (1.0 - f) * ((dc * cp[j]) * f);
              dd[2 * H + j] = (1.0 - gg * gg) * (i * dc);
              dd[3 * H + j] = (1.0 - o) * ((dh * tau) * o);
              // Written last, as dc above still needs the value from step t + 1 in this slot.
              dc_next[b * H + j] = f * dc;
            }
          }
          std::copy(dzv, dzv + B * G, d.raw_mut() + q0 * G);
          if (t > 0) {
            double* hv = hp.raw_mut() + q0 * H;
            for (std::size_t b = 0; b < B; ++b) {
              // states is grouped by sequence but hp by step, so the rows are copied one sequence
              // at a time; t = 0 leaves the zero initial state.
              const double* h = states.data() + b * T * H + (t - 1) * H;
              std::copy(h, h + H, hv + b * H);
            }
          }
          product(dz, w_hh, 0.0, dh_next);
        }
        const Tensor xs = inputs_in_sweep_order(xv.raw(), B, T, I);
        Buf dwih = weight_grad(d, xs, G, I), dwhh = weight_grad(d, hp, G, H);
        Buf dbih = bias_grad(d, T * B, G), dbhh = dbih;
        Buf dx = input_grad(d, as_matrix(wih.raw(), G, I), B, T, I);
        return five(std::move(dx), std::move(dwih), std::move(dwhh), std::move(dbih), std::move(dbhh), B, T * I, G,
                    I, H);
      });
}

}  // namespace ondrel_nn::layer::rnn
