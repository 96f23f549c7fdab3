#include "ondrel_rl/algorithms/mlp.hpp"

#include <utility>

#include "ondrel_nn/functional.hpp"
#include "ondrel_rl/internal/net.hpp"

namespace ondrel_rl::algorithms::mlp {

namespace {
constexpr std::size_t kHidden = 64;
}

Mlp::Mlp(std::size_t in, std::size_t out, voveve_zida::random::Rng& rng)
    : l1(in, kHidden, true, rng), l2(kHidden, kHidden, true, rng), l3(kHidden, out, true, rng) {}

Variable Mlp::forward(const Variable& x) const {
  namespace nf = ondrel_nn::functional;
  return internal::env_errors([&] { return l3.forward(nf::relu(l2.forward(nf::relu(l1.forward(x))))); });
}

std::vector<Variable> Mlp::parameters() const {
  std::vector<Variable> out;
  for (const Linear* l : {&l1, &l2, &l3})
    for (Variable& p : l->parameters()) out.push_back(std::move(p));
  return out;
}

void Mlp::copy_weights_from(const Mlp& source) const {
  const std::vector<Variable> mine = parameters(), theirs = source.parameters();
  for (std::size_t i = 0; i < mine.size() && i < theirs.size(); ++i) mine[i].set_data(theirs[i].data());
}

void Mlp::soft_update_from(const Mlp& source, double tau) const {
  const std::vector<Variable> mine = parameters(), theirs = source.parameters();
  for (std::size_t i = 0; i < mine.size() && i < theirs.size(); ++i) {
    const internal::Tensor src = theirs[i].data();
    auto target = mine[i].update();
    internal::Tensor& t = target.data();
    if (t.numel() != src.numel()) continue;
    double* tv = t.raw_mut();
    for (std::size_t k = 0; k < t.numel(); ++k) tv[k] = tv[k] * (1.0 - tau) + src.raw()[k] * tau;
  }
}

}  // namespace ondrel_rl::algorithms::mlp
