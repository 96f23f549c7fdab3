#pragma once
// Learning-rate schedulers and training monitors. None of them holds an
// optimiser: a scheduler returns the rate for the loop to use and a monitor
// returns a decision or a record.
#include <cstdint>
#include <optional>

namespace ondrel_nn::optim::scheduler {

// base_lr · gamma^(epoch / step_size), the quotient rounded down.
class StepLR {
 public:
  // Throws NnError::InvalidParameter for step_size 0 (no rate is defined).
  StepLR(double base_lr, std::uint64_t step_size, double gamma);
  void step() noexcept { ++epoch_; }
  double get_lr() const noexcept;

 private:
  double base_lr_;
  std::uint64_t step_size_;
  double gamma_;
  std::uint64_t epoch_ = 0;
};

// Half a cosine period from base_lr at epoch 0 to eta_min at epoch t_max, then
// eta_min for good. t_max 0 gives NaN (0 / 0 in the cosine's argument).
class CosineAnnealingLR {
 public:
  CosineAnnealingLR(double base_lr, std::uint64_t t_max, double eta_min)
      : base_lr_(base_lr), t_max_(t_max), eta_min_(eta_min) {}
  void step() noexcept { ++epoch_; }
  double get_lr() const noexcept;

 private:
  double base_lr_;
  std::uint64_t t_max_;
  double eta_min_;
  std::uint64_t epoch_ = 0;
};

// Multiplies the rate by factor (never below min_lr) once patience reports in
// a row fail to be strictly lower than the best. No threshold, no cooldown.
class ReduceLROnPlateau {
 public:
  ReduceLROnPlateau(double initial_lr, double factor, std::uint64_t patience, double min_lr)
      : lr_(initial_lr), factor_(factor), patience_(patience), min_lr_(min_lr) {}
  // Reports a metric; returns the rate after the update.
  double step(double metric) noexcept;
  double get_lr() const noexcept { return lr_; }

 private:
  std::optional<double> best_;
  double lr_;
  double factor_;
  std::uint64_t patience_;
  double min_lr_;
  std::uint64_t bad_epochs_ = 0;
};

// Signals a stop once patience checks in a row fail to improve on the best by
// more than min_delta; keeps signalling until an improvement or reset.
class EarlyStopping {
 public:
  EarlyStopping(std::uint64_t patience, double min_delta) : patience_(patience), min_delta_(min_delta) {}
  bool check(double metric) noexcept;
  void reset() noexcept {
    best_.reset();
    counter_ = 0;
  }

 private:
  std::optional<double> best_;
  std::uint64_t patience_;
  double min_delta_;
  std::uint64_t counter_ = 0;
};

// The lowest metric reported and the 0-based index of the step that reported it.
class ModelCheckpoint {
 public:
  void step(double metric) noexcept;
  std::optional<double> best_loss() const noexcept { return best_loss_; }
  std::uint64_t best_epoch() const noexcept { return best_epoch_; }
  void reset() noexcept { *this = ModelCheckpoint(); }

 private:
  std::optional<double> best_loss_;
  std::uint64_t best_epoch_ = 0;
  std::uint64_t steps_ = 0;
};

}  // namespace ondrel_nn::optim::scheduler
