#pragma once
// Continuous distributions whose density, cdf and quantile are explicit
// formulas: exponential, uniform, Laplace, Pareto and Weibull. Each draw takes
// one uniform U; 1 - U lies in (0, 1], so the draws are always finite.
#include "rovezi_rador/distributions/distribution.hpp"

namespace rovezi_rador::distributions::closed_form {

class Exponential {
 public:
  explicit Exponential(double lambda);  // "lambda" must be finite and positive
  double pdf(double x) const noexcept;
  double cdf(double x) const noexcept;
  double ppf(double p) const;  // p in [0, 1)
  double sample(Rng& rng) const;
  double mean() const noexcept { return 1.0 / lambda_; }
  double variance() const noexcept { return 1.0 / (lambda_ * lambda_); }

 private:
  double lambda_;
};

class Uniform {
 public:
  Uniform(double a, double b);  // "a, b": both finite, and a < b
  double pdf(double x) const noexcept;
  double cdf(double x) const noexcept;
  double ppf(double p) const;  // p in [0, 1]
  double sample(Rng& rng) const { return a_ + (b_ - a_) * rng.next_f64(); }
  double mean() const noexcept;
  double variance() const noexcept { return (b_ - a_) * (b_ - a_) / 12.0; }

 private:
  double a_, b_;
};

class Laplace {
 public:
  Laplace(double mu, double b);  // "mu" finite, then "b": finite, scale positive
  double pdf(double x) const noexcept;
  double cdf(double x) const noexcept;
  double ppf(double p) const;  // p in (0, 1)
  double sample(Rng& rng) const;
  double mean() const noexcept { return mu_; }
  double variance() const noexcept { return 2.0 * (b_ * b_); }

 private:
  double mu_, b_;
};

class Pareto {
 public:
  Pareto(double alpha, double x_m);  // "alpha" shape, then "x_m" scale, finite and positive
  double pdf(double x) const noexcept;
  double cdf(double x) const noexcept;
  double ppf(double p) const;  // p in [0, 1)
  double sample(Rng& rng) const;
  double mean() const noexcept;      // +inf for alpha <= 1
  double variance() const noexcept;  // +inf for alpha <= 2

 private:
  double alpha_, x_m_;
};

class Weibull {
 public:
  Weibull(double k, double lambda);  // "k" shape, then "lambda" scale, finite and positive
  double pdf(double x) const noexcept;
  double cdf(double x) const noexcept;
  double ppf(double p) const;  // p in [0, 1)
  double sample(Rng& rng) const;
  double mean() const noexcept;
  double variance() const noexcept;

 private:
  double k_, lambda_;
};

}  // namespace rovezi_rador::distributions::closed_form
