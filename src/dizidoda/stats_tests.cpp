// The hypothesis tests, effect sizes, corrections, confidence intervals and
// survival functions of `stats`.
#include <cstdint>
#include <vector>

#include "dizidoda/stats.hpp"
#include "rovezi_rador/confidence.hpp"
#include "rovezi_rador/correction.hpp"
#include "rovezi_rador/effect_size.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/hypothesis.hpp"
#include "rovezi_rador/survival.hpp"

namespace dizidoda::py {

// Bridges Python calls to the rovezi_rador statistics library: arguments arrive as converted
// vectors, one library function does the maths, and its answer goes back as a number, a list or a
// dict. This conversion turns Python booleans into 0/1 flags for the functions that need a yes/no
// per observation. Grouped data is first unpacked into plain nested vectors, and the hypothesis
// tests and the intervals each share one helper that fixes their dict keys. The registration
// functions at the end bind the wrappers to their Python names and signature texts.
stats::BoolFlags From<stats::BoolFlags>::convert(PyObject* o) {
  stats::BoolFlags f;
  // The length only sizes the buffer. The final size comes from the items visited, so flags are
  // appended rather than written by index.
  f.v.reserve(static_cast<std::size_t>(sequence_length(o)));
  for_each_item(o, [&](PyObject* item) {
    // True and False are singletons, so comparing pointers is a full test. [True, False, True]
    // becomes 1, 0, 1, while a plain int 1 matches neither singleton and is not taken for True. A
    // NumPy bool is a different object, so its truth value has to be asked for, and
    // PyObject_IsTrue can fail with -1, hence the check around it.
    if (item == Py_True) f.v.push_back(1);
    else if (item == Py_False) f.v.push_back(0);
    else if (is_numpy_bool(item)) f.v.push_back(check(PyObject_IsTrue(item)) == 1 ? 1 : 0);
    else conversion_error(item, "PyBool");
  });
  return f;
}

}  // namespace dizidoda::py

namespace dizidoda::stats {

namespace hyp = rovezi_rador::hypothesis;
namespace es = rovezi_rador::effect_size;
namespace surv = rovezi_rador::survival;
using rovezi_rador::confidence::ConfidenceInterval;

namespace {

using Groups = std::vector<Values>;

// Takes the groups by value and empties them: each inner buffer is moved out, so no numbers are
// copied. A caller that still needs a size must read it before the call, as cramers_v does. Group
// order and each group's own length are kept.
std::vector<std::vector<double>> unwrap(Groups groups) {
  std::vector<std::vector<double>> out;
  out.reserve(groups.size());
  // The loop variable must be a non-const reference. With const the std::move would quietly fall
  // back to copying each vector.
  for (auto& g : groups) out.push_back(std::move(g.v));
  return out;
}

// Shared by the six hypothesis tests, so a key renamed here changes for all of them. log_rank_test
// builds its own dict because it reports no `df`.
py::Ref test_result_to_dict(const hyp::TestResult& r) {
  py::Dict d;
  d.set("statistic", r.statistic).set("p_value", r.p_value).set("df", r.df);
  return d.release();
}

// Gives ci_mean and ci_proportion the same four keys, which both docstrings list by name and which
// must be kept in step with them.
py::Ref interval_to_dict(const ConfidenceInterval& c) {
  py::Dict d;
  d.set("lower", c.lower).set("upper", c.upper).set("estimate", c.estimate).set("confidence", c.confidence);
  return d.release();
}

}  // namespace

// ---- tests ----
py::Ref ttest_1samp(Values data, double mu) { return test_result_to_dict(hyp::t_test_one_sample(data.v, mu)); }
// Swapping the samples flips the sign of a t statistic, so `x` has to stay first.
py::Ref ttest_ind(Values x, Values y) { return test_result_to_dict(hyp::t_test_two_sample(x.v, y.v)); }
// The two lists pair up by position and are not interchangeable, since the squared difference is
// divided by the expected count. Observed 12 against expected 10 adds 4/10 = 0.4, while the
// reverse would add 4/12.
py::Ref chi2_test(Values observed, Values expected) {
  return test_result_to_dict(hyp::chi_square_test(observed.v, expected.v));
}
py::Ref ks_2samp(Values x, Values y) { return test_result_to_dict(hyp::ks_test_two_sample(x.v, y.v)); }
py::Ref anova_oneway(Groups groups) { return test_result_to_dict(hyp::anova_oneway(unwrap(std::move(groups)))); }
py::Ref mann_whitney_u(Values x, Values y) { return test_result_to_dict(hyp::mann_whitney_u(x.v, y.v)); }

// ---- intervals, effect sizes, corrections ----
py::Ref ci_mean(Values data, double confidence) {
  return interval_to_dict(rovezi_rador::confidence::ci_mean(data.v, confidence));
}
// Works from counts instead of raw data: 40 successes out of 100 describe a proportion of 0.4.
py::Ref ci_proportion(std::uint64_t successes, std::uint64_t total, double confidence) {
  return interval_to_dict(rovezi_rador::confidence::ci_proportion(successes, total, confidence));
}
double cohens_d(Values group1, Values group2) { return es::cohens_d(group1.v, group2.v); }
double hedges_g(Values group1, Values group2) { return es::hedges_g(group1.v, group2.v); }
// Order matters here: the spread comes from the second argument alone, so exchanging the groups
// changes the size of the result and not just its sign.
double glass_delta(Values treatment, Values control) { return es::glass_delta(treatment.v, control.v); }
double eta_squared(Groups groups) { return es::eta_squared(unwrap(std::move(groups))); }
double omega_squared(Groups groups) { return es::omega_squared(unwrap(std::move(groups))); }
// Treats each group as one row of a contingency table. Two rows of three counts give rows = 2 and
// cols = 3.
double cramers_v(Groups observed) {
  // The width is taken from the first row. The empty test must come first, because front() on an
  // empty vector is undefined.
  const std::size_t cols = observed.empty() ? 0 : observed.front().v.size();
  const std::size_t rows = observed.size();
  // Both sizes are locals read beforehand. Calling observed.size() inside this argument list would
  // not do, since arguments are evaluated in no fixed order and the move could happen first.
  return es::cramers_v(unwrap(std::move(observed)), rows, cols);
}
double cohens_w(Values observed, Values expected) { return es::cohens_w(observed.v, expected.v); }
// Flag i and value i belong to the same observation.
double point_biserial(BoolFlags binary, Values continuous) { return es::point_biserial(binary.v, continuous.v); }
// The correction scales by the number of p-values, so the whole family must be passed in one call:
// 0.01 among five tests becomes 0.05.
std::vector<double> bonferroni(Values p_values) { return rovezi_rador::correction::bonferroni(p_values.v); }
// Depends on each p-value's rank among the others, so correcting a family in parts gives different
// answers from correcting it whole.
std::vector<double> benjamini_hochberg(Values p_values) {
  return rovezi_rador::correction::benjamini_hochberg(p_values.v);
}

// ---- survival ----
py::Ref kaplan_meier(Values times, BoolFlags events) {
  // Entry i of both vectors describes one subject. By the usual convention 1 marks an observed
  // event and 0 a censored time.
  const auto r = surv::kaplan_meier(times.v, events.v);
  py::Dict d;
  d.set("times", r.times).set("survival_prob", r.survival_prob).set("at_risk", r.at_risk);
  // The `events` entry is the library's result field, not the flags passed in.
  d.set("events", r.events).set("ci_lower", r.ci_lower).set("ci_upper", r.ci_upper);
  return d.release();
}

// Each sample brings its own pair of times and flags, so the arguments alternate and must not be
// regrouped by type.
py::Ref log_rank_test(Values times1, BoolFlags events1, Values times2, BoolFlags events2) {
  const auto r = surv::log_rank_test(times1.v, events1.v, times2.v, events2.v);
  py::Dict d;
  d.set("statistic", r.statistic).set("p_value", r.p_value);
  return d.release();
}

py::Ref cox_ph(Values times, BoolFlags events, const tensor::PyTensor& covariates) {
  const auto r = surv::cox_ph(times.v, events.v, tensor::as_f64(covariates));
  py::Dict d;
  // In this model a hazard ratio is the exponential of its coefficient, so a coefficient of about
  // 0.693 goes with a ratio of about 2.
  d.set("coefficients", r.coefficients).set("std_errors", r.std_errors).set("hazard_ratios", r.hazard_ratios);
  d.set("p_values", r.p_values).set("log_likelihood", r.log_likelihood).set("concordance", r.concordance);
  return d.release();
}

// The template argument names the C++ function and the string beside it gives the Python
// signature. The two are written separately, so a changed parameter list must be edited in both
// places.
void add_test_functions(py::Module& m) {
  m.add_function<&ttest_1samp>("ttest_1samp", "(data, mu)",
                               "One-sample t-test: test whether the population mean equals `mu`.");
  m.add_function<&ttest_ind>("ttest_ind", "(x, y)", "Independent two-sample t-test.");
  m.add_function<&chi2_test>("chi2_test", "(observed, expected)", "Chi-square goodness-of-fit test.");
  m.add_function<&ks_2samp>("ks_2samp", "(x, y)", "Two-sample Kolmogorov-Smirnov test.");
  m.add_function<&anova_oneway>("anova_oneway", "(groups)",
                                "One-way ANOVA.\n\n`groups` is a list of lists, one per group.");
  m.add_function<&mann_whitney_u>("mann_whitney_u", "(x, y)", "Mann-Whitney U test.");
}

void add_interval_and_effect_functions(py::Module& m) {
  m.add_function<&ci_mean>("ci_mean", "(data, confidence)",
                           "Confidence interval for the mean using the t-distribution.\n\n"
                           "Returns a dict with keys: `lower`, `upper`, `estimate`, `confidence`.");
  m.add_function<&ci_proportion>("ci_proportion", "(successes, total, confidence)",
                                 "Confidence interval for a proportion (Wald method).\n\n"
                                 "Returns a dict with keys: `lower`, `upper`, `estimate`, `confidence`.");
  m.add_function<&cohens_d>("cohens_d", "(group1, group2)",
                            "Cohen's d \u2014 standardised mean difference with pooled std.");
  m.add_function<&hedges_g>("hedges_g", "(group1, group2)", "Hedges' g \u2014 bias-corrected Cohen's d.");
  m.add_function<&glass_delta>("glass_delta", "(treatment, control)",
                               "Glass's delta \u2014 mean difference standardised by the control group std.");
  m.add_function<&eta_squared>("eta_squared", "(groups)", "Eta-squared effect size for one-way ANOVA.");
  m.add_function<&omega_squared>("omega_squared", "(groups)", "Omega-squared effect size for one-way ANOVA.");
  m.add_function<&cramers_v>("cramers_v", "(observed)",
                             "Cramer's V \u2014 association measure for contingency tables.\n\n"
                             "`observed` is a list of rows (each row is a list of counts).");
  m.add_function<&cohens_w>("cohens_w", "(observed, expected)",
                            "Cohen's w \u2014 effect size for chi-square goodness-of-fit.");
  m.add_function<&point_biserial>("point_biserial", "(binary, continuous)",
                                  "Point-biserial correlation between a binary variable and a continuous one.\n\n"
                                  "`binary` is a list of booleans, `continuous` is a list of floats.");
  m.add_function<&bonferroni>("bonferroni", "(p_values)", "Bonferroni correction for multiple p-values.");
  m.add_function<&benjamini_hochberg>("benjamini_hochberg", "(p_values)",
                                      "Benjamini-Hochberg FDR correction for multiple p-values.");
}

void add_survival_functions(py::Module& m) {
  m.add_function<&kaplan_meier>("kaplan_meier", "(times, events)",
                                "Kaplan-Meier survival estimate.\n\n"
                                "Returns a dict with keys: `times`, `survival_prob`, `at_risk`, `events`,\n"
                                "`ci_lower`, `ci_upper`.");
  m.add_function<&log_rank_test>("log_rank_test", "(times1, events1, times2, events2)",
                                 "Two-sample log-rank test comparing survival distributions.\n\n"
                                 "Returns a dict with keys: `statistic`, `p_value`.");
  m.add_function<&cox_ph>("cox_ph", "(times, events, covariates)",
                          "Cox proportional-hazards regression.\n\n"
                          "Returns a dict with keys: `coefficients`, `std_errors`, `hazard_ratios`,\n"
                          "`p_values`, `log_likelihood`, `concordance`.");
}

}  // namespace dizidoda::stats
