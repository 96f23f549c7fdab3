/*
 * Scales each gradient element by the root of its own running squared average. step() checks
 * shapes and lengths first, then rmsprop_run updates average and parameter together in one pass. A
 * parameter without a gradient is skipped, so its average does not decay that step.
 */
#include "ondrel_nn/optim/rmsprop.hpp"

#include <cmath>
#include <utility>

#include "ondrel_nn/internal/optim_checks.hpp"

namespace ondrel_nn::optim::rmsprop {

namespace {

struct Rule {
  double lr, alpha, eps;
};

__attribute__((target_clones("avx2", "default"))) void rmsprop_run(double* p, const double* g, double* v,
                                                                   std::size_t n, Rule r, bool fresh) {
  const double a = 1.0 - r.alpha;
  if (fresh) {
    for (std::size_t i = 0; i < n; ++i) {
      // With alpha 0.99 and a first gradient of 2, vi is 0.04 and its root 0.2, so p moves by
      // about 10·lr.
      const double vi = (g[i] * a) * g[i];
      v[i] = vi;
      p[i] = p[i] - (g[i] * r.lr) / (std::sqrt(vi) + r.eps);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const double vi = v[i] * r.alpha + (g[i] * a) * g[i];
      v[i] = vi;
      p[i] = p[i] - (g[i] * r.lr) / (std::sqrt(vi) + r.eps);
    }
  }
}

}  // namespace

RMSprop::RMSprop(std::vector<Variable> params, double lr)
    : params_(std::move(params)), v_(params_.size()), lr_(lr) {}

void RMSprop::step() {
  const Rule rule{lr_, alpha_, eps_};
  for (std::size_t i = 0; i < params_.size(); ++i) {
    auto u = params_[i].update();
    if (!u.grad()) continue;
    const Tensor& g = *u.grad();
    Tensor& p = u.data();
    auto& v = v_[i];
    if (v) internal::require_same_shape("v and grad shapes match", *v, g);
    internal::require_update_length(p, g.numel());
    // Read before the slot is filled below; afterwards a first gradient could not be told from a
    // later one.
    const bool fresh = !v;
    if (fresh) v = Tensor::zeros(g.shape());
    rmsprop_run(p.raw_mut(), g.raw(), v->raw_mut(), p.numel(), rule, fresh);
    // Averages of gradient elements past the parameter's own.
    double* vd = v->raw_mut();
    // The average has the gradient's shape, so a longer gradient's tail is kept current here
    // though it moves no parameter element.
    for (std::size_t k = p.numel(); k < g.numel(); ++k) {
      const double sq = (g.raw()[k] * (1.0 - rule.alpha)) * g.raw()[k];
      vd[k] = fresh ? sq : vd[k] * rule.alpha + sq;
    }
  }
}

}  // namespace ondrel_nn::optim::rmsprop
