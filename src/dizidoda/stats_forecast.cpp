// The GARCH, VAR and Prophet classes of `stats`. Each object owns one library
// model; `fit` borrows the object exclusively and, when it fails, leaves the
// model as it was; forecasts and tests borrow it shared.
#include <cstdint>
#include <limits>

#include "base/memory.hpp"
#include "dizidoda/stats.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/garch.hpp"
#include "rovezi_rador/prophet.hpp"
#include "rovezi_rador/var.hpp"

namespace dizidoda::stats {

using U64 = std::uint64_t;
namespace rr = rovezi_rador;

// The model changes only in garch_fit, which takes the object by non-const reference;
// garch_forecast takes it as const.
struct PyGarch {
  rr::garch::Garch model;
};
// Built from the order alone. The number of variables is not known until var_fit has seen the
// data, which is why var_forecast tests for a fit before reading it.
struct PyVarModel {
  rr::var::VarModel model;
};
// The settings are fixed when the object is made; fitting and predicting take only time points and
// values.
struct PyProphet {
  rr::prophet::Prophet model;
};

namespace {

PyGarch make_garch(U64 p, U64 q) { return PyGarch{rr::garch::Garch(p, q)}; }
void garch_fit(PyGarch& self, Values data) { self.model.fit(data.v); }
// For an unfitted model the zero-step call serves only to raise the library's own error. With the
// room check first, a huge step count would be reported instead of the missing fit.
py::Ref garch_forecast(const PyGarch& self, U64 steps) {
  // The unfitted model is refused before any room is reserved.
  if (!self.model.fitted()) return py::to_py(self.model.forecast_variance(0));
  py::require_room_for(steps, "a forecast of " + std::to_string(steps) + " steps");
  return py::to_py(self.model.forecast_variance(steps));
}

PyVarModel make_var(U64 order) { return PyVarModel{rr::var::VarModel(order)}; }
// Each item of data is one variable's whole series, not one time step.
void var_fit(PyVarModel& self, std::vector<Values> data) {
  std::vector<std::vector<double>> series;
  series.reserve(data.size());
  // Takes over the buffers of the argument, so the values are not copied on their way to the
  // library.
  for (Values& s : data) series.push_back(std::move(s.v));
  self.model.fit(series);
}
py::Ref var_forecast(const PyVarModel& self, U64 steps) {
  // As in garch_forecast, zero steps are asked for so that the library reports the missing fit.
  if (!self.model.fitted()) return py::to_py(self.model.forecast(0));
  const U64 k = self.model.n_vars();
  // The result has one value per variable and step, so both factors count: 3 variables over 100
  // steps make 300 values.
  py::require_room_for(base::bytes_for(k, steps), "a forecast of " + std::to_string(steps) + " steps");
  return py::to_py(self.model.forecast(steps));
}
// The order of the two arguments carries the question: cause = 0 and effect = 1 asks whether
// variable 0 helps to predict variable 1, and swapping them asks the reverse.
py::Ref var_granger(const PyVarModel& self, U64 cause, U64 effect) {
  const rr::var::GrangerResult r = self.model.granger_test(cause, effect);
  py::Dict d;
  d.set("f_statistic", r.f_statistic).set("p_value", r.p_value).set("significant", r.significant);
  return d.release();
}

PyProphet make_prophet(bool yearly_seasonality, bool weekly_seasonality, U64 n_changepoints,
                       double changepoint_prior_scale, double seasonality_prior_scale) {
  // Filled by field name and not by position, because the two flags and the two scales could
  // otherwise be swapped without a compile error. A setting not assigned here would keep the
  // library's default.
  rr::prophet::Settings s;
  s.yearly_seasonality = yearly_seasonality;
  s.weekly_seasonality = weekly_seasonality;
  s.n_changepoints = n_changepoints;
  s.changepoint_prior_scale = changepoint_prior_scale;
  s.seasonality_prior_scale = seasonality_prior_scale;
  return PyProphet{rr::prophet::Prophet(s)};
}
// The two sequences belong together item by item: y[i] is the value observed at time t[i].
void prophet_fit(PyProphet& self, Values t, Values y) { self.model.fit(t.v, y.v); }
py::Ref prophet_predict(const PyProphet& self, Values t_future) {
  // Works on a const model, so predicting leaves the fit as it is and can be repeated with other
  // time points.
  const rr::prophet::Forecast f = self.model.predict(t_future.v);
  py::Dict d;
  d.set("yhat", f.yhat).set("trend", f.trend).set("seasonality", f.seasonality);
  return d.release();
}

}  // namespace

// Registers Prophet alone; the other two model classes need the separate call below.
void add_prophet_class(py::Module& m) { m.add_class<PyProphet>(); }

void add_garch_and_var_classes(py::Module& m) {
  m.add_class<PyGarch>();
  m.add_class<PyVarModel>();
}

}  // namespace dizidoda::stats

namespace dstats = dizidoda::stats;

template <>
void dizidoda::py::define_class<dstats::PyGarch>(ClassBuilder<dstats::PyGarch>& c) {
  c.name("GARCH");
  c.doc("(p, q)", "GARCH(p,q) conditional volatility model.");
  c.constructor<&dstats::make_garch>();
  // Must be called before forecast, which refuses an unfitted model.
  c.method<&dstats::garch_fit>("fit", "($self, data)", "Fit the model to a series of returns.");
  c.method<&dstats::garch_forecast>("forecast", "($self, steps)",
                                "Forecast conditional variance for `steps` periods ahead.");
}

template <>
void dizidoda::py::define_class<dstats::PyVarModel>(ClassBuilder<dstats::PyVarModel>& c) {
  c.name("VAR");
  c.doc("(order)", "Vector Autoregression (VAR) model for multivariate time series.");
  c.constructor<&dstats::make_var>();
  c.method<&dstats::var_fit>("fit", "($self, data)",
                         "Fit the model to multivariate data (list of series, each of equal length).");
  // The outer list has one entry per variable, the same layout that fit takes.
  c.method<&dstats::var_forecast>("forecast", "($self, steps)", "Forecast `steps` steps ahead. Returns a list of series.");
  c.method<&dstats::var_granger>("granger_test", "($self, cause, effect)",
                             "Granger causality test: does variable `cause` Granger-cause `effect`?\n\n"
                             "Returns a dict with keys: `f_statistic`, `p_value`, `significant`.");
}

template <>
void dizidoda::py::define_class<dstats::PyProphet>(ClassBuilder<dstats::PyProphet>& c) {
  c.name("Prophet");
  // These defaults stand only in the signature text; make_prophet itself has none, so a new
  // default is set here.
  c.doc("(yearly_seasonality=True, weekly_seasonality=True, n_changepoints=25, changepoint_prior_scale=0.05, "
        "seasonality_prior_scale=10.0)",
        "Additive decomposable time series forecasting model with a piecewise-linear trend and Fourier seasonality.");
  c.constructor<&dstats::make_prophet>();
  c.method<&dstats::prophet_fit>("fit", "($self, t, y)", "Fit the model to time series data.");
  c.method<&dstats::prophet_predict>("predict", "($self, t_future)",
                                 "Predict at given time points.\n\n"
                                 "Returns a dict with keys: `yhat`, `trend`, `seasonality`.");
}
