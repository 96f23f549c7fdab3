#pragma once
// Generalised linear models with an intercept, fitted by iteratively
// reweighted least squares, for four families and four links.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace rovezi_rador::glm {

// Each family's canonical link has its number.
enum class Family : std::uint8_t { Gaussian, Binomial, Poisson, Gamma };
enum class Link : std::uint8_t { Identity, Logit, Log, Inverse };

// The exact lower-case names; refused, with the names to use, for any other text.
Family parse_family(std::string_view name);
Link parse_link(std::string_view name);
Link canonical_link(Family f) noexcept;

struct GlmResult {
  std::vector<double> coefficients;  // intercept first
  std::vector<double> std_errors;
  std::vector<double> z_scores;
  std::vector<double> p_values;
  double deviance;
  double aic;
  double log_likelihood;
  std::size_t n_iter;  // 1..100; 100 also when the fit did not settle
};

// x: [n, p] without an intercept column; any family/link pair is accepted.
// The fit does not depend on the regressors' units or origin: a column
// times 2^k gives its coefficient and standard error times 2^-k and every
// other field to the last bit, and a column plus a constant moves the
// intercept and its standard error alone, in as many iterations (to the
// rounding of the shifted data). A Gaussian y times 2^k gives deviance and
// log-likelihood times 4^k and, under the identity link, coefficients and
// standard errors times 2^k; under the inverse link, times 2^-k; under the
// log link, the intercept plus k ln 2. Binomial, Poisson and gamma
// responses are fitted as given. A field whose value lies beyond the double
// range, or so far below it that it would round to zero, is refused, never
// returned as an infinity or a zero.
GlmResult glm(const voveve_zida::tensor::Tensor<double>& x, std::span<const double> y, Family family, Link link);

}  // namespace rovezi_rador::glm
