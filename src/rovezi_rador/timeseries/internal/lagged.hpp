#pragma once
// The two sliding kernels of the time-series basics. Each keeps, for every
// output, the plain left-to-right order of its sum (started at -0.0), so the
// results equal the textbook loops to the bit; the speed comes from running
// many such sums side by side.
#include <cstddef>
#include <span>
#include <vector>

namespace rovezi_rador::timeseries::internal {

// out[k] = sum over t = k .. n-1 of d[t] * d[t - k], for k = 0 .. lags
// (lags < d.size()).
std::vector<double> lagged_products(std::span<const double> d, std::size_t lags);

// out[j] = (x[j] + x[j+1] + ... + x[j + 2h]) / (2h + 1) for every j of out
// (out.size() + 2h <= x.size()): the mean of the window centred on j + h.
void centred_means(std::span<const double> x, std::size_t h, std::span<double> out);

}  // namespace rovezi_rador::timeseries::internal
