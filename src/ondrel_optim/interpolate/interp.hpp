#pragma once
// One-call interpolation: build the interpolator with the mode Error, evaluate
// every query, drop it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrel_optim/interpolate/grid.hpp"

namespace ondrel_optim::interpolate {

enum class Interp1dMethod : std::uint8_t { Linear = 0, Cubic = 1, BSpline = 2 };
enum class Interp2dMethod : std::uint8_t { Bilinear = 0, Bicubic = 1 };

// The method a name stands for, compared whole after full Unicode
// lower-casing: "linear"; "cubic", "cubic_spline"; "bspline", "b-spline".
// Empty for any other name.
std::optional<Interp1dMethod> interp1d_method_named(std::string_view name);
// "bilinear" or "bicubic", lower-cased likewise.
std::optional<Interp2dMethod> interp2d_method_named(std::string_view name);
// The same two, refusing any other name.
Interp1dMethod parse_interp1d_method(std::string_view name);
Interp2dMethod parse_interp2d_method(std::string_view name);

// The values at every query, in order: Linear1d, the natural CubicSpline or the
// cubic BSpline. A construction failure, or the first failing query, is thrown
// (no partial result); with no queries the interpolator is still built, so bad
// data still fails.
std::vector<double> interp1d(std::span<const double> xs, std::span<const double> ys,
                             std::span<const double> query, Interp1dMethod method);

// The values at every (x, y) query, in order, by Bilinear2d or Bicubic2d.
std::vector<double> interp2d(std::vector<double> xs, std::vector<double> ys, Grid zs,
                             std::span<const std::pair<double, double>> query, Interp2dMethod method);

}  // namespace ondrel_optim::interpolate
