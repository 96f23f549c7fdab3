// The time-series rows of `stats`: autocorrelations, the unit-root test, the
// seasonal decomposition, rolling features, and the ARIMA, SARIMAX and
// exponential-smoothing classes. Each class owns one library model; `fit`
// borrows the object exclusively and replaces the model's state in place,
// forecasts borrow it shared and never change it.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/memory.hpp"
#include "dizidoda/stats.hpp"
#include "rovezi_rador/timeseries/arima.hpp"
#include "rovezi_rador/timeseries/basics.hpp"
#include "rovezi_rador/timeseries/smoothing.hpp"
#include "rovezi_rador/ts_features.hpp"

namespace dizidoda::stats {

namespace ts = rovezi_rador::timeseries;
namespace tf = rovezi_rador::ts_features;
using U64 = std::uint64_t;

// Exposes the library's time-series functions and its three forecasting models to Python. Each
// small struct holds one model; a make function builds it, a fit function feeds it data, and
// forecasts pass through one helper that checks memory before computing. The free functions
// convert library results to lists or dicts, and two of them save work on large outputs by sharing
// float objects or pausing the garbage collector. The class bindings sit outside the namespace,
// and the functions at the end register everything with a module.
struct PyARIMA {
  ts::Arima model;
};
struct PySarimax {
  ts::Sarimax model;
};
struct PyExponentialSmoothing {
  ts::ExponentialSmoothing model;
};

namespace {

py::Ref acf(Values data, U64 max_lag) { return py::to_py(ts::acf(data.v, max_lag)); }

py::Ref pacf(Values data, U64 max_lag) { return py::to_py(ts::pacf(data.v, max_lag)); }

// An empty `max_lags` leaves the lag choice to the library, and `n_lags` in the result reports the
// lag count. The null hypothesis of this test is a unit root, so a true `reject_null` speaks for
// stationarity.
py::Ref adf_test(Values data, std::optional<U64> max_lags) {
  const ts::AdfResult r = ts::adf_test(data.v, max_lags);
  py::Dict d;
  d.set("statistic", r.statistic).set("n_lags", r.n_lags).set("n_obs", r.n_obs).set("reject_null", r.reject_null);
  return d.release();
}

// The seasonal component repeats with the period: one float object per phase,
// shared by every position of that phase.
py::Ref periodic_list(const std::vector<double>& v, std::size_t period) {
  // A series shorter than one period has fewer phases than the period: 5 values with period 12
  // give 5, which keeps the iterator range below inside the vector.
  const std::size_t phases = std::min<std::size_t>(period, v.size());
  const py::Ref one_period = py::to_py(std::vector<double>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(phases)));
  // With 7 values and period 3, only three floats exist and position 5 reuses phase 5 % 3 = 2.
  return py::list_of(v.size(), [&](std::size_t i) {
    // PyList_GET_ITEM hands out a borrowed reference, so each position must take its own. The
    // floats then outlive `one_period`, which is dropped on return.
    return py::Ref::borrow(PyList_GET_ITEM(one_period.get(), static_cast<Py_ssize_t>(i % phases)));
  });
}

py::Ref seasonal_decompose(Values data, U64 period) {
  const ts::SeasonalDecomposition r = ts::seasonal_decompose(data.v, period);
  py::Dict d;
  // The period given to periodic_list must be the one used for the decomposition, or positions
  // would share the wrong values.
  d.set("trend", r.trend).set("seasonal", periodic_list(r.seasonal, period)).set("residual", r.residual);
  return d.release();
}

// Pauses the cyclic collector while a large tree of fresh lists is built:
// none of them can be part of a cycle, and without the pause every few
// hundred lists would set off a collection that walks the whole heap.
class CollectorPause {
 public:
  // PyGC_Disable returns the previous state, 1 if the collector was running, so one call both
  // switches it off and records what to restore.
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  // Switches the collector back on only if this object turned it off, so a program that had
  // disabled it keeps it disabled and an inner pause leaves the restart to the outer one. Being a
  // destructor, it also runs when building a list throws.
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  // A copy would carry the same flag and enable the collector a second time, possibly while
  // another pause was still meant to hold.
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

py::Ref extract_features(Values data, U64 window_size) {
  const tf::FeatureTable t = tf::extract_default_features(data.v, window_size);
  py::Dict d;
  d.set("feature_names", t.names);
  {
    // The inner braces end the pause as soon as the table is built, before the dict is handed
    // back.
    const CollectorPause pause;
    d.set("features", py::list_of(t.n_rows, [&](std::size_t i) {
      // A view into `t`, not a copy; `t` must stay alive until the rows have been converted.
      const std::span<const double> row = t.row(i);
      return py::list_of(row.size(), [&](std::size_t j) { return py::to_py(row[j]); });
    }));
  }
  return d.release();
}

// A forecast list of `steps` floats must fit in memory before it is computed.
py::Ref forecast_list(U64 steps, auto&& compute) {
  // `steps` comes straight from the caller and can be any 64-bit count, so the check runs before
  // `compute` is called at all.
  py::require_room_for(steps, "a forecast of " + std::to_string(steps) + " steps");
  return py::to_py(compute());
}

PyARIMA make_arima(U64 p, U64 d, U64 q) { return PyARIMA{ts::Arima(p, d, q)}; }
void arima_fit(PyARIMA& s, Values data) { s.model.fit(data.v); }
// Python sees this as `predict`, while the other two classes call the same operation `forecast`.
py::Ref arima_predict(const PyARIMA& s, U64 steps) {
  return forecast_list(steps, [&] { return s.model.forecast(steps); });
}

// All seven parameters have the same type, so a swapped pair would still compile. The order is p,
// d, q, their seasonal counterparts, then the period, and it must match the signature text in the
// class binding.
PySarimax make_sarimax(U64 p, U64 d, U64 q, U64 sp, U64 sd, U64 sq, U64 period) {
  return PySarimax{ts::Sarimax(p, d, q, sp, sd, sq, period)};
}
void sarimax_fit(PySarimax& s, Values data) { s.model.fit(data.v); }
py::Ref sarimax_forecast(const PySarimax& s, U64 steps) {
  return forecast_list(steps, [&] { return s.model.forecast(steps); });
}

// The method name is parsed before any model is built. The defaults, such as alpha=0.3, appear
// only in the signature text of the class binding and not in this parameter list.
PyExponentialSmoothing make_smoothing(Text method, double alpha, double beta, double gamma, U64 season_length) {
  const auto m = ts::parse_smoothing_method(method.s);
  return PyExponentialSmoothing{ts::ExponentialSmoothing::of_method(m, alpha, beta, gamma, season_length)};
}
void smoothing_fit(PyExponentialSmoothing& s, Values data) { s.model.fit(data.v); }
py::Ref smoothing_forecast(const PyExponentialSmoothing& s, U64 steps) {
  return forecast_list(steps, [&] { return s.model.forecast(steps); });
}

}  // namespace

}  // namespace dizidoda::stats

namespace dstats = dizidoda::stats;

// A specialisation of a dizidoda::py template has to be written in a namespace that encloses it,
// which dizidoda::stats does not, so that namespace is closed first. The functions in the unnamed
// namespace can still be reached through the `dstats` alias.
template <>
void dizidoda::py::define_class<dstats::PyARIMA>(ClassBuilder<dstats::PyARIMA>& c) {
  c.name("ARIMA");
  c.doc("(p, d, q)", "ARIMA(p, d, q) time series model.");
  c.constructor<&dstats::make_arima>();
  c.method<&dstats::arima_fit>("fit", "($self, data)", "Fit the model to data.");
  c.method<&dstats::arima_predict>("predict", "($self, steps)", "Forecast `steps` steps ahead.");
}

template <>
void dizidoda::py::define_class<dstats::PySarimax>(ClassBuilder<dstats::PySarimax>& c) {
  c.name("SARIMAX");
  c.doc("(order_p, order_d, order_q, seasonal_p, seasonal_d, seasonal_q, seasonal_period)",
        "SARIMAX model: Seasonal ARIMA with optional exogenous variables.");
  c.constructor<&dstats::make_sarimax>();
  c.method<&dstats::sarimax_fit>("fit", "($self, data)", "Fit the model to data (no exogenous variables).");
  c.method<&dstats::sarimax_forecast>("forecast", "($self, steps)",
                                  "Forecast `steps` steps ahead (no exogenous variables).");
}

template <>
void dizidoda::py::define_class<dstats::PyExponentialSmoothing>(ClassBuilder<dstats::PyExponentialSmoothing>& c) {
  c.name("ExponentialSmoothing");
  c.doc("(method, alpha=0.3, beta=0.1, gamma=0.1, season_length=12)",
        "Exponential smoothing models: simple, Holt (double), or Holt-Winters (triple).");
  c.constructor<&dstats::make_smoothing>();
  c.method<&dstats::smoothing_fit>("fit", "($self, data)", "Fit the model to data.");
  c.method<&dstats::smoothing_forecast>("forecast", "($self, steps)", "Forecast `steps` steps ahead.");
}

namespace dizidoda::stats {

void add_timeseries(py::Module& m) {
  m.add_function<&acf>("acf", "(data, max_lag)", "Autocorrelation function (ACF) for lags 0..max_lag.");
  m.add_function<&pacf>("pacf", "(data, max_lag)", "Partial autocorrelation function (PACF) for lags 0..max_lag.");
  m.add_function<&adf_test>("adf_test", "(data, max_lags=None)",
                            "Augmented Dickey-Fuller test for stationarity.\n\n"
                            "Returns a dict with keys: `statistic`, `n_lags`, `n_obs`, `reject_null`.");
  m.add_function<&seasonal_decompose>("seasonal_decompose", "(data, period)",
                                      "Additive seasonal decomposition.\n\n"
                                      "Returns a dict with keys: `trend`, `seasonal`, `residual`.");
  m.add_class<PyARIMA>();
  m.add_class<PySarimax>();
  m.add_class<PyExponentialSmoothing>();
}

// Kept apart from add_timeseries, so the caller can place feature extraction on its own.
void add_feature_extraction(py::Module& m) {
  m.add_function<&extract_features>("extract_features", "(data, window_size)",
                                    "Extract default time series features using rolling windows.\n\n"
                                    "Returns a dict with keys: `feature_names`, `features`.");
}

}  // namespace dizidoda::stats
