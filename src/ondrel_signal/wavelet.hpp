#pragma once
// One level of the discrete wavelet transform with the Haar filter pair
// h = [c, c], g = [c, -c], c = 0.7071067811865475 (one step below the double
// nearest 1/sqrt(2), so analysis followed by synthesis scales by 2c², just
// under 1).
#include <string_view>
#include <utility>

#include "ondrel_signal/samples.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_signal::wavelet {

using voveve_zida::Tensor;

inline constexpr double kHaar = 0.7071067811865475;

// Whether the name selects the Haar filters: "haar" or "db1" in any case
// (the only wavelet there is).
bool is_haar_name(std::string_view name) noexcept;

// (approximation, detail), each of ceil(n / 2) values; an odd-length signal
// is extended by one zero. Signals of fewer than 2 samples are refused.
std::pair<Tensor<double>, Tensor<double>> dwt(Samples x);
std::pair<Tensor<double>, Tensor<double>> dwt(const Tensor<double>& x);
// 2k samples from k approximation and k detail values (not trimmed: an odd
// original length comes back with a trailing reconstructed zero).
Tensor<double> idwt(Samples approx, Samples detail);
Tensor<double> idwt(const Tensor<double>& approx, const Tensor<double>& detail);

}  // namespace ondrel_signal::wavelet
