#pragma once
// Markov-chain draws laid out [chain][draw][parameter] in one contiguous
// block, and the result record of the samplers. Every chain holds the same
// number of draws and every draw the same number of parameters; DrawsBuilder
// enforces that while it reads nested input.
#include <cstddef>
#include <span>
#include <vector>

namespace rovezi_rador::bayesian {

class Draws {
 public:
  Draws() = default;
  // n_chains chains of n_draws draws of n_params values, all zero.
  Draws(std::size_t n_chains, std::size_t n_draws, std::size_t n_params);

  std::size_t n_chains() const noexcept { return n_chains_; }
  std::size_t n_draws() const noexcept { return n_draws_; }
  std::size_t n_params() const noexcept { return n_params_; }
  // No chains, no draws in them, or draws of no values: nothing to diagnose.
  bool degenerate() const noexcept { return n_chains_ == 0 || n_draws_ == 0 || n_params_ == 0; }

  std::span<const double> draw(std::size_t chain, std::size_t t) const noexcept {
    return {values_.data() + (chain * n_draws_ + t) * n_params_, n_params_};
  }
  std::span<double> draw(std::size_t chain, std::size_t t) noexcept {
    return {values_.data() + (chain * n_draws_ + t) * n_params_, n_params_};
  }
  double at(std::size_t chain, std::size_t t, std::size_t param) const noexcept {
    return values_[(chain * n_draws_ + t) * n_params_ + param];
  }
  const std::vector<double>& values() const noexcept { return values_; }

 private:
  friend class DrawsBuilder;
  std::size_t n_chains_ = 0, n_draws_ = 0, n_params_ = 0;
  std::vector<double> values_;
};

// Reads nested chains one draw at a time. The number of parameters is the
// length of the first draw of the first chain; when that chain has no draws
// or that draw is empty the input is degenerate and everything after it is
// accepted unread. Otherwise every chain must hold as many draws as the
// first (LengthMismatch {expected: the first chain's count, got: this
// chain's}) and every draw at least as many values as the first draw
// (LengthMismatch {expected: that length, got: this draw's}); the values
// beyond it are ignored.
class DrawsBuilder {
 public:
  void begin_chain();
  void add_draw(std::span<const double> values);
  void end_chain();
  Draws finish() &&;

 private:
  Draws d_;
  std::size_t chains_ = 0;
  std::size_t in_chain_ = 0;
  bool degenerate_ = false;
};

// What a sampler returns: its chains, one acceptance rate per chain and the
// log density of every kept draw, per chain in draw order.
struct McmcResult {
  Draws samples;
  std::vector<double> acceptance_rate;
  std::vector<std::vector<double>> log_probs;
};

}  // namespace rovezi_rador::bayesian
