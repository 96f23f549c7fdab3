#pragma once
// Ordering services of the statistics library: its one stable ascending order
// (a value comes before another only if it is less, so NaN is tied with
// everything) and selection of order statistics in that order. NaN-free data
// sort through base::sort, which gives the same order.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/sort.hpp"

namespace rovezi_rador::internal {

bool has_nan(std::span<const double> values);

// InvalidParameter {name, "must not contain NaN"} where values hold a NaN:
// the rank and distribution statistics order their values, a NaN has no place
// in that order, and an answer formed around it would look like an ordinary one.
void require_no_nan(std::span<const double> values, std::string_view name);

using base::sort::stable_merge_sort;

// The values that the stable ascending order of `values` places at the given
// positions (each below values.size()), written to out[i] for positions[i].
// NaN-free data is selected in linear time; the sign of a selected zero is
// the one the stable order would show (zeros keep their input order).
// Sorts NaN-free values ascending, a run of them at a time with a
// cancellation check between runs and between merges. Equal values may take
// any order among themselves (as std::sort's), which only the sign of a zero
// can show.
void sort_interruptible(std::vector<double>& values);


void order_statistics(std::span<const double> values, std::span<const std::size_t> positions,
                      std::span<double> out);

}  // namespace rovezi_rador::internal
