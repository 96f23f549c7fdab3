#include <array>
#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "ondrel_optim/integrate/integrate.hpp"

namespace ondrel_optim::integrate::quad {

namespace {

// The positive Kronrod nodes in increasing order, their weights, and the
// centre's weight. The Gauss nodes are the 2nd, 4th and 6th of these.
constexpr std::array<double, 7> kNodes = {
    0.207784955007898467600689403773245, 0.405845151377397166906606412076961, 0.586087235467691130294144845693013,
    0.741531185599394439863864773280788, 0.864864423359769072789712788640926, 0.949107912342758524526189684047851,
    0.991455371120812639206854697526329,
};
constexpr std::array<double, 7> kKronrodWeights = {
    0.204432940075298892414161999234649, 0.190350578064785409913256402421014, 0.169004726639267902826583426598550,
    0.140653259715525918745189590510238, 0.104790010322250183839876322541518, 0.063092092629978553290700663189204,
    0.022935322010529224963732008058970,
};
constexpr double kKronrodCentre = 0.209482141084727828012999174891714;
// Gauss weights by Kronrod node index (0 where the node is not a Gauss node).
constexpr std::array<double, 7> kGaussWeights = {
    0.0, 0.381830050505118944950369775488975, 0.0, 0.279705391489276667901467771423780,
    0.0, 0.129484966168869693270611432679082, 0.0,
};
constexpr double kGaussCentre = 0.417959183673469387755102040816327;

constexpr double kSqrt2 = 1.4142135623730951;

// How far, in spacings of doubles, the outer nodes of an interval must stand
// inside its ends for the interval to be evaluated: closer, a node rounds onto
// an end, where an integrand with an end singularity is not finite.
constexpr double kNodeSpacings = 4.0;

double spacing(double v) {
  const double a = std::fabs(v);
  return std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
}

// Whether the outermost nodes of [a, b] lie kNodeSpacings spacings or more
// inside its ends (either order of the ends).
bool nodes_inside(double a, double b) {
  const double m = (a + b) * 0.5;
  const double reach = ((b - a) * 0.5) * kNodes.back();
  return std::fabs((m - reach) - a) >= kNodeSpacings * spacing(a) &&
         std::fabs(b - (m + reach)) >= kNodeSpacings * spacing(b);
}

}  // namespace

std::pair<double, double> gk15_pair(ScalarFn f, std::uint64_t& evals, double a, double b) {
  const double m = (a + b) * 0.5;
  const double h = (b - a) * 0.5;
  const double fc = f(m);
  std::array<double, 7> pairs;  // f(m + h·x) + f(m - h·x)
  for (std::size_t i = 0; i < kNodes.size(); ++i) {
    const double up = f(m + h * kNodes[i]);
    const double down = f(m - h * kNodes[i]);
    pairs[i] = up + down;
  }
  evals += 15;
  double k = kKronrodCentre * fc;
  double g = kGaussCentre * fc;
  for (std::size_t i = 0; i < kNodes.size(); ++i) {
    k += kKronrodWeights[i] * pairs[i];
    if (i % 2 == 1) g += kGaussWeights[i] * pairs[i];
  }
  return {h * k, h * g};
}

double adaptive_gk(ScalarFn f, double a, double b, double abs_tol, double rel_tol, std::uint64_t max_depth,
                   std::uint64_t depth, std::uint64_t& evals, Leaves& leaves) {
  base::check_cancel();  // the splits can number 2^max_depth
  // Plain values rather than a structured binding, which the lambda below
  // may capture under every compiler.
  const auto estimates = gk15_pair(f, evals, a, b);
  const double k = estimates.first, g = estimates.second;
  const auto keep = [&](bool passed) {
    leaves.unresolved = leaves.unresolved || !passed;
    leaves.error_sum += std::fabs(k - g);
    return k;
  };
  // Splitting cannot improve estimates that are not finite or already agree.
  const bool finite = std::isfinite(k) && std::isfinite(g);
  const double tol = std::fmax(abs_tol, rel_tol * std::fabs(k));  // fmax ignores a NaN operand
  const bool passed = finite && (k == g || tol > std::fabs(k - g));
  if (depth >= max_depth || !finite || passed) return keep(passed);
  const double m = (a + b) * 0.5;
  if (m == a || m == b || !nodes_inside(a, m) || !nodes_inside(m, b) || evals >= kEvaluationBudget)
    return keep(false);
  const double sub_tol = abs_tol / kSqrt2;
  const double left = adaptive_gk(f, a, m, sub_tol, rel_tol, max_depth, depth + 1, evals, leaves);
  const double right = adaptive_gk(f, m, b, sub_tol, rel_tol, max_depth, depth + 1, evals, leaves);
  return left + right;
}

QuadResult quad(ScalarFn f, double a, double b, double abs_tol, double rel_tol, std::uint64_t max_subdivisions) {
  check_limits(a, b);
  std::uint64_t evals = 0;
  Leaves leaves;
  const double value = adaptive_gk(f, a, b, abs_tol, rel_tol, max_subdivisions, 0, evals, leaves);
  std::uint64_t uncounted = 0;
  const auto [k, g] = gk15_pair(f, uncounted, a, b);
  const bool converged =
      !leaves.unresolved || std::fmax(abs_tol, rel_tol * std::fabs(value)) >= leaves.error_sum;
  return {value, std::fabs(k - g), evals, converged};
}

}  // namespace ondrel_optim::integrate::quad
