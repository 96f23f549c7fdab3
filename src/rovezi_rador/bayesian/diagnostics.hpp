#pragma once
// Convergence diagnostics and summaries of Markov-chain draws: split-chain
// R-hat, the effective sample size of the pooled draws, and a per-parameter
// summary. Degenerate draws (no chains, no draws, draws of no values) give
// empty results. A NaN draw is refused (InvalidParameter {"chains", or
// "samples" for the summary, "must not contain NaN"}).
#include <vector>

#include "rovezi_rador/bayesian/draws.hpp"

namespace rovezi_rador::bayesian::diagnostics {

// One potential scale reduction factor per parameter, over the chains split
// in halves (the first floor(L/2) draws, then the rest); 1.0 when there is a
// single split chain, fewer than two draws per half, or no within-chain
// variance; NaN where an infinite draw leaves that variance NaN.
std::vector<double> rhat(const Draws& chains);

// One effective sample size per parameter: N / tau over the N pooled draws
// (chain after chain), tau = 1 + 2 * the autocorrelations up to the first
// negative one, lags below floor(N / 2). N itself for fewer than four draws or
// no spread.
std::vector<double> effective_sample_size(const Draws& chains);

// Per parameter over the pooled draws: mean, population standard deviation,
// the quantiles at 0.025, 0.25, 0.5, 0.75 and 0.975 by linear interpolation
// between order statistics, R-hat and effective sample size.
struct TraceSummary {
  std::vector<double> mean, std, q025, q25, q50, q75, q975, rhat, n_eff;
};

// Reads only the result's samples. InvalidParameter "samples" when a draw
// holds NaN: pooled values are sorted and NaN has no place in that order.
TraceSummary trace_summary(const McmcResult& result);

}  // namespace rovezi_rador::bayesian::diagnostics
