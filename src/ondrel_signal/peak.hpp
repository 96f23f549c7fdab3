#pragma once
// Local maxima of a 1-D signal and how far each stands out.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "ondrel_signal/samples.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_signal::peak {

using voveve_zida::Tensor;

// Indices i (1 ≤ i ≤ n − 2, increasing) with x[i] strictly above both
// neighbours: edges and flat tops are never peaks. A peak below min_height is
// dropped (one exactly at it stays); with min_distance > 0, walking left to
// right, a peak closer than min_distance to the last kept one is dropped, so
// of two close peaks the earlier always stays, whatever their heights. A
// min_height that is not finite is refused (InvalidParameter `min_height`).
std::vector<std::size_t> find_peaks(Samples x, std::optional<double> min_height,
                                    std::optional<std::size_t> min_distance);
std::vector<std::size_t> find_peaks(const Tensor<double>& x, std::optional<double> min_height,
                                    std::optional<std::size_t> min_distance);

// For each index p, in the given order: x[p] minus the higher of the lowest
// values reachable on either side without passing a sample above x[p].
// InvalidParameter {"peaks", "peak index out of bounds"} for p ≥ n.
std::vector<double> peak_prominences(Samples x, std::span<const std::size_t> peaks);
std::vector<double> peak_prominences(const Tensor<double>& x, std::span<const std::size_t> peaks);

}  // namespace ondrel_signal::peak
