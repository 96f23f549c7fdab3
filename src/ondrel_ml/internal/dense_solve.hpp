#pragma once
// The small dense solver the local explanations fit with: Gaussian
// elimination with partial pivoting on a row-major n x n system. Not
// voveve_zida's LU solver, which throws on a singular system: the explanations'
// rank-deficient fits still need numbers, and their results stay as they are.
#include <cstddef>
#include <vector>

namespace ondrel_ml::internal {

// Solves a x = b in place (a and b are overwritten). The pivot of a column is
// the first row of largest magnitude; a column whose pivot is below 2^-52 in
// magnitude is not eliminated, and back substitution gives 0 wherever the
// diagonal is not above 2^-52, so a singular system still yields numbers.
std::vector<double> solve_pivoted(std::vector<double>& a, std::vector<double>& b, std::size_t n);

}  // namespace ondrel_ml::internal
