#pragma once
// Nelder-Mead: a derivative-free simplex search with reflection 1, expansion 2,
// inside contraction 1/2 and shrink 1/2.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ondrel_optim/minimize/minimize.hpp"

namespace ondrel_optim::minimize::nelder_mead {

// Minimises f from x0, whose data is read in row-major order whatever its
// shape; the result's x has shape [n] and no gradient. A simplex that is
// within its size test only by the grid floor (a few spacings of doubles
// wider than xtol) is checked against f: where a step of that floor along a
// coordinate still lowers f by more than f varies over the simplex and beyond
// the rounding of f(best), the search restarts once from the best vertex, and
// a second such collapse ends it unconverged (Stop::Stagnated). Raises
// InvalidParameter `x0` for an empty x0 (a simplex needs a second vertex to
// move).
MinimizeResult nelder_mead(Objective f, const Tensor<double>& x0, const MinimizeOptions& options);

// f at a new 1-D tensor copied from the point; the counter is raised before the call.
double eval_point(Objective f, std::span<const double> point, std::size_t n, std::uint64_t& evals);

// Orders the vertices by value, in place, by selection: among equal values the
// earlier keeps its place, and a comparison with NaN never moves a vertex.
void sort_simplex(std::vector<std::vector<double>>& vertices, std::vector<double>& values, std::size_t n);

}  // namespace ondrel_optim::minimize::nelder_mead
