/*
 * Resolves method names and runs a complete interpolation in one call. Both name functions share
 * one lookup over constant tables, and the parse functions build on them, turning a miss into an
 * exception. interp1d and interp2d construct a temporary interpolator, evaluate the queries on it
 * and let it die with the return statement, so no fitted state survives between calls.
 */
#include "ondrel_optim/interpolate/interp.hpp"

#include <string>

#include "base/unicode.hpp"
#include "ondrel_optim/interpolate/bicubic.hpp"
#include "ondrel_optim/interpolate/bilinear.hpp"
#include "ondrel_optim/interpolate/bspline.hpp"
#include "ondrel_optim/interpolate/cubic_spline.hpp"
#include "ondrel_optim/interpolate/linear.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_optim::interpolate {

namespace {

// Keys must be written in lower case, since lookup lowers just the caller's name. Aliases are
// extra rows with the same value.
constexpr std::pair<std::string_view, Interp1dMethod> kInterp1dNames[] = {
    {"linear", Interp1dMethod::Linear},   {"cubic", Interp1dMethod::Cubic},
    {"cubic_spline", Interp1dMethod::Cubic}, {"bspline", Interp1dMethod::BSpline},
    {"b-spline", Interp1dMethod::BSpline},
};
constexpr std::pair<std::string_view, Interp2dMethod> kInterp2dNames[] = {
    {"bilinear", Interp2dMethod::Bilinear},
    {"bicubic", Interp2dMethod::Bicubic},
};

// Scans the table in order and returns the first equal entry. "Cubic" is lowered to "cubic" and
// matches, while "cubic " with a trailing space does not, as nothing is trimmed.
template <class M, std::size_t N>
std::optional<M> lookup(const std::pair<std::string_view, M> (&table)[N], std::string_view name) {
  std::string lowered;
  base::unicode::CaseMapper().append_lower(lowered, name);
  for (const auto& [text, method] : table)
    if (lowered == text) return method;
  return std::nullopt;
}

// Accepts any type with a two-argument eval. The const reference may bind to a temporary, which
// lives until the call has returned its values.
template <class Interpolator>
std::vector<double> eval_all(const Interpolator& f, std::span<const std::pair<double, double>> query) {
  std::vector<double> out = voveve_zida::tensor::buffer::reserved<double>(query.size());
  for (const auto& [x, y] : query) out.push_back(f.eval(x, y));
  return out;
}

}  // namespace

std::optional<Interp1dMethod> interp1d_method_named(std::string_view name) { return lookup(kInterp1dNames, name); }
std::optional<Interp2dMethod> interp2d_method_named(std::string_view name) { return lookup(kInterp2dNames, name); }

// The message lists one spelling per method, though the aliases in the table are accepted too.
Interp1dMethod parse_interp1d_method(std::string_view name) {
  if (auto method = interp1d_method_named(name)) return *method;
  throw OptimError::refused("method must be 'linear', 'cubic', or 'bspline'");
}
Interp2dMethod parse_interp2d_method(std::string_view name) {
  if (auto method = interp2d_method_named(name)) return *method;
  throw OptimError::refused("method must be 'bilinear' or 'bicubic'");
}

std::vector<double> interp1d(std::span<const double> xs, std::span<const double> ys,
                             std::span<const double> query, Interp1dMethod method) {
  switch (method) {
    case Interp1dMethod::Linear:
      return linear::Linear1d(xs, ys, ExtrapolateMode::Error).eval_many(query);
    case Interp1dMethod::Cubic:
      return cubic_spline::CubicSpline(xs, ys, cubic_spline::SplineBoundary::natural(), ExtrapolateMode::Error)
          .eval_many(query);
    case Interp1dMethod::BSpline:
      // Degree 3 needs at least four points, because fit refuses n <= degree; the linear method
      // accepts two and the cubic spline three.
      return bspline::BSpline::fit(xs, ys, 3, ExtrapolateMode::Error).eval_many(query);
  }
  // Reached only when method holds a value outside the enumerators; the result is then empty,
  // whatever the number of queries.
  return {};
}

std::vector<double> interp2d(std::vector<double> xs, std::vector<double> ys, Grid zs,
                             std::span<const std::pair<double, double>> query, Interp2dMethod method) {
  switch (method) {
    case Interp2dMethod::Bilinear:
      return eval_all(bilinear::Bilinear2d(std::move(xs), std::move(ys), std::move(zs), ExtrapolateMode::Error),
                      query);
    case Interp2dMethod::Bicubic:
      // Just the axes are moved; zs is passed as the local parameter, which outlives the
      // evaluation.
      return eval_all(bicubic::Bicubic2d(std::move(xs), std::move(ys), zs, ExtrapolateMode::Error), query);
  }
  return {};
}

}  // namespace ondrel_optim::interpolate
