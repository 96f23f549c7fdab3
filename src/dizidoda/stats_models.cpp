// The regression functions (ols, glm, lmm) and the KalmanFilter class of `stats`.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dizidoda/stats.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/glm.hpp"
#include "rovezi_rador/kalman.hpp"
#include "rovezi_rador/mixed_effects.hpp"
#include "rovezi_rador/regression.hpp"

namespace dizidoda::stats {

namespace rg = rovezi_rador::glm;
using voveve_zida::tensor::Tensor;

// One library filter for the life of the Python object.
struct PyKalmanFilter {
  // Carries the running estimate. predict and update change it in place, so the order of calls
  // matters, while state only reads it.
  rovezi_rador::kalman::KalmanFilter filter;
};

namespace {

// A flat row-major list as a [rows, cols] tensor; a wrong length is the
// core's shape error.
Tensor<double> matrix(std::vector<double> flat, std::size_t rows, std::size_t cols) {
  // Element (r, c) comes from position r * cols + c: the list 1, 2, 3, 4 as a 2 by 2 matrix has
  // the rows 1, 2 and 3, 4. The vector is moved in, so callers give up their buffer.
  return Tensor<double>::from_vec(std::move(flat), {rows, cols});
}

// This tolerance and the iteration limit below are not offered to Python. The iterations and
// converged entries of the lmm result tell how a run ended under them.
constexpr double kLmmTolerance = 1e-6;
constexpr std::size_t kLmmMaxIterations = 100;

}  // namespace

// Python passes the design matrix as a tensor, read as doubles through as_f64, while y is a plain
// sequence of numbers.
py::Ref ols(const tensor::PyTensor& x, Values y) {
  const auto r = rovezi_rador::regression::ols(tensor::as_f64(x), y.v);
  py::Dict d;
  d.set("coefficients", r.coefficients).set("std_errors", r.std_errors).set("t_statistics", r.t_statistics);
  d.set("p_values", r.p_values).set("r_squared", r.r_squared).set("r_squared_adj", r.r_squared_adj);
  d.set("f_statistic", r.f_statistic).set("f_p_value", r.f_p_value).set("residuals", r.residuals);
  // The two counts are cast to a fixed 64-bit integer before they go into the dict.
  d.set("n_obs", static_cast<std::uint64_t>(r.n_obs)).set("df_resid", static_cast<std::uint64_t>(r.df_resid));
  return d.release();
}

py::Ref glm(const tensor::PyTensor& x, Values y, Text family, std::optional<Text> link) {
  // The family is parsed first because the default link depends on it; a bad family name is
  // therefore reported before a bad link name.
  const auto fam = rg::parse_family(family.s);
  // Without a link the family decides: binomial gets logit and poisson gets log. A link that is
  // given replaces this choice.
  const rg::Link ln = link ? rg::parse_link(link->s) : rg::canonical_link(fam);
  const auto r = rg::glm(tensor::as_f64(x), y.v, fam, ln);
  py::Dict d;
  d.set("coefficients", r.coefficients).set("std_errors", r.std_errors).set("z_scores", r.z_scores);
  d.set("p_values", r.p_values).set("deviance", r.deviance).set("aic", r.aic);
  d.set("log_likelihood", r.log_likelihood).set("n_iter", static_cast<std::uint64_t>(r.n_iter));
  return d.release();
}

// Here x is a list of columns, one for each predictor, unlike ols and glm, which take a ready
// tensor.
py::Ref lmm(Values y, std::vector<Values> x, std::vector<std::uint64_t> groups) {
  std::vector<std::span<const double>> columns;
  // The spans only point into x, so the loop variable must stay a reference: with a copy per
  // iteration, each span would point at a vector already destroyed.
  for (const auto& col : x) columns.emplace_back(col.v);
  // The row count is taken from y, since an empty list of columns could not supply it.
  const Tensor<double> xt = rovezi_rador::mixed_effects::design_from_columns(columns, y.v.size());
  const auto r = rovezi_rador::mixed_effects::lmm(y.v, xt, groups, kLmmTolerance, nullptr, kLmmMaxIterations);
  py::Dict d;
  d.set("fixed_effects", r.fixed_effects).set("random_effects", r.random_effects);
  d.set("residual_variance", r.residual_variance).set("random_effect_variance", r.random_effect_variance);
  d.set("log_likelihood", r.log_likelihood).set("iterations", static_cast<std::uint64_t>(r.iterations));
  d.set("converged", r.converged);
  return d.release();
}

namespace {

PyKalmanFilter make_kalman(std::uint64_t state_dim, Values initial_state, Values initial_cov) {
  // The covariance needs state_dim squared values, for example 9 for a state of 3.
  const Tensor<double> cov = matrix(std::move(initial_cov.v), state_dim, state_dim);
  return PyKalmanFilter{rovezi_rador::kalman::KalmanFilter(state_dim, initial_state.v, cov)};
}

std::vector<double> kalman_predict(PyKalmanFilter& self, Values transition, Values process_noise) {
  // The size comes from the filter and not from the arguments, so both lists must hold d * d
  // values.
  const std::size_t d = self.filter.state_dim();
  const Tensor<double> f = matrix(std::move(transition.v), d, d);
  // Both matrices are built before the filter is touched, so a list of the wrong length fails with
  // the estimate unchanged.
  const Tensor<double> q = matrix(std::move(process_noise.v), d, d);
  self.filter.predict(f, q);
  // Returns the state after the step, the same values that a following call of state gives.
  return self.filter.state();
}

std::vector<double> kalman_update(PyKalmanFilter& self, Values observation, Values obs_matrix, Values obs_noise) {
  // The observation sets m, and the other two lists must fit it: with a state of 2 and a single
  // measurement, obs_matrix holds 1 * 2 = 2 values and obs_noise 1. The number of measurements may
  // differ from one update to the next.
  const std::size_t d = self.filter.state_dim(), m = observation.v.size();
  const Tensor<double> h = matrix(std::move(obs_matrix.v), m, d);
  const Tensor<double> r = matrix(std::move(obs_noise.v), m, m);
  self.filter.update(observation.v, h, r);
  return self.filter.state();
}

// Reads the estimate without advancing the filter, so it may be called between any two steps.
std::vector<double> kalman_state(const PyKalmanFilter& self) { return self.filter.state(); }

}  // namespace

void add_regression_functions(py::Module& m) {
  m.add_function<&ols>("ols", "(x, y)",
                       "Ordinary Least Squares regression.\n\n"
                       "`x` is a 2-D Tensor `[n_obs, n_features]` (no intercept column needed).\n"
                       "Returns a dict with full regression summary.");
  // The default None for link reaches glm as an empty optional, which selects the canonical link.
  m.add_function<&glm>("glm", "(x, y, family, link=None)",
                       "Generalized Linear Model (IRLS).\n\n"
                       "`family` is one of `\"gaussian\"`, `\"binomial\"`, `\"poisson\"`, or `\"gamma\"`.\n"
                       "`link` is optional; one of `\"identity\"`, `\"logit\"`, `\"log\"`, `\"inverse\"`.\n"
                       "If omitted, the canonical link for the chosen family is used.");
}

void add_kalman_class(py::Module& m) { m.add_class<PyKalmanFilter>(); }

// Registers lmm apart from ols and glm, so a caller that wants all three has to call both
// functions.
void add_lmm_function(py::Module& m) {
  m.add_function<&lmm>("lmm", "(y, x, groups)",
                       "Linear mixed-effects model (LMM).\n\n"
                       "Returns a dict with keys: `fixed_effects`, `random_effects`,\n"
                       "`residual_variance`, `random_effect_variance`, `log_likelihood`,\n"
                       "`iterations`, `converged`.");
}

}  // namespace dizidoda::stats

// Binds the filter's two changing steps and its reader under one Python class; the matrices cross
// as flat lists, and their shapes are worked out in the functions above.
template <>
void dizidoda::py::define_class<dizidoda::stats::PyKalmanFilter>(ClassBuilder<dizidoda::stats::PyKalmanFilter>& c) {
  namespace dstats = dizidoda::stats;
  c.name("KalmanFilter");
  c.doc("(state_dim, initial_state, initial_cov)", "Kalman filter for linear state estimation.");
  c.constructor<&dstats::make_kalman>();
  c.method<&dstats::kalman_predict>("predict", "($self, transition, process_noise)",
                                "Predict step: propagate state forward using transition matrix F and\n"
                                "process noise Q (both flat row-major arrays of size state_dim^2).");
  c.method<&dstats::kalman_update>("update", "($self, observation, obs_matrix, obs_noise)",
                               "Update step: incorporate an observation using observation matrix H\n"
                               "(flat row-major [obs_dim x state_dim]) and noise covariance R\n"
                               "(flat row-major [obs_dim x obs_dim]).");
  c.method<&dstats::kalman_state>("state", "Return the current state estimate.");
}
