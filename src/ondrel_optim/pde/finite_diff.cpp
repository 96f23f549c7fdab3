#include "ondrel_optim/pde/finite_diff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_optim/error.hpp"

namespace ondrel_optim::pde::finite_diff {

namespace {

constexpr double kMaxHeatRatio = 0.5;
constexpr double kMaxCourant = 1.0;

std::vector<double> grid(std::pair<double, double> range, std::size_t m) {
  const double d = (range.second - range.first) / static_cast<double>(m - 1);
  std::vector<double> g(m);
  for (std::size_t i = 0; i < m; ++i) g[i] = range.first + static_cast<double>(i) * d;
  return g;
}

// The bytes of rows × width doubles, saturated when the product does not fit.
std::uint64_t grid_bytes(std::uint64_t rows, std::uint64_t width) {
  return base::bytes_for(base::bytes_for(rows, width), sizeof(double));
}

void apply(std::span<double> u, BoundaryCondition left, BoundaryCondition right, double dx) {
  const std::size_t m = u.size();
  u[0] = left.kind == BoundaryCondition::Kind::Dirichlet ? left.value : u[1] - left.value * dx;
  u[m - 1] = right.kind == BoundaryCondition::Kind::Dirichlet ? right.value : u[m - 2] + right.value * dx;
}

// The parameter checks, then the memory of the whole result: n_t + 1 rows of
// n_x values, the n_t + 1 time levels, the x grid and the initial row.
void check_time_grid(std::uint64_t n_x, std::uint64_t n_t, double t_final) {
  if (n_x < 3) throw OptimError::invalid_parameter("n_x", "need at least 3 spatial points");
  if (n_t == 0) throw OptimError::invalid_parameter("n_t", "need at least 1 time step");
  if (!(t_final > 0.0)) throw OptimError::invalid_parameter("t_final", "must be positive");
  const std::uint64_t levels = base::bytes_plus(n_t, 1);
  const std::uint64_t bytes =
      base::bytes_plus(grid_bytes(levels, n_x), base::bytes_plus(grid_bytes(levels, 1), grid_bytes(2, n_x)));
  base::require_memory(bytes, "a solution grid of " + std::to_string(n_x) + " points x " + std::to_string(n_t) +
                                  " + 1 time levels");
}

// The result of a time-stepping solver: the x grid, the time levels k·dt and
// room for n_t + 1 rows (the sizes were checked by check_time_grid).
PdeResult time_levels(std::vector<double> x, std::uint64_t n_t, double dt) {
  PdeResult r;
  r.u.reserve(static_cast<std::size_t>((n_t + 1) * x.size()));
  r.t.resize(static_cast<std::size_t>(n_t + 1));
  for (std::uint64_t k = 0; k <= n_t; ++k) r.t[k] = static_cast<double>(k) * dt;
  r.x = std::move(x);
  r.steps = n_t;
  r.converged = true;
  return r;
}

// Appends a copy of row `from` (storage reserved up front) and returns it.
std::span<double> repeat_row(PdeResult& r, std::size_t from) {
  const std::size_t m = r.x.size(), at = r.u.size();
  r.u.resize(at + m);
  std::copy_n(r.u.begin() + static_cast<std::ptrdiff_t>(from * m), m, r.u.begin() + static_cast<std::ptrdiff_t>(at));
  return {r.u.data() + at, m};
}

// Gauss-Seidel sweeps over the free points of the Laplace grid u (n_y rows of
// w values; `held` marks the points no sweep changes) until a sweep changes
// none of them by `settled` or more, or max_iter sweeps ran. With Shifted the
// sweeps run on u - ref: a held point reads as its value less ref, a free
// point holds its own value less ref from the start (so it starts at ref) and
// gets ref back at the end. Returns the sweeps made and whether they settled.
template <bool Shifted>
std::pair<std::uint64_t, bool> sweep(std::span<double> grid, const std::vector<unsigned char>& held, std::size_t w,
                                     std::size_t n_y, double ref, double settled, bool quarters,
                                     std::uint64_t max_iter, base::CancelCounter& cancel) {
  double* u = grid.data();
  const auto at = [&](std::size_t q) {
    if constexpr (Shifted) {
      return held[q] ? u[q] - ref : u[q];
    } else {
      return u[q];
    }
  };
  std::pair<std::uint64_t, bool> outcome{max_iter, false};
  for (std::uint64_t done = 0; done < max_iter; ++done) {
    double change = 0.0;
    for (std::size_t j = 1; j + 1 < n_y; ++j) {
      cancel.add(w);
      for (std::size_t i = 1; i + 1 < w; ++i) {
        const std::size_t p = j * w + i;
        if (held[p]) continue;
        const double next = quarters ? 0.25 * at(p + 1) + 0.25 * at(p - 1) + 0.25 * at(p + w) + 0.25 * at(p - w)
                                     : 0.25 * (at(p + 1) + at(p - 1) + at(p + w) + at(p - w));
        const double d = std::fabs(next - u[p]);
        if (d > change) change = d;
        u[p] = next;
      }
    }
    // A grid at one level has no spread: it is settled when nothing changes.
    if (change < settled || change == 0.0) {
      outcome = {done + 1, true};
      break;
    }
  }
  if constexpr (Shifted)
    for (std::size_t p = 0; p < grid.size(); ++p)
      if (!held[p]) u[p] += ref;
  return outcome;
}

}  // namespace

PdeResult heat_equation_1d(PointFn initial, std::pair<double, double> x_range, std::uint64_t n_x, double t_final,
                           std::uint64_t n_t, double alpha, BoundaryCondition left, BoundaryCondition right) {
  check_time_grid(n_x, n_t, t_final);
  if (!(alpha > 0.0)) throw OptimError::invalid_parameter("alpha", "must be positive");
  std::vector<double> x = grid(x_range, n_x);
  const double dx = x[1] - x[0];
  const double dt = t_final / static_cast<double>(n_t);
  const double r = alpha * dt / (dx * dx);
  if (!(r <= kMaxHeatRatio))
    throw OptimError::invalid_parameter("n_t", "stability condition violated: r = alpha*dt/dx^2 must be <= 0.5");

  PdeResult out = time_levels(std::move(x), n_t, dt);
  const std::size_t m = out.x.size();
  std::vector<double> u0(m);
  for (std::size_t i = 0; i < m; ++i) u0[i] = initial(out.x[i]);
  apply(u0, left, right, dx);
  out.u.insert(out.u.end(), u0.begin(), u0.end());
  base::CancelCounter cancel;
  for (std::uint64_t k = 1; k <= n_t; ++k) {
    cancel.add(m);
    const std::span<double> u_new = repeat_row(out, k - 1);
    const double* u = out.u.data() + (k - 1) * m;
    for (std::size_t i = 1; i + 1 < m; ++i) u_new[i] = u[i] + r * (u[i + 1] - 2.0 * u[i] + u[i - 1]);
    apply(u_new, left, right, dx);
  }
  return out;
}

PdeResult wave_equation_1d(PointFn initial_u, PointFn initial_ut, std::pair<double, double> x_range,
                           std::uint64_t n_x, double t_final, std::uint64_t n_t, double c, BoundaryCondition left,
                           BoundaryCondition right) {
  check_time_grid(n_x, n_t, t_final);
  if (!(c > 0.0)) throw OptimError::invalid_parameter("c", "must be positive");
  std::vector<double> x = grid(x_range, n_x);
  const double dx = x[1] - x[0];
  const double dt = t_final / static_cast<double>(n_t);
  const double courant = c * dt / dx;
  if (!(courant <= kMaxCourant)) throw OptimError::invalid_parameter("n_t", "CFL condition violated: c*dt/dx must be <= 1");
  const double c2 = courant * courant;

  PdeResult out = time_levels(std::move(x), n_t, dt);
  const std::size_t m = out.x.size();
  std::vector<double> u0(m);
  for (std::size_t i = 0; i < m; ++i) u0[i] = initial_u(out.x[i]);
  apply(u0, left, right, dx);
  out.u.insert(out.u.end(), u0.begin(), u0.end());

  // The first step takes the initial velocity and half the curvature term.
  {
    const std::span<double> u1 = repeat_row(out, 0);
    const double* u = out.u.data();
    for (std::size_t i = 1; i + 1 < m; ++i)
      u1[i] = u[i] + dt * initial_ut(out.x[i]) + 0.5 * c2 * (u[i + 1] - 2.0 * u[i] + u[i - 1]);
    apply(u1, left, right, dx);
  }
  base::CancelCounter cancel;
  for (std::uint64_t k = 2; k <= n_t; ++k) {
    cancel.add(m);
    const std::span<double> u_new = repeat_row(out, k - 1);
    const double* u = out.u.data() + (k - 1) * m;
    const double* u_prev = out.u.data() + (k - 2) * m;
    for (std::size_t i = 1; i + 1 < m; ++i)
      u_new[i] = 2.0 * u[i] - u_prev[i] + c2 * (u[i + 1] - 2.0 * u[i] + u[i - 1]);
    apply(u_new, left, right, dx);
  }
  return out;
}

PdeResult laplace_2d(BoundaryFn boundary, std::pair<double, double> x_range, std::pair<double, double> y_range,
                     std::uint64_t n_x, std::uint64_t n_y, std::uint64_t max_iter, double tol) {
  if (n_x < 3) throw OptimError::invalid_parameter("n_x", "need at least 3 grid points in x");
  if (n_y < 3) throw OptimError::invalid_parameter("n_y", "need at least 3 grid points in y");
  if (max_iter == 0) throw OptimError::invalid_parameter("max_iter", "must be at least 1");
  if (!(tol > 0.0)) throw OptimError::invalid_parameter("tol", "must be positive");

  // The grid, its held-point flags and the two axes.
  const std::uint64_t cells = base::bytes_for(n_y, n_x);
  base::require_memory(base::bytes_plus(base::bytes_for(cells, sizeof(double) + 1),
                                        grid_bytes(base::bytes_plus(n_x, n_y), 1)),
                       "a grid of " + std::to_string(n_x) + " x " + std::to_string(n_y) + " points");
  PdeResult out;
  const auto size = static_cast<std::size_t>(cells);
  out.x = grid(x_range, n_x);
  out.t = grid(y_range, n_y);
  out.u.assign(size, 0.0);
  std::vector<unsigned char> held_flags(size, 0);
  const std::size_t w = n_x;
  // The points no sweep changes: the caller's fixed points, and the edge
  // points left free, which stay at 0. The lowest and highest of their values.
  double low = std::numeric_limits<double>::infinity(), high = -low;
  base::CancelCounter cancel;
  for (std::size_t j = 0; j < n_y; ++j) {
    cancel.add(n_x);
    const bool edge_row = j == 0 || j + 1 == n_y;
    for (std::size_t i = 0; i < n_x; ++i) {
      double held = 0.0;
      if (const std::optional<double> v = boundary(out.x[i], out.t[j])) {
        if (!std::isfinite(*v)) throw OptimError::non_finite("laplace_2d boundary");
        out.u[j * w + i] = *v;
        held = *v;
      } else if (!edge_row && i != 0 && i + 1 != n_x) {
        continue;
      }
      held_flags[j * w + i] = 1;
      low = std::min(low, held);
      high = std::max(high, held);
    }
  }
  if (low > high) low = high = 0.0;  // no point is held at all

  // Laplace's equation holds for a·u + c whenever it holds for u, and so do
  // the sweeps: they run on u less the middle of the held values, each free
  // point starting there, and a sweep's change is measured against half their
  // spread, the farthest a held value lies from that middle. Halves are taken
  // before the difference, which then cannot overflow; a grid whose held
  // values are centred on 0 runs as it is.
  const double ref = 0.5 * low + 0.5 * high;
  const double half_spread = 0.5 * high - 0.5 * low;
  const double settled = tol * half_spread;
  // Near the top of the range the sum of four neighbours overflows; their
  // quarters add up to the same value.
  const bool quarters = half_spread > std::numeric_limits<double>::max() / 4.0;
  const auto [steps, settled_now] =
      ref == 0.0 ? sweep<false>(out.u, held_flags, w, n_y, 0.0, settled, quarters, max_iter, cancel)
                 : sweep<true>(out.u, held_flags, w, n_y, ref, settled, quarters, max_iter, cancel);
  out.steps = steps;
  out.converged = settled_now;
  return out;
}

}  // namespace ondrel_optim::pde::finite_diff
