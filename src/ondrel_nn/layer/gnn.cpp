#include "ondrel_nn/layer/gnn.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/fault.hpp"
#include "ondrel_nn/init.hpp"
#include "ondrel_nn/internal/sizes.hpp"
#include "ondrel_nn/ops.hpp"

namespace ondrel_nn::layer::gnn {

using variable::Grads;
using variable::Shape;

namespace {

constexpr double kLeakySlope = 0.2;

// The three input checks every forward shares; returns the node count.
std::size_t check_inputs(const Variable& x, const Tensor& adj, std::size_t in_features) {
  Shape xs = x.shape();
  if (xs.size() != 2) throw NnError::shape_mismatch({0, 0}, std::move(xs));
  const std::size_t n = xs[0];
  if (adj.ndim() != 2 || adj.shape()[0] != n || adj.shape()[1] != n) throw NnError::shape_mismatch({n, n}, adj.shape());
  if (xs[1] != in_features) throw NnError::shape_mismatch({0, in_features}, std::move(xs));
  return n;
}

// An optimiser or loader may write a parameter's value; one of another shape
// would reach the products as an internal fault, so it is refused here.
void check_param(const Variable& p, Shape expected) {
  Shape got = p.shape();
  if (got != expected) throw NnError::shape_mismatch(std::move(expected), std::move(got));
}

Variable draw_weight(std::size_t rows, std::size_t out_features, voveve_zida::random::Rng& rng) {
  sizes::check_fits(sizes::mul(rows, out_features));
  return Variable(init::kaiming_uniform({rows, out_features}, rng), true);
}

std::optional<Variable> zero_bias(bool bias, std::size_t out_features) {
  if (!bias) return std::nullopt;
  sizes::check_fits(out_features);
  return Variable(Tensor::zeros({out_features}), true);
}

// An attention vector: drawn as [out_features, 1] (fan-in 1), kept as [out_features].
Variable draw_attention(std::size_t out_features, voveve_zida::random::Rng& rng) {
  Tensor t = init::kaiming_uniform({out_features, 1}, rng);
  const double* v = t.raw();
  return Variable(Tensor::from_vec_or_fault(std::vector<double>(v, v + t.numel()), {out_features}), true);
}

Variable with_bias(Variable out, const std::optional<Variable>& bias) {
  return bias ? ops::add_bias(out, *bias) : out;
}

// dinv[i] * (A + I)[i][j] * dinv[j], multiplied in that order.
Tensor gcn_normalised(const Tensor& adj, std::size_t n) {
  std::vector<double> m(adj.raw(), adj.raw() + n * n);
  for (std::size_t i = 0; i < n; ++i) m[i * n + i] += 1.0;
  std::vector<double> dinv(n);
  for (std::size_t i = 0; i < n; ++i) {
    double deg = 0.0;
    const double* row = m.data() + i * n;
    for (std::size_t j = 0; j < n; ++j) deg += row[j];
    dinv[i] = deg > 0.0 ? 1.0 / std::sqrt(deg) : 0.0;  // a NaN degree fails the test too
  }
  for (std::size_t i = 0; i < n; ++i) {
    double* row = m.data() + i * n;
    const double di = dinv[i];
    for (std::size_t j = 0; j < n; ++j) row[j] = di * row[j] * dinv[j];
  }
  return Tensor::from_vec_or_fault(std::move(m), {n, n});
}

// Every row of positive sum divided by its sum; rows summing to 0, less or NaN stay.
Tensor mean_weights(const Tensor& adj, std::size_t n) {
  std::vector<double> m(adj.raw(), adj.raw() + n * n);
  for (std::size_t i = 0; i < n; ++i) {
    double* row = m.data() + i * n;
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) sum += row[j];
    if (!(sum > 0.0)) continue;
    for (std::size_t j = 0; j < n; ++j) row[j] = row[j] / sum;
  }
  return Tensor::from_vec_or_fault(std::move(m), {n, n});
}

// [x | agg] as one node; its backward splits the gradient's columns.
Variable concat_columns(const Variable& x, const Variable& agg, std::size_t n, std::size_t f) {
  std::vector<double> h(n * 2 * f);
  {
    auto xr = x.read();
    auto ar = agg.read();
    const double* xv = xr.data().raw();
    const double* av = ar.data().raw();
    for (std::size_t i = 0; i < n; ++i) {
      double* row = h.data() + i * 2 * f;
      for (std::size_t c = 0; c < f; ++c) row[c] = xv[i * f + c];
      for (std::size_t c = 0; c < f; ++c) row[f + c] = av[i * f + c];
    }
  }
  Tensor value = Tensor::from_vec_or_fault(std::move(h), {n, 2 * f});
  return Variable::from_op(std::move(value), {x, agg}, [n, f](const Tensor& g) {
    base::ensure(g.numel() == n * 2 * f, "gradient of the concatenation's shape");
    std::vector<double> gx(n * f), ga(n * f);
    const double* gv = g.raw();
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = gv + i * 2 * f;
      for (std::size_t c = 0; c < f; ++c) gx[i * f + c] = row[c];
      for (std::size_t c = 0; c < f; ++c) ga[i * f + c] = row[f + c];
    }
    Grads grads;
    grads.push_back(Tensor::from_vec_or_fault(std::move(gx), {n, f}));
    grads.push_back(Tensor::from_vec_or_fault(std::move(ga), {n, f}));
    return grads;
  });
}

// How the score of a pair depends on eL[i] + eR[j]: not at all (no edge), or
// through the LeakyReLU branch taken.
enum class Branch : std::uint8_t { NonEdge, Positive, Negative };

// h . a for every row of h [n, k], over increasing c.
std::vector<double> row_dots(const double* h, const double* a, std::size_t n, std::size_t k) {
  std::vector<double> e(n);
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t c = 0; c < k; ++c) s += h[i * k + c] * a[c];
    e[i] = s;
  }
  return e;
}

// The attention coefficients P [n, n] as a node with inputs h, attn_left and
// attn_right. Its backward is the softmax's and the LeakyReLU's chain rule:
// dE[i][j] = P[i][j] (G[i][j] - sum_k G[i][k] P[i][k]) on the edges, times
// the branch's slope, summed into the left score of i and the right score of j.
Variable attention(const Variable& h, const Variable& attn_left, const Variable& attn_right, const Tensor& adj,
                   std::size_t n, std::size_t k) {
  std::vector<double> hv, al, ar;
  {
    auto hr = h.read();
    auto lr = attn_left.read();
    auto rr = attn_right.read();
    hv.assign(hr.data().raw(), hr.data().raw() + n * k);
    al.assign(lr.data().raw(), lr.data().raw() + k);
    ar.assign(rr.data().raw(), rr.data().raw() + k);
  }
  const std::vector<double> el = row_dots(hv.data(), al.data(), n, k);
  const std::vector<double> er = row_dots(hv.data(), ar.data(), n, k);
  std::vector<double> p(n * n);
  std::vector<Branch> branch(n * n);
  const double* a = adj.raw();
  for (std::size_t i = 0; i < n; ++i) {
    double* row = p.data() + i * n;
    Branch* br = branch.data() + i * n;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i || a[i * n + j] > 0.0) {  // every node is its own neighbour; NaN is no edge
        const double s = el[i] + er[j];
        br[j] = s > 0.0 ? Branch::Positive : Branch::Negative;
        row[j] = s > 0.0 ? s : kLeakySlope * s;
      } else {
        br[j] = Branch::NonEdge;
        row[j] = 0.0;
      }
    }
    // The softmax runs over the edges alone, so a pair without an edge has
    // coefficient 0 whatever the scores' size. The largest score counts 1
    // even when infinite: an isolated node keeps coefficient 1 on itself.
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < n; ++j) {
      if (br[j] != Branch::NonEdge && row[j] > m) m = row[j];  // a NaN never replaces a number
    }
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      if (br[j] == Branch::NonEdge) continue;
      row[j] = row[j] == m ? 1.0 : std::exp(row[j] - m);
      sum += row[j];
    }
    if (sum > 0.0) {
      for (std::size_t j = 0; j < n; ++j) row[j] = row[j] / sum;
    }
  }
  Tensor value = Tensor::from_vec_or_fault(p, {n, n});
  return Variable::from_op(
      std::move(value), {h, attn_left, attn_right},
      [p = std::move(p), branch = std::move(branch), hv = std::move(hv), al = std::move(al), ar = std::move(ar), n,
       k](const Tensor& g) {
        base::ensure(g.numel() == n * n, "gradient of the coefficients' shape");
        const double* gv = g.raw();
        std::vector<double> gl(n, 0.0), gr(n, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
          const double* prow = p.data() + i * n;
          const double* grow = gv + i * n;
          const Branch* br = branch.data() + i * n;
          double dot = 0.0;
          for (std::size_t j = 0; j < n; ++j) dot += grow[j] * prow[j];
          for (std::size_t j = 0; j < n; ++j) {
            if (br[j] == Branch::NonEdge) continue;
            double d = prow[j] * (grow[j] - dot);
            if (br[j] == Branch::Negative) d = d * kLeakySlope;
            gl[i] += d;
            gr[j] += d;
          }
        }
        std::vector<double> gh(n * k), gal(k, 0.0), gar(k, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t c = 0; c < k; ++c) {
            gh[i * k + c] = gl[i] * al[c] + gr[i] * ar[c];
            gal[c] += gl[i] * hv[i * k + c];
            gar[c] += gr[i] * hv[i * k + c];
          }
        }
        Grads grads;
        grads.push_back(Tensor::from_vec_or_fault(std::move(gh), {n, k}));
        grads.push_back(Tensor::from_vec_or_fault(std::move(gal), {k}));
        grads.push_back(Tensor::from_vec_or_fault(std::move(gar), {k}));
        return grads;
      });
}

}  // namespace

GCNConv::GCNConv(std::size_t in_features, std::size_t out_features, bool bias, voveve_zida::random::Rng& rng)
    : weight_(draw_weight(in_features, out_features, rng)),
      bias_(zero_bias(bias, out_features)),
      in_features_(in_features),
      out_features_(out_features) {}

Variable GCNConv::forward(const Variable& x, const Tensor& adj) const {
  const std::size_t n = check_inputs(x, adj, in_features_);
  check_param(weight_, {in_features_, out_features_});
  if (bias_) check_param(*bias_, {out_features_});
  const Variable norm(gcn_normalised(adj, n), false);
  return with_bias(ops::matmul(ops::matmul(norm, x), weight_), bias_);
}

std::vector<Variable> GCNConv::parameters() const {
  std::vector<Variable> params{weight_};
  if (bias_) params.push_back(*bias_);
  return params;
}

SAGEConv::SAGEConv(std::size_t in_features, std::size_t out_features, bool bias, voveve_zida::random::Rng& rng)
    : weight_(draw_weight(sizes::mul(2, in_features), out_features, rng)),
      bias_(zero_bias(bias, out_features)),
      in_features_(in_features),
      out_features_(out_features) {}

Variable SAGEConv::forward(const Variable& x, const Tensor& adj) const {
  const std::size_t n = check_inputs(x, adj, in_features_);
  check_param(weight_, {2 * in_features_, out_features_});
  if (bias_) check_param(*bias_, {out_features_});
  const Variable mean(mean_weights(adj, n), false);
  const Variable agg = ops::matmul(mean, x);
  const Variable h = concat_columns(x, agg, n, in_features_);
  return with_bias(ops::matmul(h, weight_), bias_);
}

std::vector<Variable> SAGEConv::parameters() const {
  std::vector<Variable> params{weight_};
  if (bias_) params.push_back(*bias_);
  return params;
}

GATConv::GATConv(std::size_t in_features, std::size_t out_features, voveve_zida::random::Rng& rng)
    : weight_(draw_weight(in_features, out_features, rng)),
      attn_left_(draw_attention(out_features, rng)),
      attn_right_(draw_attention(out_features, rng)),
      in_features_(in_features),
      out_features_(out_features) {}

Variable GATConv::forward(const Variable& x, const Tensor& adj) const {
  const std::size_t n = check_inputs(x, adj, in_features_);
  check_param(weight_, {in_features_, out_features_});
  check_param(attn_left_, {out_features_});
  check_param(attn_right_, {out_features_});
  const Variable h = ops::matmul(x, weight_);
  const Variable coeffs = attention(h, attn_left_, attn_right_, adj, n, out_features_);
  return ops::matmul(coeffs, h);
}

std::vector<Variable> GATConv::parameters() const { return {weight_, attn_left_, attn_right_}; }

}  // namespace ondrel_nn::layer::gnn
