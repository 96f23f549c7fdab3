#pragma once
// Discrete Fourier transforms of any length, one- and two-dimensional,
// forward (unscaled, exp(−2πi·jk/N)) and inverse (scaled by 1/N).
//
// Complex data is a Tensor<f64> whose last axis holds (re, im): [N, 2] for a
// vector, [M, N, 2] for a matrix. Inside, a transform works in place on two
// separate vectors of real and imaginary parts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::fft {

using tensor::Tensor;

Tensor<double> fft(const Tensor<double>& x);
Tensor<double> ifft(const Tensor<double>& x);
Tensor<double> fft2(const Tensor<double>& x);
Tensor<double> ifft2(const Tensor<double>& x);
// The first ⌊N/2⌋ + 1 bins of the forward transform of N reals ([⌊N/2⌋+1, 2]).
Tensor<double> rfft(const Tensor<double>& x);
// n reals from the K = ⌊n/2⌋ + 1 leading bins of a Hermitian spectrum.
Tensor<double> irfft(const Tensor<double>& x, std::size_t n);

// In-place transform of any length: radix-2, mixed radix 2/3/5/7, or chirp-z.
void fft_general(std::span<double> re, std::span<double> im, bool inverse);
// In-place iterative radix-2 transform; the length must be a power of two.
void fft_radix2(std::span<double> re, std::span<double> im, bool inverse);
// The prime factors of n (ascending, repeated) when all are 2, 3, 5 or 7;
// the empty list for n ≤ 1; nothing otherwise.
std::optional<std::vector<std::size_t>> factor_small(std::size_t n);

// The kinds of transform whose memory a caller can ask for ahead.
enum class Kind { complex, real, inverse_real };
// Throws MemoryLimit, naming the transform and its length, when the working
// set of a transform of length n of that kind (fft/ifft, rfft, irfft: all
// that it allocates besides its input), plus `held` values its caller keeps
// beside it, does not fit. Every transform asks this itself before any work;
// a caller that prepares a long input first asks it before that.
void require_memory(Kind kind, std::size_t n, std::uint64_t held = 0);

std::pair<std::vector<double>, std::vector<double>> unpack_complex(std::span<const double> data,
                                                                   std::size_t n);
Tensor<double> pack_complex(std::span<const double> re, std::span<const double> im, std::size_t n);

}  // namespace voveve_zida::fft
