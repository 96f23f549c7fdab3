#pragma once
// The Python face of the statistics library: the argument kinds every
// statistics binding shares and the binding bodies that the registration
// table of `stats` (stats.cpp) lists. A StatsError reaches Python as
// ValueError with its display text (errors.cpp).
#include <cstdint>
#include <string>
#include <vector>

#include "dizidoda/py.hpp"
#include "dizidoda/tensor.hpp"

namespace dizidoda::stats {

// A numeric list: any sequence except a str (lists, tuples, ranges, ...),
// read item by item through the float protocol.
struct Values {
  std::vector<double> v;
};
// A text argument: only a str.
struct Text {
  std::string s;
};
// A list of flags: each item True, False or a NumPy boolean (ints refused).
struct BoolFlags {
  std::vector<std::uint8_t> v;
};

// Adds the module-level functions that live at the top of `_native`.
void add_summary_functions(py::Module& m);
// The seventeen distribution classes, in the order of __all__ (stats_distributions.cpp).
void add_distribution_classes(py::Module& m);
// The time-series functions and the ARIMA, SARIMAX and smoothing classes,
// in the order of __all__; the rolling-feature function, which comes last
// (stats_timeseries.cpp).
void add_timeseries(py::Module& m);
void add_feature_extraction(py::Module& m);
// The Prophet class, after the smoothing class; the GARCH and VAR classes,
// after the Kalman filter (stats_forecast.cpp).
void add_prophet_class(py::Module& m);
void add_garch_and_var_classes(py::Module& m);
// The hypothesis tests; the intervals, effect sizes and corrections; the
// survival functions: each group at its place in __all__ (stats_tests.cpp).
void add_test_functions(py::Module& m);
void add_interval_and_effect_functions(py::Module& m);
void add_survival_functions(py::Module& m);
// ols and glm; the KalmanFilter class; lmm (stats_models.cpp).
void add_regression_functions(py::Module& m);
void add_kalman_class(py::Module& m);
void add_lmm_function(py::Module& m);
// The sampler, diagnostics and optimiser rows; the anomaly detectors, right
// after them (stats_bayes.cpp).
void add_bayesian(py::Module& m);
void add_anomaly_functions(py::Module& m);
// Builds `stats`, fills it in the order of its __all__ and attaches it.
void register_module(py::Module& parent);

// ---- binding bodies, one per registration row ----
// Summaries and correlation (stats.cpp).
double mean(Values data);
double variance(Values data);
double std_dev(Values data);
double median(Values data);
double pearson(Values x, Values y);
double quantile(Values data, double q);
double skewness(Values data);
double kurtosis(Values data);
double variance_with_ddof(Values data, std::uint64_t ddof);
double std_dev_with_ddof(Values data, std::uint64_t ddof);
py::Ref describe(Values data);
double spearman(Values x, Values y);
double kendall(Values x, Values y);
py::Ref corr_matrix(const tensor::PyTensor& data, Text method);

}  // namespace dizidoda::stats

namespace dizidoda::py {
template <>
struct From<stats::Values> {
  static stats::Values convert(PyObject* o);
};
template <>
struct From<stats::BoolFlags> {
  static stats::BoolFlags convert(PyObject* o);
};
template <>
struct From<stats::Text> {
  static stats::Text convert(PyObject* o);
};
}  // namespace dizidoda::py
