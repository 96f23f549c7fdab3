#include "ondrel_nn/internal/attention_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "ondrel_nn/internal/sizes.hpp"
#include "voveve_zida/linalg/blas.hpp"

namespace ondrel_nn::attention_kernel {

using variable::Grads;
using variable::Tensor;

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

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

void transpose_square(const Tensor& a, std::size_t n, Tensor& out) {
  const double* src = a.raw();
  double* o = out.raw_mut();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) o[j * n + i] = src[i * n + j];
  }
}

// Scores scaled after their sums, then each row turned into weights.
void weights(Tensor& s, std::size_t n, double scale) {
  double* sv = s.raw_mut();
  for (std::size_t i = 0; i < n; ++i) {
    double* row = sv + i * n;
    for (std::size_t j = 0; j < n; ++j) row[j] = row[j] * scale;
    double m = kMinusInf;
    for (std::size_t j = 0; j < n; ++j) {
      if (m < row[j]) m = row[j];  // a NaN never replaces the maximum
    }
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      row[j] = std::exp(row[j] - m);
      sum = sum + row[j];
    }
    if (sum > 0.0) {
      for (std::size_t j = 0; j < n; ++j) row[j] = row[j] / sum;
    }
  }
}

// The per-head working buffers of one call, reused across heads.
struct Head {
  std::size_t T, hd;
  Tensor q, kt, v, s, o;
  Head(std::size_t t, std::size_t d)
      : T(t),
        hd(d),
        q(Tensor::zeros({t, d})),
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

// Whole score rows per head: two products and the row weights between them.
void forward_rows(const double* Q, const double* K, const double* V, const Dims& d, double scale, double* out) {
  const std::size_t T = d.seq_len, hd = d.head_dim, group = d.heads / d.kv_heads;
  const std::size_t qw = d.heads * hd, kw = d.kv_heads * hd;
  Head w(T, hd);
  for (std::size_t b = 0; b < d.batch; ++b) {
    const std::size_t row0 = b * T;
    for (std::size_t h = 0; h < d.heads; ++h) {
      const std::size_t g = h / group;
      if (h % group == 0) {  // a new key/value head: copied once for its group
        gather_transposed({K, kw, row0, g * hd}, T, hd, w.kt);
        gather({V, kw, row0, g * hd}, T, hd, w.v);
      }
      gather({Q, qw, row0, h * hd}, T, hd, w.q);
      product(w.q, w.kt, w.s);
      weights(w.s, T, scale);
      product(w.s, w.v, w.o);
      scatter(w.o, T, hd, out, qw, row0, h * hd);
    }
  }
}

// Key blocks folded into a running maximum, sum and accumulator per query
// row; the scores of one row against one block are all that is held.
void forward_blocks(const double* Q, const double* K, const double* V, const Dims& d, double scale, double* out) {
  const std::size_t T = d.seq_len, hd = d.head_dim, group = d.heads / d.kv_heads, bs = d.block_size;
  const std::size_t qw = d.heads * hd, kw = d.kv_heads * hd;
  Tensor wq = Tensor::zeros({T, hd}), wkt = Tensor::zeros({hd, T}), wv = Tensor::zeros({T, hd});
  std::vector<double> m(T), l(T), acc(T * hd), sc(std::min(bs, T));
  for (std::size_t b = 0; b < d.batch; ++b) {
    const std::size_t row0 = b * T;
    for (std::size_t h = 0; h < d.heads; ++h) {
      const std::size_t g = h / group;
      if (h % group == 0) {
        gather_transposed({K, kw, row0, g * hd}, T, hd, wkt);
        gather({V, kw, row0, g * hd}, T, hd, wv);
      }
      gather({Q, qw, row0, h * hd}, T, hd, wq);
      std::fill(m.begin(), m.end(), kMinusInf);
      std::fill(l.begin(), l.end(), 0.0);
      std::fill(acc.begin(), acc.end(), 0.0);
      const double* q = wq.raw();
      const double* kt = wkt.raw();
      const double* v = wv.raw();
      // Rows are independent: each visits the key blocks in ascending order.
      for (std::size_t j0 = 0; j0 < T; j0 += bs) {
        const std::size_t n = std::min(bs, T - j0);
        for (std::size_t i = 0; i < T; ++i) {
          const double* qi = q + i * hd;
          std::fill(sc.begin(), sc.begin() + n, 0.0);
          for (std::size_t e = 0; e < hd; ++e) {
            const double qe = qi[e];
            const double* ke = kt + e * T + j0;
            for (std::size_t jj = 0; jj < n; ++jj) sc[jj] = sc[jj] + qe * ke[jj];
          }
          double bm = kMinusInf;
          for (std::size_t jj = 0; jj < n; ++jj) {
            sc[jj] = sc[jj] * scale;
            if (bm < sc[jj]) bm = sc[jj];
          }
          const double m_new = m[i] < bm ? bm : m[i];
          const double c = std::exp(m[i] - m_new);
          double* ai = acc.data() + i * hd;
          l[i] = l[i] * c;
          for (std::size_t e = 0; e < hd; ++e) ai[e] = ai[e] * c;
          for (std::size_t jj = 0; jj < n; ++jj) {
            const double p = std::exp(sc[jj] - m_new);
            l[i] = l[i] + p;
            const double* vj = v + (j0 + jj) * hd;
            for (std::size_t e = 0; e < hd; ++e) ai[e] = ai[e] + p * vj[e];
          }
          m[i] = m_new;
        }
      }
      for (std::size_t i = 0; i < T; ++i) {
        if (!(l[i] > 0.0)) continue;  // the row stays zero
        double* o = out + (row0 + i) * qw + h * hd;
        const double* ai = acc.data() + i * hd;
        for (std::size_t e = 0; e < hd; ++e) o[e] = ai[e] / l[i];
      }
    }
  }
}

// The gradients of q, k and v for the incoming gradient g of the output.
Grads backward(const Tensor& qv, const Tensor& kv, const Tensor& vv, const Tensor& g, const Dims& d, double scale) {
  const std::size_t T = d.seq_len, hd = d.head_dim, group = d.heads / d.kv_heads;
  const std::size_t rows = d.batch * T, qw = d.heads * hd, kw = d.kv_heads * hd;
  if (g.numel() != rows * qw) base::fault("valid");
  sizes::check_fits(sizes::mul(T, T));
  std::vector<double> dq(rows * qw, 0.0), dk(rows * kw, 0.0), dv(rows * kw, 0.0);
  const double *Q = qv.raw(), *K = kv.raw(), *V = vv.raw(), *G = g.raw();
  Head w(T, hd);
  Tensor k = Tensor::zeros({T, hd}), vt = Tensor::zeros({hd, T}), go = Tensor::zeros({T, hd});
  Tensor pt = Tensor::zeros({T, T}), dp = Tensor::zeros({T, T}), dst = Tensor::zeros({T, T});
  Tensor part = Tensor::zeros({T, hd});
  for (std::size_t b = 0; b < d.batch; ++b) {
    const std::size_t row0 = b * T;
    for (std::size_t h = 0; h < d.heads; ++h) {
      const std::size_t g_head = h / group;
      const std::size_t kc = g_head * hd;
      if (h % group == 0) {
        gather_transposed({K, kw, row0, kc}, T, hd, w.kt);
        gather({K, kw, row0, kc}, T, hd, k);
        gather({V, kw, row0, kc}, T, hd, w.v);
        gather_transposed({V, kw, row0, kc}, T, hd, vt);
      }
      gather({Q, qw, row0, h * hd}, T, hd, w.q);
      gather({G, qw, row0, h * hd}, T, hd, go);
      product(w.q, w.kt, w.s);
      weights(w.s, T, scale);  // the forward's weights P
      // dV += P^T dO
      transpose_square(w.s, T, pt);
      product(pt, go, part);
      {
        const double* pv = part.raw();
        for (std::size_t i = 0; i < T; ++i) {
          double* o = dv.data() + (row0 + i) * kw + kc;
          for (std::size_t e = 0; e < hd; ++e) o[e] = o[e] + pv[i * hd + e];
        }
      }
      // dP = dO V^T; dS = P * (dP - rowsum(P * dP)) * scale
      product(go, vt, dp);
      {
        double* dpv = dp.raw_mut();
        const double* p = w.s.raw();
        for (std::size_t i = 0; i < T; ++i) {
          double dot = 0.0;
          for (std::size_t j = 0; j < T; ++j) dot = dot + p[i * T + j] * dpv[i * T + j];
          for (std::size_t j = 0; j < T; ++j) dpv[i * T + j] = p[i * T + j] * (dpv[i * T + j] - dot) * scale;
        }
      }
      // dQ = dS K
      product(dp, k, part);
      scatter(part, T, hd, dq.data(), qw, row0, h * hd);
      // dK += dS^T Q
      transpose_square(dp, T, dst);
      product(dst, w.q, part);
      {
        const double* pv = part.raw();
        for (std::size_t i = 0; i < T; ++i) {
          double* o = dk.data() + (row0 + i) * kw + kc;
          for (std::size_t e = 0; e < hd; ++e) o[e] = o[e] + pv[i * hd + e];
        }
      }
    }
  }
  Grads grads;
  grads.push_back(Tensor::from_vec_or_fault(std::move(dq), {rows, qw}));
  grads.push_back(Tensor::from_vec_or_fault(std::move(dk), {rows, kw}));
  grads.push_back(Tensor::from_vec_or_fault(std::move(dv), {rows, kw}));
  return grads;
}

}  // namespace

Variable attend(const Variable& q, const Variable& k, const Variable& v, const Dims& dims) {
  base::ensure(dims.kv_heads > 0 && dims.heads % dims.kv_heads == 0, "key/value heads divide the query heads");
  const std::size_t rows = dims.batch * dims.seq_len, qw = dims.heads * dims.head_dim;
  // Whole score rows need a [seq_len, seq_len] buffer per head; the blocks
  // only one row of a block.
  if (dims.block_size == 0) sizes::check_fits(sizes::mul(dims.seq_len, dims.seq_len));
  const double scale = 1.0 / std::sqrt(static_cast<double>(dims.head_dim));
  Tensor qv = q.data(), kv = k.data(), vv = v.data();
  base::ensure(qv.numel() == rows * qw && kv.numel() == rows * dims.kv_heads * dims.head_dim &&
                   vv.numel() == kv.numel(),
               "projection sizes match the attention's");
  std::vector<double> out(rows * qw, 0.0);
  if (dims.block_size == 0) {
    forward_rows(qv.raw(), kv.raw(), vv.raw(), dims, scale, out.data());
  } else {
    forward_blocks(qv.raw(), kv.raw(), vv.raw(), dims, scale, out.data());
  }
  Tensor value = Tensor::from_vec_or_fault(std::move(out), {rows, qw});
  return Variable::from_op(std::move(value), {q, k, v},
                           [qv = std::move(qv), kv = std::move(kv), vv = std::move(vv), dims, scale](
                               const Tensor& g) { return backward(qv, kv, vv, g, dims, scale); });
}

}  // namespace ondrel_nn::attention_kernel
