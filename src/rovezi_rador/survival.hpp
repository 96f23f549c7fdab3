#pragma once
// Right-censored time-to-event analysis: the Kaplan-Meier curve with a
// Greenwood 95 % band, the two-group log-rank test and Cox proportional-hazards
// regression by damped Newton-Raphson. A NaN time has no place in any time
// order and is refused before any work.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace rovezi_rador::survival {

struct Observation {
  double time;
  bool event;  // false: censored at `time`
};

// One entry per distinct time with at least one event, in increasing time.
struct KaplanMeierResult {
  std::vector<double> times;
  std::vector<double> survival_prob;
  std::vector<std::uint64_t> at_risk;
  std::vector<std::uint64_t> events;
  std::vector<double> ci_lower;
  std::vector<double> ci_upper;
};

struct LogRankResult {
  double statistic;
  double p_value;
};

struct CoxResult {
  std::vector<double> coefficients;
  std::vector<double> std_errors;
  std::vector<double> hazard_ratios;
  std::vector<double> p_values;
  double log_likelihood;
  double concordance;
};

KaplanMeierResult kaplan_meier(std::span<const Observation> observations);
LogRankResult log_rank_test(std::span<const Observation> group1, std::span<const Observation> group2);
// The same over parallel lists of times and event flags (events[i] != 0 marks
// an observed event), refused first when a group's two lists differ in length.
KaplanMeierResult kaplan_meier(std::span<const double> times, std::span<const std::uint8_t> events);
LogRankResult log_rank_test(std::span<const double> times1, std::span<const std::uint8_t> events1,
                            std::span<const double> times2, std::span<const std::uint8_t> events2);
// events[i] != 0 marks an observed event; covariates is [n, p]. A covariate
// (or the linear predictor) that puts every event at the top of its risk set
// gives a likelihood without a maximum, refused as "the likelihood has no
// maximum: covariate j separates the event times".
CoxResult cox_ph(std::span<const double> times, std::span<const std::uint8_t> events,
                 const voveve_zida::tensor::Tensor<double>& covariates);

// Gradient, Hessian (p × p, row-major) and log partial likelihood of the Cox
// model at beta, visiting observations in `order`: an event's risk set is every
// observation visited so far, itself included (ties are not pooled). Beside
// them, per covariate, the sum over events of the risk set's weighted mean
// square: the size of the terms whose differences make the diagonal of -H, and
// so of the rounding it carries.
struct CoxDerivatives {
  std::vector<double> gradient;
  std::vector<double> hessian;
  double log_likelihood;
  std::vector<double> risk_squares;
};
CoxDerivatives cox_grad_hess(std::span<const std::size_t> order, std::span<const std::uint8_t> events,
                             std::span<const double> x, std::span<const double> beta, std::size_t p);
// Harrell's C of the linear predictor x · beta; 0.5 when no pair is comparable.
double compute_concordance(std::span<const double> times, std::span<const std::uint8_t> events,
                           std::span<const double> beta, std::span<const double> x, std::size_t p);

}  // namespace rovezi_rador::survival
