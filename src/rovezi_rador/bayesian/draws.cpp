/*
 * Allocates and fills the flat block of chain values. A block is either zeroed at full size up
 * front, as the sampler does before writing into its slots, or grown by the builder from nested
 * input. The builder expects begin_chain, that chain's draws, then end_chain for each chain, and
 * finish once at the end. The first chain fixes the draw length and draw count that later chains
 * are checked against.
 */
#include "rovezi_rador/bayesian/draws.hpp"

#include <algorithm>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "rovezi_rador/error.hpp"

namespace rovezi_rador::bayesian {

namespace {

// chains x draws x parameters zeros, asked of the budget before they are
// made and written a stretch at a time with a cancellation check between
// stretches (gigabytes of zeros take seconds to write).
std::vector<double> zeroed_values(std::size_t n_chains, std::size_t n_draws, std::size_t n_params) {
  base::require_memory(base::bytes_for(base::bytes_for(base::bytes_for(n_chains, n_draws), n_params), sizeof(double)),
                       "draws of " + std::to_string(n_chains) + " chains x " + std::to_string(n_draws) + " draws x " +
                           std::to_string(n_params) + " parameters");
  constexpr std::size_t kStretch = std::size_t{1} << 20;
  const std::size_t n = n_chains * n_draws * n_params;
  std::vector<double> out;
  // Reserving the full size first keeps the resizes below from moving the block. For 2,500,000
  // values the stretches are 1,048,576, 1,048,576 and 402,848.
  out.reserve(n);
  while (out.size() < n) {
    base::check_cancel();
    out.resize(out.size() + std::min(kStretch, n - out.size()));
  }
  return out;
}

}  // namespace

Draws::Draws(std::size_t n_chains, std::size_t n_draws, std::size_t n_params)
    : n_chains_(n_chains), n_draws_(n_draws), n_params_(n_params),
      values_(zeroed_values(n_chains, n_draws, n_params)) {}

void DrawsBuilder::begin_chain() { in_chain_ = 0; }

void DrawsBuilder::add_draw(std::span<const double> values) {
  if (degenerate_) return;
  if (chains_ == 0 && in_chain_ == 0) {
    if (values.empty()) {
      degenerate_ = true;
      return;
    }
    d_.n_params_ = values.size();
  }
  if (values.size() < d_.n_params_) throw StatsError::length_mismatch(d_.n_params_, values.size());
  // Appending in call order produces the layout, and cutting every draw to n_params_ keeps the
  // stride that draw() and at() multiply by.
  d_.values_.insert(d_.values_.end(), values.begin(), values.begin() + static_cast<std::ptrdiff_t>(d_.n_params_));
  ++in_chain_;
}

void DrawsBuilder::end_chain() {
  if (degenerate_) return;
  if (chains_ == 0) {
    if (in_chain_ == 0) {
      degenerate_ = true;
      return;
    }
    d_.n_draws_ = in_chain_;
  } else if (in_chain_ != d_.n_draws_) {
    throw StatsError::length_mismatch(d_.n_draws_, in_chain_);
  }
  ++chains_;
}

Draws DrawsBuilder::finish() && {
  if (degenerate_) return Draws{};
  // Until here d_ has a chain count of 0, so input without chains also comes out degenerate.
  d_.n_chains_ = chains_;
  return std::move(d_);
}

}  // namespace rovezi_rador::bayesian
