#include "ondrel_nn/optim/adam.hpp"

#include <cmath>
#include <utility>

#include "ondrel_nn/internal/optim_checks.hpp"

namespace ondrel_nn::optim::adam {

namespace detail {

namespace {

// Moments over the first n elements together with the parameter update.
__attribute__((target_clones("avx2", "default"))) void adam_run(double* p, const double* g, double* m, double* v,
                                                                std::size_t n, MomentRule r, bool fresh) {
  const double a1 = 1.0 - r.beta1;
  const double a2 = 1.0 - r.beta2;
  if (fresh) {
    for (std::size_t i = 0; i < n; ++i) {
      const double mi = g[i] * a1;
      const double vi = (g[i] * a2) * g[i];
      m[i] = mi;
      v[i] = vi;
      p[i] = p[i] * r.decay - ((mi / r.bc1) * r.lr) / (std::sqrt(vi) / r.bc2_root + r.eps);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const double mi = m[i] * r.beta1 + g[i] * a1;
      const double vi = v[i] * r.beta2 + (g[i] * a2) * g[i];
      m[i] = mi;
      v[i] = vi;
      p[i] = p[i] * r.decay - ((mi / r.bc1) * r.lr) / (std::sqrt(vi) / r.bc2_root + r.eps);
    }
  }
}

// The moments of gradient elements past the parameter's own (a gradient
// larger than its parameter moves only the parameter's elements).
void moments_only(const double* g, double* m, double* v, std::size_t from, std::size_t to, const MomentRule& r,
                  bool fresh) {
  for (std::size_t i = from; i < to; ++i) {
    m[i] = fresh ? g[i] * (1.0 - r.beta1) : m[i] * r.beta1 + g[i] * (1.0 - r.beta1);
    v[i] = fresh ? (g[i] * (1.0 - r.beta2)) * g[i] : v[i] * r.beta2 + (g[i] * (1.0 - r.beta2)) * g[i];
  }
}

}  // namespace

MomentRule moment_rule(double lr, double beta1, double beta2, double eps, double t, double decay) {
  const double bc2 = 1.0 - std::pow(beta2, t);
  // The root as a power of one half, the way torch.optim takes it (the two
  // differ in the last bit for about one t in 200).
  return {lr, beta1, beta2, eps, 1.0 - std::pow(beta1, t), std::pow(bc2, 0.5), decay};
}

void moment_step(const Variable& param, std::optional<Tensor>& m, std::optional<Tensor>& v, const MomentRule& r) {
  auto u = param.update();
  if (!u.grad()) return;
  const Tensor& g = *u.grad();
  Tensor& p = u.data();
  if (m) internal::require_same_shape("moment and grad shapes match", *m, g);
  if (v) internal::require_same_shape("moment and grad shapes match", *v, g);
  internal::require_update_length(p, g.numel());
  const bool fresh = !m;
  if (fresh) {
    m = Tensor::zeros(g.shape());
    v = Tensor::zeros(g.shape());
  }
  adam_run(p.raw_mut(), g.raw(), m->raw_mut(), v->raw_mut(), p.numel(), r, fresh);
  moments_only(g.raw(), m->raw_mut(), v->raw_mut(), p.numel(), g.numel(), r, fresh);
}

}  // namespace detail

Adam::Adam(std::vector<Variable> params, double lr)
    : params_(std::move(params)), m_(params_.size()), v_(params_.size()), lr_(lr) {}

void Adam::step() {
  ++t_;
  const double t = static_cast<double>(t_);
  const detail::MomentRule rule = detail::moment_rule(lr_, beta1_, beta2_, eps_, t, 1.0);
  for (std::size_t i = 0; i < params_.size(); ++i) detail::moment_step(params_[i], m_[i], v_[i], rule);
}

}  // namespace ondrel_nn::optim::adam
