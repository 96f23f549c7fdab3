#include "ondrel_nn/layer/rnn.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "base/fault.hpp"
#include "ondrel_nn/init.hpp"
#include "ondrel_nn/internal/sizes.hpp"
#include "ondrel_nn/internal/squash.hpp"

namespace ondrel_nn::layer::rnn {

using squash::sigmoid_of;
using squash::tanh_of;
using variable::Grads;
using variable::Shape;
using variable::Tensor;
using Buf = std::vector<double>;

namespace {

Variable weight(std::size_t rows, std::size_t cols, voveve_zida::random::Rng& rng) {
  sizes::check_fits(sizes::mul(rows, cols));
  return Variable(init::xavier_uniform({rows, cols}, rng), true);
}

// s[j] = s[j] + a[q] * m[q*n + j] for q ascending: every s[j] is its own sum in
// ascending q, while the inner loop runs contiguously over j.
inline void add_row_product(double* s, const double* a, const double* m, std::size_t k, std::size_t n) {
  for (std::size_t q = 0; q < k; ++q) {
    const double aq = a[q];
    const double* mq = m + q * n;
    for (std::size_t j = 0; j < n; ++j) s[j] = s[j] + aq * mq[j];
  }
}

// [rows, cols] -> [cols, rows].
Buf transposed(const double* w, std::size_t rows, std::size_t cols) {
  Buf t(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) t[c * rows + r] = w[r * cols + c];
  }
  return t;
}

// Every row (b, t) of x [B*T, I] times w^T, each row's sums starting from
// `init` (zeros, or a bias): [B*T, n] in sample-major row order.
Buf project_inputs(const double* x, std::size_t rows, std::size_t in, const Buf& wt, std::size_t n,
                   const double* init) {
  Buf out(rows * n, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    double* s = out.data() + r * n;
    if (init) {
      for (std::size_t j = 0; j < n; ++j) s[j] = init[j];
    }
    add_row_product(s, x + r * in, wt.data(), in, n);
  }
  return out;
}

// dst[b] += (row b of d, width n) times w [n, width] with each sum from 0.0 in
// ascending l, added as s + dst.
void add_back_product(double* dst, std::size_t dst_stride, const double* d, std::size_t rows, std::size_t n,
                      const double* w, std::size_t width, Buf& s) {
  for (std::size_t b = 0; b < rows; ++b) {
    std::fill(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(width), 0.0);
    add_row_product(s.data(), d + b * n, w, n, width);
    double* o = dst + b * dst_stride;
    for (std::size_t k = 0; k < width; ++k) o[k] = s[k] + o[k];
  }
}

// grad[l][k] = d[l] * v[k] + grad[l][k] for every l, k.
inline void add_outer(double* grad, const double* d, std::size_t n, const double* v, std::size_t width) {
  for (std::size_t l = 0; l < n; ++l) {
    const double dl = d[l];
    double* row = grad + l * width;
    for (std::size_t k = 0; k < width; ++k) row[k] = dl * v[k] + row[k];
  }
}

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

// Buffers of count doubles each, refused as std::bad_alloc before anything is
// allocated when a product overflows or exceeds the memory.
void check_sizes(std::initializer_list<std::size_t> a, std::initializer_list<std::size_t> b) {
  sizes::check_fits(sizes::product(a));
  sizes::check_fits(sizes::product(b));
}

}  // namespace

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

Variable SimpleRNN::forward(const Variable& x) const {
  const std::size_t B = check_input(x), T = seq_len_, I = input_size_, H = hidden_size_;
  check_sizes({T, B, H}, {B, T, H});
  Tensor xv = x.data(), wih = w_ih_.data(), whh = w_hh_.data();
  const Tensor bih = b_ih_.data(), bhh = b_hh_.data();
  base::ensure(wih.numel() == H * I && whh.numel() == H * H && bih.numel() == H && bhh.numel() == H,
               "parameters keep their shapes");
  const double* X = xv.raw();
  const Buf wt_hh = transposed(whh.raw(), H, H);
  const Buf xp = project_inputs(X, B * T, I, transposed(wih.raw(), H, I), H, nullptr);
  Buf bias(H);
  for (std::size_t j = 0; j < H; ++j) bias[j] = bih.raw()[j] + bhh.raw()[j];

  Buf pre(T * B * H), out(B * T * H), h(B * H, 0.0), s(H);
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t b = 0; b < B; ++b) {
      std::fill(s.begin(), s.end(), 0.0);
      add_row_product(s.data(), h.data() + b * H, wt_hh.data(), H, H);
      const double* in = xp.data() + (b * T + t) * H;
      double* p = pre.data() + (t * B + b) * H;
      double* hb = h.data() + b * H;
      double* o = out.data() + b * T * H + t * H;
      for (std::size_t j = 0; j < H; ++j) {
        p[j] = bias[j] + (s[j] + in[j]);
        hb[j] = tanh_of(p[j]);
        o[j] = hb[j];
      }
    }
  }
  Tensor value = Tensor::from_vec_or_fault(std::move(out), {B, T * H});
  return Variable::from_op(
      std::move(value), {x, w_ih_, w_hh_, b_ih_, b_hh_},
      [pre = std::move(pre), xv = std::move(xv), wih = std::move(wih), whh = std::move(whh), B, T, I,
       H](const Tensor& g) {
        base::ensure(g.numel() == B * T * H, "valid");
        const double* gv = g.raw();
        const double* X = xv.raw();
        Buf dx(B * T * I, 0.0), dwih(H * I, 0.0), dwhh(H * H, 0.0), dbih(H, 0.0), dbhh(H, 0.0);
        Buf carry(B * H, 0.0), da(B * H), hprev(B * H, 0.0), s(std::max(I, H));
        for (std::size_t t = T; t-- > 0;) {
          const double* p = pre.data() + t * B * H;
          for (std::size_t b = 0; b < B; ++b) {
            for (std::size_t j = 0; j < H; ++j) {
              const double dh = gv[b * T * H + t * H + j] + carry[b * H + j];
              const double tau = tanh_of(p[b * H + j]);
              da[b * H + j] = (1.0 - tau * tau) * dh;
            }
          }
          if (t > 0) {
            const double* pp = pre.data() + (t - 1) * B * H;
            for (std::size_t q = 0; q < B * H; ++q) hprev[q] = tanh_of(pp[q]);
          } else {
            std::fill(hprev.begin(), hprev.end(), 0.0);
          }
          for (std::size_t b = 0; b < B; ++b) add_outer(dwih.data(), da.data() + b * H, H, X + b * T * I + t * I, I);
          for (std::size_t b = 0; b < B; ++b) add_outer(dwhh.data(), da.data() + b * H, H, hprev.data() + b * H, H);
          for (std::size_t b = 0; b < B; ++b) {
            for (std::size_t j = 0; j < H; ++j) {
              dbih[j] += da[b * H + j];
              dbhh[j] += da[b * H + j];
            }
          }
          add_back_product(dx.data() + t * I, T * I, da.data(), B, H, wih.raw(), I, s);
          std::fill(carry.begin(), carry.end(), 0.0);
          add_back_product(carry.data(), H, da.data(), B, H, whh.raw(), H, s);
        }
        return five(std::move(dx), std::move(dwih), std::move(dwhh), std::move(dbih), std::move(dbhh), B, T * I, H,
                    I, H);
      });
}


GRU::GRU(std::size_t input_size, std::size_t hidden_size, std::size_t seq_len, voveve_zida::random::Rng& rng)
    : Recurrent(3, input_size, hidden_size, seq_len, rng) {}

Variable GRU::forward(const Variable& x) const {
  const std::size_t B = check_input(x), T = seq_len_, I = input_size_, H = hidden_size_;
  const std::size_t G = 3 * H;
  check_sizes({T, B, H}, {B, T, G});
  Tensor xv = x.data(), wih = w_ih_.data(), whh = w_hh_.data(), bhh = b_hh_.data();
  const Tensor bih = b_ih_.data();
  base::ensure(wih.numel() == G * I && whh.numel() == G * H && bih.numel() == G && bhh.numel() == G,
               "parameters keep their shapes");
  Buf wt_hh = transposed(whh.raw(), G, H);
  // The sums of both projections start from their bias.
  const Buf gi = project_inputs(xv.raw(), B * T, I, transposed(wih.raw(), G, I), G, bih.raw());
  const double* bh = bhh.raw();

  Buf R(T * B * H), Z(T * B * H), N(T * B * H), hprev(T * B * H), out(B * T * H), h(B * H, 0.0), gh(G);
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t b = 0; b < B; ++b) {
      double* hb = h.data() + b * H;
      const std::size_t at = (t * B + b) * H;
      std::copy(hb, hb + H, hprev.begin() + static_cast<std::ptrdiff_t>(at));
      std::copy(bh, bh + G, gh.begin());
      add_row_product(gh.data(), hb, wt_hh.data(), H, G);
      const double* gib = gi.data() + (b * T + t) * G;
      double* o = out.data() + b * T * H + t * H;
      for (std::size_t j = 0; j < H; ++j) {
        const double r = sigmoid_of(gib[j] + gh[j]);
        const double z = sigmoid_of(gib[H + j] + gh[H + j]);
        const double n = tanh_of(gh[2 * H + j] * r + gib[2 * H + j]);
        R[at + j] = r;
        Z[at + j] = z;
        N[at + j] = n;
        hb[j] = z * hb[j] + (1.0 - z) * n;
        o[j] = hb[j];
      }
    }
  }
  Tensor value = Tensor::from_vec_or_fault(std::move(out), {B, T * H});
  return Variable::from_op(
      std::move(value), {x, w_ih_, w_hh_, b_ih_, b_hh_},
      [R = std::move(R), Z = std::move(Z), N = std::move(N), hprev = std::move(hprev), xv = std::move(xv),
       bhh = std::move(bhh), whh = std::move(whh), wt_hh = std::move(wt_hh), wih = std::move(wih), H, B, T,
       I](const Tensor& g) {
        const std::size_t G = 3 * H;
        base::ensure(g.numel() == B * T * H, "valid");
        const double* gv = g.raw();
        const double* X = xv.raw();
        const double* bh = bhh.raw();
        Buf dx(B * T * I, 0.0), dwih(G * I, 0.0), dwhh(G * H, 0.0), dbih(G, 0.0), dbhh(G, 0.0);
        Buf carry(B * H, 0.0), dh(B * H), ghn(H), dgi(B * G), dgh(B * G), cnext(B * H), s(std::max(I, H));
        for (std::size_t t = T; t-- > 0;) {
          for (std::size_t b = 0; b < B; ++b) {
            for (std::size_t j = 0; j < H; ++j) dh[b * H + j] = gv[b * T * H + t * H + j] + carry[b * H + j];
          }
          for (std::size_t b = 0; b < B; ++b) {
            const std::size_t at = (t * B + b) * H;
            const double* p = hprev.data() + at;
            // The hidden-side candidate term the forward pass scaled by r.
            std::copy(bh + 2 * H, bh + G, ghn.begin());
            for (std::size_t m = 0; m < H; ++m) {
              const double pm = p[m];
              const double* w = wt_hh.data() + m * G + 2 * H;
              for (std::size_t j = 0; j < H; ++j) ghn[j] = ghn[j] + pm * w[j];
            }
            double* di = dgi.data() + b * G;
            double* dhh = dgh.data() + b * G;
            for (std::size_t j = 0; j < H; ++j) {
              const double r = R[at + j], z = Z[at + j], n = N[at + j], d = dh[b * H + j];
              const double dn = (1.0 - n * n) * ((1.0 - z) * d);
              const double dr = (1.0 - r) * ((ghn[j] * dn) * r);
              const double dz = (1.0 - z) * (((p[j] - n) * d) * z);
              di[j] = dr;
              di[H + j] = dz;
              di[2 * H + j] = dn;
              dhh[j] = dr;
              dhh[H + j] = dz;
              dhh[2 * H + j] = r * dn;
              cnext[b * H + j] = z * d + 0.0;
            }
          }
          for (std::size_t b = 0; b < B; ++b) {
            const double* di = dgi.data() + b * G;
            const double* dhh = dgh.data() + b * G;
            add_outer(dwih.data(), di, G, X + b * T * I + t * I, I);
            for (std::size_t l = 0; l < G; ++l) dbih[l] = di[l] + dbih[l];
            add_outer(dwhh.data(), dhh, G, hprev.data() + (t * B + b) * H, H);
            for (std::size_t l = 0; l < G; ++l) dbhh[l] = dhh[l] + dbhh[l];
          }
          add_back_product(dx.data() + t * I, T * I, dgi.data(), B, G, wih.raw(), I, s);
          add_back_product(cnext.data(), H, dgh.data(), B, G, whh.raw(), H, s);
          std::swap(carry, cnext);
        }
        return five(std::move(dx), std::move(dwih), std::move(dwhh), std::move(dbih), std::move(dbhh), B, T * I, G,
                    I, H);
      });
}

LSTM::LSTM(std::size_t input_size, std::size_t hidden_size, std::size_t seq_len, voveve_zida::random::Rng& rng)
    : Recurrent(4, input_size, hidden_size, seq_len, rng) {}

Variable LSTM::forward(const Variable& x) const {
  const std::size_t B = check_input(x), T = seq_len_, I = input_size_, H = hidden_size_;
  const std::size_t G = 4 * H;
  check_sizes({T, B, G}, {sizes::mul(T, B) + B, H});
  Tensor xv = x.data(), wih = w_ih_.data(), whh = w_hh_.data();
  const Tensor bih = b_ih_.data(), bhh = b_hh_.data();
  base::ensure(wih.numel() == G * I && whh.numel() == G * H && bih.numel() == G && bhh.numel() == G,
               "parameters keep their shapes");
  const Buf wt_hh = transposed(whh.raw(), G, H);
  const Buf xp = project_inputs(xv.raw(), B * T, I, transposed(wih.raw(), G, I), G, nullptr);
  Buf bias(G);
  for (std::size_t r = 0; r < G; ++r) bias[r] = bih.raw()[r] + bhh.raw()[r];

  Buf gates(T * B * G), cells((T + 1) * B * H, 0.0), out(B * T * H), h(B * H, 0.0), c(B * H, 0.0), s(G);
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t b = 0; b < B; ++b) {
      std::fill(s.begin(), s.end(), 0.0);
      double* hb = h.data() + b * H;
      double* cb = c.data() + b * H;
      add_row_product(s.data(), hb, wt_hh.data(), H, G);
      const double* in = xp.data() + (b * T + t) * G;
      double* z = gates.data() + (t * B + b) * G;
      for (std::size_t r = 0; r < G; ++r) z[r] = bias[r] + (s[r] + in[r]);
      for (std::size_t j = 0; j < H; ++j) {
        z[j] = sigmoid_of(z[j]);
        z[H + j] = sigmoid_of(z[H + j]);
        z[2 * H + j] = tanh_of(z[2 * H + j]);
        z[3 * H + j] = sigmoid_of(z[3 * H + j]);
      }
      std::copy(cb, cb + H, cells.begin() + static_cast<std::ptrdiff_t>((t * B + b) * H));
      double* o = out.data() + b * T * H + t * H;
      for (std::size_t j = 0; j < H; ++j) {
        cb[j] = z[2 * H + j] * z[j] + z[H + j] * cb[j];
        hb[j] = tanh_of(cb[j]) * z[3 * H + j];
        o[j] = hb[j];
      }
      std::copy(cb, cb + H, cells.begin() + static_cast<std::ptrdiff_t>(((t + 1) * B + b) * H));
    }
  }
  Tensor value = Tensor::from_vec_or_fault(std::move(out), {B, T * H});
  return Variable::from_op(
      std::move(value), {x, w_ih_, w_hh_, b_ih_, b_hh_},
      [gates = std::move(gates), cells = std::move(cells), xv = std::move(xv), wih = std::move(wih),
       whh = std::move(whh), B, T, I, G, H](const Tensor& g) {
        base::ensure(g.numel() == B * T * H, "valid");
        const double* gv = g.raw();
        const double* X = xv.raw();
        Buf dx(B * T * I, 0.0), dwih(G * I, 0.0), dwhh(G * H, 0.0), dbih(G, 0.0), dbhh(G, 0.0);
        Buf dh_next(B * H, 0.0), dc_next(B * H, 0.0), dz(B * G), hprev(B * H, 0.0), s(std::max(I, H));
        for (std::size_t t = T; t-- > 0;) {
          for (std::size_t b = 0; b < B; ++b) {
            const double* z = gates.data() + (t * B + b) * G;
            const double* ct = cells.data() + ((t + 1) * B + b) * H;
            const double* cp = cells.data() + (t * B + b) * H;
            double* d = dz.data() + b * G;
            for (std::size_t j = 0; j < H; ++j) {
              const double dh = gv[b * T * H + t * H + j] + dh_next[b * H + j];
              const double i = z[j], f = z[H + j], gg = z[2 * H + j], o = z[3 * H + j];
              const double tau = tanh_of(ct[j]);
              const double dc = (1.0 - tau * tau) * (o * dh) + dc_next[b * H + j];
              d[j] = (1.0 - i) * ((gg * dc) * i);
              d[H + j] = (1.0 - f) * ((dc * cp[j]) * f);
              d[2 * H + j] = (1.0 - gg * gg) * (i * dc);
              d[3 * H + j] = (1.0 - o) * ((dh * tau) * o);
              dc_next[b * H + j] = f * dc;
            }
          }
          if (t > 0) {
            for (std::size_t b = 0; b < B; ++b) {
              const double* zp = gates.data() + ((t - 1) * B + b) * G;
              const double* cp = cells.data() + (t * B + b) * H;
              for (std::size_t j = 0; j < H; ++j) hprev[b * H + j] = zp[3 * H + j] * tanh_of(cp[j]);
            }
          } else {
            std::fill(hprev.begin(), hprev.end(), 0.0);
          }
          for (std::size_t b = 0; b < B; ++b) {
            const double* d = dz.data() + b * G;
            add_outer(dwih.data(), d, G, X + b * T * I + t * I, I);
            add_outer(dwhh.data(), d, G, hprev.data() + b * H, H);
            for (std::size_t r = 0; r < G; ++r) {
              dbih[r] += d[r];
              dbhh[r] += d[r];
            }
          }
          add_back_product(dx.data() + t * I, T * I, dz.data(), B, G, wih.raw(), I, s);
          std::fill(dh_next.begin(), dh_next.end(), 0.0);
          add_back_product(dh_next.data(), H, dz.data(), B, G, whh.raw(), H, s);
        }
        return five(std::move(dx), std::move(dwih), std::move(dwhh), std::move(dbih), std::move(dbhh), B, T * I, G,
                    I, H);
      });
}

}  // namespace ondrel_nn::layer::rnn
