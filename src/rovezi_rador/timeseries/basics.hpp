#pragma once
// Building blocks of the time-series side of the statistics library:
// differencing, sample autocorrelations, the augmented Dickey-Fuller test, an
// additive seasonal decomposition and the small dense solver that the test
// and the seasonal model share. A series is a slice in time order (index 0 is
// the oldest value); NaN and infinities are not checked and flow through.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace rovezi_rador::timeseries {

// d passes of x[i + 1] - x[i]; each pass is one value shorter, and a series of
// fewer than two values becomes empty.
std::vector<double> difference(std::span<const double> data, std::size_t d);
// d passes of x[i + period] - x[i]; a series not longer than period becomes
// empty. A period of 0 gives zeros of the input's length.
std::vector<double> seasonal_difference(std::span<const double> data, std::size_t period, std::size_t d);

// Autocorrelations at lags 0 .. min(max_lag, n - 1), all divided by the same
// lag-0 sum of squares; all zeros when that sum is not positive (a constant
// series, NaN in the data). InsufficientData below two values.
std::vector<double> acf(std::span<const double> data, std::size_t max_lag);
// Partial autocorrelations for the same lags by the Durbin-Levinson recursion;
// orders whose denominator falls below 1e-15 stay 0.
std::vector<double> pacf(std::span<const double> data, std::size_t max_lag);

struct AdfResult {
  double statistic;   // t statistic of the lagged level
  std::size_t n_lags;  // lagged differences in the regression
  std::size_t n_obs;   // regression rows
  bool reject_null;   // statistic below the 5 % critical value
};

// The 5 % critical value of the regression with a constant.
inline constexpr double kAdfCriticalValue = -2.86;

// Regresses the first differences on a constant, the lagged level and p lagged
// differences. Without max_lags p follows floor(12 * (n / 100)^(1/4)); either
// bound is cut to n / 3. A NaN or infinite value anywhere in the series gives
// a NaN statistic, which does not reject; a constant series has no lagged
// level to test (SingularMatrix).
AdfResult adf_test(std::span<const double> data, std::optional<std::size_t> max_lags);

struct SeasonalDecomposition {
  std::vector<double> trend;     // NaN where the centred average is undefined
  std::vector<double> seasonal;  // defined everywhere, sums to 0 over a period
  std::vector<double> residual;  // NaN where trend is
};

// Additive decomposition by a centred moving average; an even period averages
// two neighbouring (period + 1)-value means.
SeasonalDecomposition seasonal_decompose(std::span<const double> data, std::size_t period);

// Pivots smaller than this count as zero in the dense solves.
inline constexpr double kPivotTolerance = 1e-15;

// Solves the n x n row-major system a x = b by Gaussian elimination with
// partial pivoting; SingularMatrix when a pivot falls below kPivotTolerance.
// The caller guarantees a.size() == n * n and b.size() == n.
// Not voveve_zida's LU solver, which refuses pivots below 1000·epsilon rather
// than 1e-15 and substitutes in another order: the fits built on this one
// would change.
std::vector<double> solve_linear_system(std::span<const double> a, std::span<const double> b, std::size_t n);

}  // namespace rovezi_rador::timeseries
