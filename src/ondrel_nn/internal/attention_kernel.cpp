#include "ondrel_nn/internal/attention_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/fault.hpp"
#include "ondrel_nn/internal/sizes.hpp"
#include "ondrel_nn/internal/transpose.hpp"
#include "voveve_zida/linalg/blas.hpp"
#include "voveve_zida/tensor/ops.hpp"

namespace ondrel_nn::attention_kernel {

using variable::Grads;
using variable::Tensor;

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
constexpr std::size_t kLanes = 8;

// c = a * b with every element its own sum over the shared index in ascending
// order (the core gemm with factor 1 and a discarded target).
void product(const Tensor& a, const Tensor& b, Tensor& c) {
  if (c.numel() == 0) return;
  if (a.shape()[1] == 0) {
    std::fill(c.raw_mut(), c.raw_mut() + c.numel(), 0.0);
    return;
  }
  voveve_zida::linalg::blas::gemm(1.0, a, b, 0.0, c);
}

// One head's slice of a flat [batch*seq_len, width] buffer, as rows
// [seq_len, head_dim] or transposed [head_dim, seq_len].
struct Slice {
  const double* base;
  std::size_t width;  // row length of the flat buffer
  std::size_t row0;   // first row of the sequence
  std::size_t col0;   // first column of the head
};

void gather(const Slice& s, std::size_t rows, std::size_t cols, Tensor& out) {
  double* o = out.raw_mut();
  for (std::size_t i = 0; i < rows; ++i) {
    const double* src = s.base + (s.row0 + i) * s.width + s.col0;
    std::copy(src, src + cols, o + i * cols);
  }
}

void gather_transposed(const Slice& s, std::size_t rows, std::size_t cols, Tensor& out) {
  double* o = out.raw_mut();
  for (std::size_t i = 0; i < rows; ++i) {
    const double* src = s.base + (s.row0 + i) * s.width + s.col0;
    for (std::size_t e = 0; e < cols; ++e) o[e * rows + i] = src[e];
  }
}

// Score rows scaled after their sums, less their row maximum. The maximum is
// kept in kLanes running maxima, then taken over the lanes: the value of one
// fold in j (a NaN never replaces a maximum; which zero sign survives changes
// no difference taken from it).
__attribute__((target_clones("avx512f", "avx2", "default"))) void shift_rows(double* __restrict sv,
                                                                            std::size_t rows, std::size_t n,
                                                                            double scale) {
  for (std::size_t i = 0; i < rows; ++i) {
    double* row = sv + i * n;
    for (std::size_t j = 0; j < n; ++j) row[j] = row[j] * scale;
    double lane[kLanes];
    for (double& v : lane) v = kMinusInf;
    std::size_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
      for (std::size_t k = 0; k < kLanes; ++k) lane[k] = lane[k] < row[j + k] ? row[j + k] : lane[k];
    }
    for (; j < n; ++j) lane[0] = lane[0] < row[j] ? row[j] : lane[0];
    double m = kMinusInf;
    for (double v : lane) m = m < v ? v : m;
    for (j = 0; j < n; ++j) row[j] = row[j] - m;
  }
}

// Rows of exponentials divided by their sum (added in ascending j) when it is
// > 0; otherwise the row keeps them.
__attribute__((target_clones("avx512f", "avx2", "default"))) void normalise_rows(double* __restrict ev,
                                                                                std::size_t rows, std::size_t n) {
  for (std::size_t i = 0; i < rows; ++i) {
    double* row = ev + i * n;
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) sum = sum + row[j];
    if (sum > 0.0) {
      for (std::size_t j = 0; j < n; ++j) row[j] = row[j] / sum;
    }
  }
}

// Score sums s [rows, n] into the weights, exp(score - m) over the row sum.
// The exponentials are the tensor core's, whose vector kernels give the same
// bits at every instruction-set width.
void weights(Tensor& s, std::size_t rows, std::size_t n, double scale) {
  shift_rows(s.raw_mut(), rows, n, scale);
  s = voveve_zida::tensor::ops::exp(s);
  normalise_rows(s.raw_mut(), rows, n);
}

// The per-head working buffers of the backward, reused across heads.
struct Head {
  Tensor q, kt, v, s, o;
  Head(std::size_t t, std::size_t d)
      : q(Tensor::zeros({t, d})),
        kt(Tensor::zeros({d, t})),
        v(Tensor::zeros({t, d})),
        s(Tensor::zeros({t, t})),
        o(Tensor::zeros({t, d})) {}
};

void scatter(const Tensor& src, std::size_t T, std::size_t hd, double* out, std::size_t width, std::size_t row0,
             std::size_t col0) {
  const double* s = src.raw();
  for (std::size_t i = 0; i < T; ++i) std::copy(s + i * hd, s + (i + 1) * hd, out + (row0 + i) * width + col0);
}

// The kernels work on tiles of this many query rows, so that the scores in
// hand stay in the first-level cache.
constexpr std::size_t kTileRows = 16;

// Whole score rows per head, a tile of query rows at a time: scores [r,
// seq_len], the row weights, then weights times values. Each row is its own
// computation, so tiling changes no bit.
void forward_rows(const double* QKV, const Dims& d, double scale, double* out) {
  const std::size_t T = d.seq_len, hd = d.head_dim, group = d.heads / d.kv_heads;
  const std::size_t qw = d.heads * hd, kw = d.kv_heads * hd, width = qw + 2 * kw;
  const double *Q = QKV, *K = QKV + qw, *V = QKV + qw + kw;
  Tensor kt = Tensor::zeros({hd, T}), v = Tensor::zeros({T, hd});
  for (std::size_t b = 0; b < d.batch; ++b) {
    const std::size_t row0 = b * T;
    for (std::size_t h = 0; h < d.heads; ++h) {
      const std::size_t g = h / group;
      if (h % group == 0) {  // a new key/value head: copied once for its group
        gather_transposed({K, width, row0, g * hd}, T, hd, kt);
        gather({V, width, row0, g * hd}, T, hd, v);
      }
      for (std::size_t i0 = 0; i0 < T; i0 += kTileRows) {
        const std::size_t r = std::min(kTileRows, T - i0);
        Tensor q = Tensor::zeros({r, hd}), s = Tensor::zeros({r, T}), o = Tensor::zeros({r, hd});
        gather({Q, width, row0 + i0, h * hd}, r, hd, q);
        product(q, kt, s);
        weights(s, r, T, scale);
        product(s, v, o);
        scatter(o, r, hd, out, qw, row0 + i0, h * hd);
      }
    }
  }
}

// One tile's update from one key block, first half: s [r, n] holds the
// tile's score sums. Scores are scaled, each row's block maximum folded (a
// NaN never replaces it) into the running maximum m, and the scores less the
// new maximum left in s; d gets each row's old maximum less the new one.
__attribute__((target_clones("avx512f", "avx2", "default"))) void shift_block(double* __restrict s, std::size_t r,
                                                                             std::size_t n, double scale,
                                                                             double* __restrict m,
                                                                             double* __restrict d) {
  for (std::size_t i = 0; i < r; ++i) {
    double* row = s + i * n;
    for (std::size_t j = 0; j < n; ++j) row[j] = row[j] * scale;
    double bm = kMinusInf;
    for (std::size_t j = 0; j < n; ++j) {
      if (bm < row[j]) bm = row[j];
    }
    const double m_new = m[i] < bm ? bm : m[i];
    d[i] = m[i] - m_new;
    for (std::size_t j = 0; j < n; ++j) row[j] = row[j] - m_new;
    m[i] = m_new;
  }
}

// Second half, with c = exp(d) and p = exp(s): each row's running sum l and
// accumulator (r rows of hd) rescaled by c, then l adds the row's p in
// ascending j; the caller adds p times the block's values into acc.
__attribute__((target_clones("avx512f", "avx2", "default"))) void rescale_block(
    const double* __restrict p, std::size_t r, std::size_t n, const double* __restrict c, double* __restrict l,
    double* __restrict acc, std::size_t hd) {
  for (std::size_t i = 0; i < r; ++i) {
    double li = l[i] * c[i];
    double* ai = acc + i * hd;
    for (std::size_t e = 0; e < hd; ++e) ai[e] = ai[e] * c[i];
    const double* row = p + i * n;
    for (std::size_t j = 0; j < n; ++j) li = li + row[j];
    l[i] = li;
  }
}

// c += a * b, each element adding its products in ascending shared index
// after its own start value (the core gemm with factors 1 and 1).
void accumulate(const Tensor& a, const Tensor& b, Tensor& c) {
  if (c.numel() == 0 || a.shape()[1] == 0) return;
  voveve_zida::linalg::blas::gemm(1.0, a, b, 1.0, c);
}

// Key blocks folded into running maxima, sums and accumulators per query
// row, tile by tile; no [seq_len, seq_len] buffer. Rows are independent and
// each visits the key blocks in ascending order, so the bits are those of
// one row at a time: each score is its ascending sum times the scale, and
// each accumulator element adds p * v[j] in ascending j after its rescaling.
void forward_blocks(const double* QKV, const Dims& d, double scale, double* out) {
  const std::size_t T = d.seq_len, hd = d.head_dim, group = d.heads / d.kv_heads, bs = d.block_size;
  const std::size_t qw = d.heads * hd, kw = d.kv_heads * hd, width = qw + 2 * kw;
  const double *Q = QKV, *K = QKV + qw, *V = QKV + qw + kw;
  const std::size_t blocks = T == 0 ? 0 : (T - 1) / bs + 1;
  std::vector<Tensor> kt, vb;  // per key block: keys [hd, n], values [n, hd]
  for (std::size_t t = 0; t < blocks; ++t) {
    const std::size_t n = std::min(bs, T - t * bs);
    kt.push_back(Tensor::zeros({hd, n}));
    vb.push_back(Tensor::zeros({n, hd}));
  }
  std::vector<double> m(kTileRows), l(kTileRows);
  Tensor drop = Tensor::zeros({kTileRows});  // old maxima less new ones
  for (std::size_t b = 0; b < d.batch; ++b) {
    const std::size_t row0 = b * T;
    for (std::size_t h = 0; h < d.heads; ++h) {
      const std::size_t g = h / group;
      if (h % group == 0) {
        for (std::size_t t = 0; t < blocks; ++t) {
          const std::size_t j0 = t * bs, n = vb[t].shape()[0];
          gather_transposed({K, width, row0 + j0, g * hd}, n, hd, kt[t]);
          gather({V, width, row0 + j0, g * hd}, n, hd, vb[t]);
        }
      }
      for (std::size_t i0 = 0; i0 < T; i0 += kTileRows) {
        const std::size_t r = std::min(kTileRows, T - i0);
        Tensor q = Tensor::zeros({r, hd}), acc = Tensor::zeros({r, hd});
        gather({Q, width, row0 + i0, h * hd}, r, hd, q);
        std::fill(m.begin(), m.end(), kMinusInf);
        std::fill(l.begin(), l.end(), 0.0);
        for (std::size_t t = 0; t < blocks; ++t) {
          const std::size_t n = vb[t].shape()[0];
          Tensor s = Tensor::zeros({r, n});
          product(q, kt[t], s);
          shift_block(s.raw_mut(), r, n, scale, m.data(), drop.raw_mut());
          const Tensor c = voveve_zida::tensor::ops::exp(drop);
          s = voveve_zida::tensor::ops::exp(s);
          rescale_block(s.raw(), r, n, c.raw(), l.data(), acc.raw_mut(), hd);
          accumulate(s, vb[t], acc);
        }
        const double* a = acc.raw();
        for (std::size_t i = 0; i < r; ++i) {
          if (!(l[i] > 0.0)) continue;  // the row stays zero
          double* o = out + (row0 + i0 + i) * qw + h * hd;
          for (std::size_t e = 0; e < hd; ++e) o[e] = a[i * hd + e] / l[i];
        }
      }
    }
  }
}

// dS = P * (dP - rowsum(P * dP)) * scale in place of dP, row by row; the row
// sums run in kLanes partial sums (a gradient's rounding is not fixed).
__attribute__((target_clones("avx512f", "avx2", "default"))) void softmax_backward_rows(
    const double* __restrict p, double* __restrict dp, std::size_t n, double scale) {
  for (std::size_t i = 0; i < n; ++i) {
    const double* pr = p + i * n;
    double* dr = dp + i * n;
    double lane[kLanes] = {};
    std::size_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
      for (std::size_t k = 0; k < kLanes; ++k) lane[k] += pr[j + k] * dr[j + k];
    }
    double dot = 0.0;
    for (; j < n; ++j) dot += pr[j] * dr[j];
    for (double v : lane) dot += v;
    for (j = 0; j < n; ++j) dr[j] = pr[j] * (dr[j] - dot) * scale;
  }
}

// rows [T, width] at col += t^T for t [hd, T]: a head's share of a gradient
// formed transposed.
void add_transposed(const Tensor& t, std::size_t T, std::size_t hd, double* rows, std::size_t width) {
  const double* tv = t.raw();
  for (std::size_t e = 0; e < hd; ++e) {
    for (std::size_t i = 0; i < T; ++i) rows[i * width + e] += tv[e * T + i];
  }
}

// The gradient of [q | k | v] for the incoming gradient g of the output. Per
// head: the weights P again, dV = P^T dO, dP = dO V^T, dS as above, dQ = dS K,
// dK = dS^T Q; the transposed products are formed as (dO^T P)^T and
// (Q^T dS)^T so that only [head_dim, seq_len] slices are transposed.
Grads backward(const Tensor& qkv, const Tensor& g, const Dims& d, double scale) {
  const std::size_t T = d.seq_len, hd = d.head_dim, group = d.heads / d.kv_heads;
  const std::size_t rows = d.batch * T, qw = d.heads * hd, kw = d.kv_heads * hd, width = qw + 2 * kw;
  if (g.numel() != rows * qw) base::fault("valid");
  sizes::check_fits(sizes::mul(T, T));
  std::vector<double> dqkv(rows * width, 0.0);
  const double *Q = qkv.raw(), *K = Q + qw, *V = Q + qw + kw, *G = g.raw();
  double *dq = dqkv.data(), *dk = dq + qw, *dv = dq + qw + kw;
  Head w(T, hd);
  Tensor k = Tensor::zeros({T, hd}), vt = Tensor::zeros({hd, T}), go = Tensor::zeros({T, hd});
  Tensor got = Tensor::zeros({hd, T}), qt = Tensor::zeros({hd, T}), dp = Tensor::zeros({T, T});
  Tensor part = Tensor::zeros({T, hd}), part_t = Tensor::zeros({hd, T});
  for (std::size_t b = 0; b < d.batch; ++b) {
    const std::size_t row0 = b * T;
    for (std::size_t h = 0; h < d.heads; ++h) {
      const std::size_t kc = (h / group) * hd;
      if (h % group == 0) {
        gather_transposed({K, width, row0, kc}, T, hd, w.kt);
        gather({K, width, row0, kc}, T, hd, k);
        gather({V, width, row0, kc}, T, hd, w.v);
        gather_transposed({V, width, row0, kc}, T, hd, vt);
      }
      gather({Q, width, row0, h * hd}, T, hd, w.q);
      gather_transposed({Q, width, row0, h * hd}, T, hd, qt);
      gather({G, qw, row0, h * hd}, T, hd, go);
      gather_transposed({G, qw, row0, h * hd}, T, hd, got);
      product(w.q, w.kt, w.s);
      weights(w.s, T, T, scale);  // the forward's weights P
      product(got, w.s, part_t);
      add_transposed(part_t, T, hd, dv + row0 * width + kc, width);
      product(go, vt, dp);
      softmax_backward_rows(w.s.raw(), dp.raw_mut(), T, scale);
      product(dp, k, part);
      scatter(part, T, hd, dq, width, row0, h * hd);
      product(qt, dp, part_t);
      add_transposed(part_t, T, hd, dk + row0 * width + kc, width);
    }
  }
  Grads grads;
  grads.push_back(Tensor::from_vec_or_fault(std::move(dqkv), {rows, width}));
  return grads;
}

}  // namespace

Variable attend(const Variable& qkv, const Dims& dims) {
  base::ensure(dims.kv_heads > 0 && dims.heads % dims.kv_heads == 0, "key/value heads divide the query heads");
  const std::size_t rows = dims.batch * dims.seq_len, qw = dims.heads * dims.head_dim;
  const std::size_t width = qw + 2 * dims.kv_heads * dims.head_dim;
  // Score tiles of kTileRows x seq_len (x block_size for the blocked kernel).
  if (dims.block_size == 0) sizes::check_fits(sizes::mul(kTileRows, dims.seq_len));
  const double scale = 1.0 / std::sqrt(static_cast<double>(dims.head_dim));
  Tensor value = qkv.data();
  base::ensure(value.numel() == rows * width, "projection sizes match the attention's");
  std::vector<double> out(rows * qw, 0.0);
  if (dims.block_size == 0) {
    forward_rows(value.raw(), dims, scale, out.data());
  } else {
    forward_blocks(value.raw(), dims, scale, out.data());
  }
  return Variable::from_op(Tensor::from_vec_or_fault(std::move(out), {rows, qw}), {qkv},
                           [value = std::move(value), dims, scale](const Tensor& g) {
                             return backward(value, g, dims, scale);
                           });
}

namespace {

Tensor transposed(const Tensor& t, std::size_t rows, std::size_t cols) {
  Tensor out = Tensor::zeros({cols, rows});
  transpose::into(t.raw(), rows, cols, out.raw_mut(), rows);
  return out;
}

}  // namespace

Variable stacked_projection(const Variable& x, const std::vector<Variable>& params, variable::Shape shape) {
  base::ensure(params.size() % 2 == 0, "weights with their biases");
  const std::size_t parts = params.size() / 2;
  Tensor xv = x.data();
  base::ensure(xv.ndim() == 2, "2-D input");
  const std::size_t rows = xv.shape()[0], in = xv.shape()[1];
  // The weights stacked [n, in] (kept for the input's gradient) and their
  // transpose [in, n] (the product's right factor), the biases [n].
  std::vector<std::size_t> widths(parts);
  std::size_t n = 0;
  for (std::size_t p = 0; p < parts; ++p) {
    widths[p] = params[2 * p].shape()[0];
    n += widths[p];
  }
  sizes::check_fits(sizes::mul(rows, n));
  Tensor w = Tensor::zeros({n, in}), wt = Tensor::zeros({in, n});
  std::vector<double> bias(n);
  for (std::size_t p = 0, at = 0; p < parts; at += widths[p], ++p) {
    auto wr = params[2 * p].read();
    auto br = params[2 * p + 1].read();
    base::ensure(wr.data().numel() == widths[p] * in && br.data().numel() == widths[p], "projection shapes");
    const double* src = wr.data().raw();
    std::copy(src, src + widths[p] * in, w.raw_mut() + at * in);
    transpose::into(src, widths[p], in, wt.raw_mut() + at, n);
    std::copy(br.data().raw(), br.data().raw() + widths[p], bias.data() + at);
  }
  // Copying and transposing a large weight takes a good part of a second
  // before the product asks for the first time.
  base::check_cancel();
  Tensor out = Tensor::zeros({rows, n});
  product(xv, wt, out);
  double* ov = out.raw_mut();
  for (std::size_t r = 0; r < rows; ++r) {
    double* row = ov + r * n;
    for (std::size_t c = 0; c < n; ++c) row[c] = row[c] + bias[c];
  }
  if (!shape.empty()) {
    out = [&] {
      try {
        return std::move(out).reshape(std::move(shape));
      } catch (const voveve_zida::error::CoreError&) {
        base::fault("valid shape");
      }
    }();
  }
  std::vector<Variable> inputs{x};
  inputs.insert(inputs.end(), params.begin(), params.end());
  const bool input_grad = x.requires_grad();
  return Variable::from_op(
      std::move(out), std::move(inputs),
      [xv = std::move(xv), w = std::move(w), widths = std::move(widths), rows, in, n, input_grad](const Tensor& g) {
        if (g.numel() != rows * n) base::fault("valid");
        // The products read g as [rows, n] whatever shape the result took.
        Tensor g_rows;
        const Tensor& gm = g.ndim() == 2 && g.shape()[0] == rows ? g : (g_rows = g.reshaped({rows, n}));
        Grads grads;
        if (input_grad) {  // g W
          Tensor dx = Tensor::zeros({rows, in});
          product(gm, w, dx);
          grads.push_back(std::move(dx));
        } else {
          grads.emplace_back();
        }
        Tensor dw = Tensor::zeros({n, in});  // g^T x
        product(transposed(gm, rows, n), xv, dw);
        std::vector<double> db(n, 0.0);
        const double* gv = g.raw();
        for (std::size_t r = 0; r < rows; ++r) {
          for (std::size_t c = 0; c < n; ++c) db[c] = db[c] + gv[r * n + c];
        }
        for (std::size_t p = 0, at = 0; p < widths.size(); at += widths[p], ++p) {
          const double* dwv = dw.raw() + at * in;
          grads.push_back(Tensor::from_vec_or_fault(std::vector<double>(dwv, dwv + widths[p] * in), {widths[p], in}));
          grads.push_back(Tensor::from_vec_or_fault(
              std::vector<double>(db.begin() + static_cast<std::ptrdiff_t>(at),
                                  db.begin() + static_cast<std::ptrdiff_t>(at + widths[p])),
              {widths[p]}));
        }
        return grads;
      });
}

}  // namespace ondrel_nn::attention_kernel
