/*
 * Rates computed from an epoch count or from reported metrics, and monitors that compare each
 * metric with the best so far. Nothing here touches a parameter; the caller applies what is
 * returned.
 */
#include "ondrel_nn/optim/scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "ondrel_nn/error.hpp"

namespace ondrel_nn::optim::scheduler {

StepLR::StepLR(double base_lr, std::uint64_t step_size, double gamma)
    : base_lr_(base_lr), step_size_(step_size), gamma_(gamma) {
  if (step_size == 0) throw NnError::invalid_parameter("step_size", "step_size must be > 0");
}

double StepLR::get_lr() const noexcept {
  // Integer division makes the stairs: epoch 25 with step_size 10 gives k = 2, so gamma 0.1 leaves
  // a hundredth of base_lr.
  const std::uint64_t k = epoch_ / step_size_;
  return std::pow(gamma_, static_cast<double>(k)) * base_lr_;
}

double CosineAnnealingLR::get_lr() const noexcept {
  const double e = static_cast<double>(std::min(epoch_, t_max_));
  const double c = std::cos((e / static_cast<double>(t_max_)) * std::numbers::pi);
  return (c + 1.0) * ((base_lr_ - eta_min_) * 0.5) + eta_min_;
}

double ReduceLROnPlateau::step(double metric) noexcept {
  if (!best_ || metric < *best_) {
    best_ = metric;
    bad_epochs_ = 0;
    return lr_;
  }
  ++bad_epochs_;
  // Patience 0 and 1 both cut at the first bad report.
  if (bad_epochs_ >= patience_) {
    const double candidate = lr_ * factor_;
    // A NaN candidate fails the comparison and gives min_lr.
    lr_ = min_lr_ <= candidate ? candidate : min_lr_;
    bad_epochs_ = 0;
  }
  return lr_;
}

bool EarlyStopping::check(double metric) noexcept {
  // Measured from the best, not the previous metric: with best 1.0 and min_delta 0.1, 0.95 counts
  // as a failure and 0.89 as an improvement.
  if (!best_ || *best_ - metric > min_delta_) {
    best_ = metric;
    counter_ = 0;
    return false;
  }
  ++counter_;
  return counter_ >= patience_;
}

void ModelCheckpoint::step(double metric) noexcept {
  if (!best_loss_ || metric < *best_loss_) {
    best_loss_ = metric;
    best_epoch_ = steps_;
  }
  ++steps_;
}

}  // namespace ondrel_nn::optim::scheduler
