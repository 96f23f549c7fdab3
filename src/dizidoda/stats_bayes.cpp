// The Bayesian classes and functions of `stats` (the Metropolis-Hastings
// sampler over a diagonal Gaussian target, the MCMC diagnostics, the Bayesian
// optimiser over a weighted quadratic) and the four anomaly detectors. Python
// callables never reach the library: the sampler and the optimiser only offer
// these fixed targets. The classes hold settings only; every call builds a
// fresh library sampler or optimiser, so repeated calls give equal results.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "dizidoda/stats.hpp"
#include "rovezi_rador/bayesian/diagnostics.hpp"
#include "rovezi_rador/bayesian/metropolis.hpp"
#include "rovezi_rador/bayesian_optim.hpp"
#include "rovezi_rador/ts_anomaly.hpp"

namespace dizidoda::stats {

namespace bayes = rovezi_rador::bayesian;
namespace mh = rovezi_rador::bayesian::metropolis;
namespace bo = rovezi_rador::bayesian_optim;
namespace ta = rovezi_rador::ts_anomaly;
using U64 = std::uint64_t;

// Draws nested [chain][draw][parameter], read straight into one block.
struct Chains {
  // From<Chains> fills this through a DrawsBuilder, and the three diagnostics functions take it by
  // value, so trace_summary can move the block on without copying the samples.
  bayes::Draws draws;
};
// (low, high) per dimension: a sequence of 2-tuples of numbers.
struct Bounds {
  // Entry i belongs to dimension i. The number of pairs is also the number of dimensions that
  // optimise_quadratic passes to the objective.
  std::vector<std::pair<double, double>> pairs;
};

// Target, start point, run lengths and seed arrive with each sample_gaussian call; only the
// proposal scale stays here. That call takes the object as const, so the vector is still whole for
// the next run.
struct PyMetropolisHastings {
  std::vector<double> proposal_scale;
};
// make_optimizer fills this by position, so the order of the fields is part of its contract.
struct PyBayesianOptimizer {
  std::vector<std::pair<double, double>> bounds;
  // Three neighbours of one type: swapping two of them here without changing make_optimizer would
  // still compile and would quietly exchange, say, the seed and the iteration count.
  U64 n_initial, n_iterations, seed;
  double noise_variance;
};

}  // namespace dizidoda::stats

namespace dizidoda::py {

// Walks the Python value three levels deep: the outer items are chains, the items of a chain are
// draws, and read_draw turns each draw into doubles for the builder.
template <>
struct From<stats::Chains> {
  static stats::Chains convert(PyObject* o) {
    stats::bayes::DrawsBuilder b;
    // Declared outside both loops so that draws of exact floats refill one buffer. Once it has
    // grown to the length of a draw, later draws of that length need no allocation.
    std::vector<double> draw;
    // Long chains are read a draw at a time: a check per batch of values.
    base::CancelCounter cancel;
    for_each_item(o, [&](PyObject* chain) {
      // Every chain is bracketed by begin_chain and end_chain, also one without draws, so the
      // builder learns where one chain stops and the next starts.
      b.begin_chain();
      for_each_item(chain, [&](PyObject* values) {
        read_draw(values, draw);
        // The extra one makes an empty draw count as work too: a draw of 3 values adds 4, a draw
        // of none adds 1. A long run of empty draws therefore still advances the counter.
        cancel.add(draw.size() + 1);
        b.add_draw(draw);
      });
      b.end_chain();
    });
    // The builder is given up as an rvalue here, so this has to stay its last use.
    return {std::move(b).finish()};
  }

 private:
  // Lists of exact floats, the usual draws, are read without a conversion
  // call per value.
  static void read_draw(PyObject* o, std::vector<double>& out) {
    // The PySequence_Fast macros below may only be used on a list or a tuple, so any other object
    // goes straight to the general conversion at the end.
    if (PyList_Check(o) || PyTuple_Check(o)) {
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
      // These are borrowed pointers into the sequence's own storage. They stay valid because the
      // loop below runs no Python code that could resize the list.
      PyObject** items = PySequence_Fast_ITEMS(o);
      // Drops the values of the previous draw but keeps the capacity.
      out.clear();
      Py_ssize_t i = 0;
      // Stops at the first item that is not exactly a float, such as an int or an instance of a
      // float subclass. For [1.0, 2, 3.0] it stops with i = 1 while n is 3, so the early return is
      // not taken.
      for (; i < n && PyFloat_CheckExact(items[i]); ++i) out.push_back(PyFloat_AS_DOUBLE(items[i]));
      // An empty list gives i = n = 0 and returns here with an empty draw.
      if (i == n) return;
    }
    // Reads the whole object again from its first item. The assignment replaces whatever the fast
    // loop had already pushed, so no value is counted twice.
    out = From<stats::Values>::convert(o).v;
  }
};

// Turns the Python sequence into pairs in its own order, the first tuple item as the low end and
// the second as the high end.
template <>
struct From<stats::Bounds> {
  static stats::Bounds convert(PyObject* o) {
    stats::Bounds b;
    // The length is asked for once up front so that the vector need not regrow while the items are
    // read.
    b.pairs.reserve(static_cast<std::size_t>(sequence_length(o)));
    for_each_item(o, [&](PyObject* item) {
      PyObject* const* t = tuple_items(item, 2);
      // Both numbers are converted before anything is appended, so a failure in either one leaves
      // no half-filled pair.
      b.pairs.emplace_back(From<double>::convert(t[0]), From<double>::convert(t[1]));
    });
    return b;
  }
};

}  // namespace dizidoda::py

namespace dizidoda::stats {

namespace {

// A list per draw: millions of draws take seconds to build, with a
// cancellation check per batch of values.
py::Ref draws_to_py(const bayes::Draws& d) {
  // One counter is shared by all the nested lambdas, so the count runs on across draws and chains
  // instead of starting again with each list.
  base::CancelCounter cancel;
  // Builds the same [chain][draw][parameter] nesting that From<Chains> reads, so samples returned
  // to Python can be handed back to the diagnostics.
  return py::list_of(d.n_chains(), [&](std::size_t c) {
    return py::list_of(d.n_draws(), [&](std::size_t t) {
      // A view into d, not a copy; it is used up before this lambda returns.
      const std::span<const double> v = d.draw(c, t);
      cancel.add(v.size() + 1);
      return py::list_of(v.size(), [&](std::size_t j) { return py::to_py(v[j]); });
    });
  });
}

// ---- MetropolisHastings ----

PyMetropolisHastings make_sampler(Values proposal_scale) { return {std::move(proposal_scale.v)}; }

// Runs in three steps: check the room for the result, run a sampler built from the stored scale,
// then copy the result into a dict. The room is worked out from n_samples and the length of
// initial; n_warmup does not enter into it.
py::Ref sample_gaussian(const PyMetropolisHastings& self, Values target_mean, Values target_precision,
                        Values initial, U64 n_samples, U64 n_warmup, U64 seed, U64 thin) {
  // One float object per kept value: an impossible request fails before the run.
  py::require_room_for(base::bytes_for(n_samples, initial.v.size()), std::to_string(n_samples) + " samples");
  // The fields are filled by position. A thin of 0 is taken as 1, while a thin of 5 is passed on
  // as 5.
  mh::McmcConfig config{n_samples, n_warmup, seed, thin == 0 ? 1 : thin};
  // The target vectors are by-value arguments with no later use, so they are moved. The stored
  // scale is passed unmoved because the object keeps it for further calls.
  const bayes::McmcResult r = mh::sample_diagonal_gaussian(mh::MetropolisHastings(self.proposal_scale),
                                                        std::move(target_mean.v), std::move(target_precision.v),
                                                        initial.v, config);
  py::Dict d;
  // These are the same three parts that trace_summary takes as its arguments, so a caller can pass
  // them on one by one.
  d.set("samples", draws_to_py(r.samples)).set("acceptance_rate", r.acceptance_rate).set("log_probs", r.log_probs);
  return d.release();
}

// ---- diagnostics ----

py::Ref trace_summary(Chains samples, Values acceptance_rate, std::vector<Values> log_probs) {
  // Puts the library's result type together again from its separate Python parts. The log
  // probabilities start empty and are moved in below, one vector for each item of the list.
  bayes::McmcResult result{std::move(samples.draws), std::move(acceptance_rate.v), {}};
  result.log_probs.reserve(log_probs.size());
  for (Values& lp : log_probs) result.log_probs.push_back(std::move(lp.v));
  const bayes::diagnostics::TraceSummary s = bayes::diagnostics::trace_summary(result);
  py::Dict d;
  d.set("mean", s.mean).set("std", s.std).set("q025", s.q025).set("q25", s.q25).set("q50", s.q50);
  d.set("q75", s.q75).set("q975", s.q975).set("rhat", s.rhat).set("n_eff", s.n_eff);
  return d.release();
}

// Works on the chains alone, without the acceptance rates and log probabilities that trace_summary
// asks for.
std::vector<double> rhat(Chains chains) { return bayes::diagnostics::rhat(chains.draws); }

// Like rhat, needs nothing but the chains; a caller wanting both figures with the quantiles gets
// them from trace_summary as rhat and n_eff.
std::vector<double> effective_sample_size(Chains chains) {
  return bayes::diagnostics::effective_sample_size(chains.draws);
}

// ---- BayesianOptimizer ----

PyBayesianOptimizer make_optimizer(Bounds bounds, U64 n_initial, U64 n_iterations, U64 seed, double noise_variance) {
  // Only stores the settings. The library optimiser is not built until optimise_quadratic runs, so
  // that is where the library first sees them.
  return {std::move(bounds.pairs), n_initial, n_iterations, seed, noise_variance};
}

// Shared body of the two Python methods. The flag acts twice: it sets the sign of the objective
// and selects the search direction. With one dimension, centre 2 and weight 3, the point x = 4
// scores 12 when minimising and -12 when maximising, so with positive weights both searches head
// for the centre.
py::Ref optimise_quadratic(const PyBayesianOptimizer& self, Values centers, Values weights, bool maximise) {
  // Kernel and acquisition are fixed here and cannot be chosen from Python; the other arguments
  // are the stored settings.
  bo::BayesianOptimizer opt(self.bounds, self.n_initial, self.n_iterations, self.seed, self.noise_variance,
                            bo::Kernel{bo::Kernel::Kind::Rbf, 1.0, 1.0},
                            bo::Acquisition{bo::Acquisition::Kind::ExpectedImprovement, 0.0});
  bo::Objective f = bo::weighted_quadratic(std::move(centers.v), std::move(weights.v), self.bounds.size(), maximise);
  // Must use the same flag as the objective above. Changing only one of the two would send the
  // search away from the centres.
  const bo::BayesOptResult r = maximise ? opt.maximize(f) : opt.minimize(f);
  py::Dict d;
  d.set("best_x", r.best_x).set("best_y", r.best_y).set("x_history", r.x_history).set("y_history", r.y_history);
  // The cast gives the dict a fixed 64-bit integer, whatever type the library counts in.
  d.set("iterations", static_cast<U64>(r.iterations));
  return d.release();
}

// Keeps the direction flag out of the Python signature by fixing it to false.
py::Ref minimize_quadratic(const PyBayesianOptimizer& self, Values centers, Values weights) {
  return optimise_quadratic(self, std::move(centers), std::move(weights), false);
}

// The counterpart with the flag set to true; the dict has the same keys as the one from
// minimize_quadratic.
py::Ref maximize_quadratic(const PyBayesianOptimizer& self, Values centers, Values weights) {
  return optimise_quadratic(self, std::move(centers), std::move(weights), true);
}

// ---- anomaly detectors ----

py::Ref anomaly_result_to_dict(const ta::AnomalyResult& r) {
  // All four detectors return through here, so a key added or renamed must also be changed in
  // kAnomalyKeys, which documents them.
  py::Dict d;
  d.set("anomaly_indices", r.anomaly_indices).set("scores", r.scores).set("threshold", r.threshold);
  return d.release();
}

py::Ref zscore_anomaly(Values data, U64 window_size, double threshold) {
  return anomaly_result_to_dict(ta::zscore_anomaly(data.v, window_size, threshold));
}

py::Ref seasonal_anomaly(Values data, U64 period, double n_sigma) {
  return anomaly_result_to_dict(ta::seasonal_anomaly(data.v, period, n_sigma));
}

// The one detector of the four that takes a seed; it comes with each call and is not kept anywhere
// between calls.
py::Ref isolation_forest_anomaly(Values data, U64 window_size, U64 n_trees, double contamination, U64 seed) {
  return anomaly_result_to_dict(ta::isolation_forest_anomaly(data.v, window_size, n_trees, contamination, seed));
}

py::Ref ewma_anomaly(Values data, double alpha, double n_sigma) {
  return anomaly_result_to_dict(ta::ewma_anomaly(data.v, alpha, n_sigma));
}

// A plain char pointer, which is why the registrations below wrap their first literal in
// std::string: two char pointers cannot be joined with +.
constexpr const char* kAnomalyKeys = "Returns a dict with keys: `anomaly_indices`, `scores`, `threshold`.";

}  // namespace

// Each signature string lists the parameters in the order of the C++ function, so a change to a
// parameter list has to be made in both places.
void add_bayesian(py::Module& m) {
  m.add_class<PyMetropolisHastings>();
  m.add_function<&trace_summary>("trace_summary", "(samples, acceptance_rate, log_probs)",
                                 "Compute MCMC trace summary from samples.\n\n"
                                 "`samples` has shape `[n_chains][n_samples][n_params]`.\n"
                                 "Returns a dict with keys: `mean`, `std`, `q025`, `q25`, `q50`, `q75`,\n"
                                 "`q975`, `rhat`, `n_eff`.");
  m.add_function<&rhat>("rhat", "(chains)",
                        "Compute R-hat convergence diagnostic from MCMC chains.\n\n"
                        "`chains` has shape `[n_chains][n_samples][n_params]`.\n"
                        "Returns one R-hat value per parameter.");
  m.add_function<&effective_sample_size>("effective_sample_size", "(chains)",
                                         "Compute effective sample size from MCMC chains.\n\n"
                                         "`chains` has shape `[n_chains][n_samples][n_params]`.\n"
                                         "Returns one ESS value per parameter.");
  m.add_class<PyBayesianOptimizer>();
}

void add_anomaly_functions(py::Module& m) {
  m.add_function<&zscore_anomaly>("zscore_anomaly", "(data, window_size, threshold)",
                                  std::string("Detect anomalies using sliding-window z-score.\n\n") + kAnomalyKeys);
  m.add_function<&seasonal_anomaly>(
      "seasonal_anomaly", "(data, period, n_sigma)",
      std::string("Detect anomalies using seasonal decomposition residuals.\n\n") + kAnomalyKeys);
  m.add_function<&isolation_forest_anomaly>(
      "isolation_forest_anomaly", "(data, window_size, n_trees, contamination, seed)",
      std::string("Detect anomalies using Isolation Forest adapted for time series.\n\n") + kAnomalyKeys);
  m.add_function<&ewma_anomaly>(
      "ewma_anomaly", "(data, alpha, n_sigma)",
      std::string("Detect anomalies using exponentially weighted moving average (EWMA).\n\n") + kAnomalyKeys);
}

}  // namespace dizidoda::stats

namespace dstats = dizidoda::stats;

// Tells the binding layer how the class looks from Python: its name, its constructor and its
// single method.
template <>
void dizidoda::py::define_class<dstats::PyMetropolisHastings>(ClassBuilder<dstats::PyMetropolisHastings>& c) {
  c.name("MetropolisHastings");
  c.doc("(proposal_scale)",
        "Metropolis-Hastings MCMC sampler.\n\n"
        "Python callables cannot be handed to the library sampler as its target, so\n"
        "this class wraps the sampler around a simple multivariate Gaussian target\n"
        "with given mean and precision (inverse covariance diagonal).");
  c.constructor<&dstats::make_sampler>();
  c.method<&dstats::sample_gaussian>(
      "sample_gaussian", "($self, target_mean, target_precision, initial, n_samples, n_warmup, seed, thin)",
      "Sample from a multivariate Gaussian target with diagonal precision.\n\n"
      "`target_mean` and `target_precision` define N(mean, diag(1/precision)).\n"
      "Returns a dict with keys: `samples`, `acceptance_rate`, `log_probs`.");
}

template <>
void dizidoda::py::define_class<dstats::PyBayesianOptimizer>(ClassBuilder<dstats::PyBayesianOptimizer>& c) {
  c.name("BayesianOptimizer");
  // make_optimizer has no default arguments of its own; the defaults stand only in this signature
  // text.
  c.doc("(bounds, n_initial=5, n_iterations=50, seed=42, noise_variance=1e-6)",
        "Bayesian optimizer using a Gaussian process surrogate.\n\n"
        "Python callables cannot be handed to the library optimiser as its objective, so this class provides\n"
        "`minimize_quadratic` and `maximize_quadratic` convenience methods that\n"
        "optimize a weighted sum-of-squares objective: f(x) = sum_i w_i (x_i - c_i)^2.");
  c.constructor<&dstats::make_optimizer>();
  // The two thin wrappers are bound, not optimise_quadratic itself, so Python sees two named
  // methods and no direction flag.
  c.method<&dstats::minimize_quadratic>(
      "minimize_quadratic", "($self, centers, weights)",
      "Minimize a weighted quadratic objective: f(x) = sum_i w_i * (x_i - c_i)^2.\n\n"
      "Returns a dict with keys: `best_x`, `best_y`, `x_history`, `y_history`, `iterations`.");
  c.method<&dstats::maximize_quadratic>(
      "maximize_quadratic", "($self, centers, weights)",
      "Maximize a negative weighted quadratic: f(x) = -sum_i w_i * (x_i - c_i)^2.\n\n"
      "Returns a dict with keys: `best_x`, `best_y`, `x_history`, `y_history`, `iterations`.");
}
