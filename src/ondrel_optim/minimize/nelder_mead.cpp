#include "ondrel_optim/minimize/nelder_mead.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/cancel.hpp"
#include "ondrel_optim/error.hpp"
#include "ondrel_optim/minimize/internal/best_iterate.hpp"
#include "ondrel_optim/minimize/internal/vector.hpp"

namespace ondrel_optim::minimize::nelder_mead {

namespace {

// Initial steps: 5% of a coordinate, or a fixed step where the coordinate is zero.
constexpr double kRelativeStep = 0.05;
constexpr double kZeroStep = 0.00025;
// Far from zero the vertices sit on a grid of doubles coarser than xtol: the
// simplex stalls a spacing or two wide there and is as small as it can get.
constexpr double kSpacings = 4.0;
// A restarted simplex's edges, at least: four times that floor.
constexpr double kRestartSpacings = 4.0 * kSpacings;

using Simplex = std::vector<std::vector<double>>;

// The largest distance between two vertices; NaN distances never replace the
// running maximum.
double diameter(const Simplex& v, std::size_t n) {
  double widest = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i)
    for (std::size_t j = i + 1; j < v.size(); ++j) {
      double acc = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        const double diff = v[i][k] - v[j][k];
        acc += diff * diff;
      }
      const double dist = std::sqrt(acc);
      if (dist > widest) widest = dist;
    }
  return widest;
}

// The size below which the simplex counts as shrunk: xtol, or a few spacings
// of doubles at the best vertex where those are wider (a NaN or infinite
// coordinate leaves xtol). Spacings are powers of two, so dividing by the
// largest one before squaring is exact and keeps far coordinates from
// overflowing.
double size_tolerance(double xtol, std::span<const double> best) {
  double widest = 0.0;
  for (double c : best) widest = std::max(widest, internal::ulp_above(c));
  double acc = 0.0;
  for (double c : best) {
    const double ratio = internal::ulp_above(c) / widest;
    acc += ratio * ratio;
  }
  const double floor = kSpacings * (widest * std::sqrt(acc));
  return floor > xtol ? floor : xtol;
}

// Whether the simplex's size test is decided by the grid of doubles: where
// their spacings at the best vertex are wider than xtol, a simplex within the
// test is one whose vertices the grid has merged or pressed together.
bool collapsed_on_grid(double xtol, std::span<const double> best) { return size_tolerance(xtol, best) > xtol; }

}  // namespace

double eval_point(Objective f, std::span<const double> point, std::size_t n, std::uint64_t& evals) {
  ++evals;
  return f(Tensor<double>::from_vec_or_fault(std::vector<double>(point.begin(), point.begin() + n), {n}));
}

void sort_simplex(Simplex& vertices, std::vector<double>& values, std::size_t n) {
  for (std::size_t a = 0; a < n; ++a) {
    std::size_t pick = a;
    for (std::size_t i = a + 1; i <= n; ++i)
      if (values[pick] > values[i]) pick = i;
    if (pick != a) {
      std::swap(values[a], values[pick]);
      std::swap(vertices[a], vertices[pick]);
    }
  }
}

MinimizeResult nelder_mead(Objective f, const Tensor<double>& x0, const MinimizeOptions& o) {
  if (x0.is_empty()) throw OptimError::invalid_parameter("x0", "must not be empty");
  const std::size_t n = x0.numel();
  const std::span<const double> start = x0.as_slice();

  Simplex v(n + 1, std::vector<double>(start.begin(), start.end()));
  for (std::size_t k = 0; k < n; ++k) {
    const double step = start[k] == 0.0 ? kZeroStep : kRelativeStep * start[k];
    v[k + 1][k] = start[k] + step;
  }
  std::uint64_t evals = 0;
  std::vector<double> value(n + 1);
  for (std::size_t i = 0; i <= n; ++i) value[i] = eval_point(f, v[i], n, evals);

  const auto done = [&](std::uint64_t iterations, Stop stop) {
    return MinimizeResult{Tensor<double>::from_vec_or_fault(v[0], {n}), value[0], iterations, evals, 0,
                          is_convergence(stop), std::nullopt, stop};
  };

  // The best vertex of the last simplex whose best point and value were
  // finite: where the objective overflows, the search ends there instead.
  std::vector<double> last_best;
  double last_value = 0.0;
  const auto overflowed = [&] {
    if (std::isfinite(value[0]) && internal::all_finite(v[0])) {
      last_best = v[0];
      last_value = value[0];
      return false;
    }
    return !last_best.empty();
  };
  const auto last_finite = [&](std::uint64_t iterations) {
    return MinimizeResult{Tensor<double>::from_vec_or_fault(std::move(last_best), {n}), last_value, iterations,
                          evals, 0, false, std::nullopt, Stop::NotFinite};
  };

  // Whether a step of kSpacings spacings of doubles along a coordinate from
  // the best vertex lowers the objective by more than it varies over the
  // simplex, and beyond the rounding of f(best): a simplex that collapsed onto
  // the grid of doubles there stopped where f still descends. Near an exact
  // minimum whose value is (nearly) 0, f(best) sets no scale; how much f
  // differs between vertices a spacing or two apart is what one more grid
  // step can be worth.
  std::vector<double> probe(n);
  const auto descends_from_best = [&] {
    const double rounding = internal::kRoundingEpsilons * std::numeric_limits<double>::epsilon() * std::abs(value[0]);
    const double band = std::fmax(rounding, value[n] - value[0]);  // fmax ignores a NaN spread
    for (std::size_t k = 0; k < n; ++k)
      for (const double sign : {1.0, -1.0}) {
        probe = v[0];
        probe[k] += sign * (kSpacings * internal::ulp_above(v[0][k]));
        if (eval_point(f, probe, n, evals) < value[0] - band) return true;
      }
    return false;
  };
  // One restart from the best vertex. Far from zero a step of 5% of the
  // coordinate is an offset's size, not the problem's: each edge is the
  // step of a zero coordinate, or kRestartSpacings spacings of doubles where
  // those are wider, so the new simplex starts above the grid floor.
  bool restarted = false;
  const auto restart = [&] {
    restarted = true;
    for (std::size_t k = 0; k < n; ++k) {
      v[k + 1] = v[0];
      v[k + 1][k] += std::max(kZeroStep, kRestartSpacings * internal::ulp_above(v[0][k]));
      value[k + 1] = eval_point(f, v[k + 1], n, evals);
    }
  };

  std::vector<double> c(n), xr(n), xe(n), xc(n);
  const double count = static_cast<double>(n);
  for (std::uint64_t it = 0; it < o.max_iter; ++it) {
    base::check_cancel();
    sort_simplex(v, value, n);
    if (overflowed()) return last_finite(it - 1);
    const double size = diameter(v, n);
    if (o.ftol > std::abs(value[n] - value[0]) && size_tolerance(o.xtol, v[0]) > size) {
      // A simplex that shrank by the grid floor where f still descends has
      // stalled, not arrived: it starts once more from its best vertex.
      if (!collapsed_on_grid(o.xtol, v[0]) || !descends_from_best()) return done(it, Stop::SimplexSmall);
      if (restarted) return done(it, Stop::Stagnated);
      restart();
      continue;
    }

    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) sum += v[i][j];
      c[j] = sum / count;
    }
    std::vector<double>& w = v[n];
    for (std::size_t j = 0; j < n; ++j) xr[j] = c[j] - (w[j] - c[j]);
    const double fr = eval_point(f, xr, n, evals);

    if (fr >= value[0] && fr < value[n - 1]) {
      w = xr;
      value[n] = fr;
    } else if (fr < value[0]) {
      for (std::size_t j = 0; j < n; ++j) {
        const double t = xr[j] - c[j];
        xe[j] = t + t + c[j];
      }
      const double fe = eval_point(f, xe, n, evals);
      if (fe < fr) {
        w = xe;
        value[n] = fe;
      } else {
        w = xr;
        value[n] = fr;
      }
    } else {
      // Inside contraction, towards the worst vertex (never the reflected point).
      for (std::size_t j = 0; j < n; ++j) xc[j] = (w[j] - c[j]) * 0.5 + c[j];
      const double fc = eval_point(f, xc, n, evals);
      if (fc < value[n]) {
        w = xc;
        value[n] = fc;
      } else {
        const std::vector<double> best = v[0];
        for (std::size_t i = 1; i <= n; ++i) {
          for (std::size_t j = 0; j < n; ++j) v[i][j] = (v[i][j] - best[j]) * 0.5 + best[j];
          value[i] = eval_point(f, v[i], n, evals);
        }
      }
    }
  }
  sort_simplex(v, value, n);
  if (overflowed()) return last_finite(o.max_iter - 1);
  return done(o.max_iter, Stop::IterationLimit);
}

}  // namespace ondrel_optim::minimize::nelder_mead
