// The `stats` submodule: its registration table, the conventions shared by
// every statistics binding, and the summary and correlation functions (five
// of which sit at the top level of `_native`).
#include "dizidoda/stats.hpp"

#include <cmath>
#include <cstdint>

#include "base/cancel.hpp"

#include "rovezi_rador/correlation.hpp"
#include "rovezi_rador/descriptive.hpp"
#include "rovezi_rador/error.hpp"

namespace dizidoda::py {

// Lists and tuples are read directly by index; other sequences go through the iterator protocol.
// An empty input gives an empty vector, and judging whether that is acceptable is left to the
// statistic.
stats::Values From<stats::Values>::convert(PyObject* o) {
  stats::Values out;
  // Must come before the sequence check below, which a str would pass, being a sequence of
  // one-character strings.
  if (PyUnicode_Check(o)) type_error("Can't extract `str` to `Vec`");
  if (PyList_Check(o) || PyTuple_Check(o)) {
    out.v.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o)));
    // The size is re-read on every step: converting an item may run Python
    // code that shrinks the list.
    base::CancelCounter cancel;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
      cancel.add();
      PyObject* item = PySequence_Fast_GET_ITEM(o, i);
      // An exact float is read without running Python code, so the borrowed item can't disappear
      // and needs no reference. Subclasses of float take the slower branch.
      if (PyFloat_CheckExact(item)) {
        out.v.push_back(PyFloat_AS_DOUBLE(item));
      } else {
        // The list only lends its item. Converting it may call a __float__ that removes the item
        // from the list, so a reference of our own keeps it alive until the value is read.
        Ref keep = Ref::borrow(item);
        out.v.push_back(from_py<double>(item));
      }
    }
    return out;
  }
  // Sets, dicts and generators stop here, although they can be iterated, because they don't offer
  // access by position.
  if (!PySequence_Check(o)) conversion_error(o, "Sequence");
  // The length is only a hint for reserving memory; the iterator decides how many items are read.
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) PyErr_Clear();  // an unknown length only costs regrowth
  else out.v.reserve(static_cast<std::size_t>(n));
  Ref it = Ref::steal(PyObject_GetIter(o));
  // Items of an array arrive one object at a time: a long one takes seconds.
  base::CancelCounter cancel;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item = Ref::steal(raw);
    cancel.add();
    out.v.push_back(from_py<double>(item.get()));
  }
  // PyIter_Next returns null both at the end and on an error, so only the pending exception tells
  // them apart. Without this check a sequence that fails halfway would pass as a shorter one.
  if (PyErr_Occurred()) throw Error{};
  return out;
}

stats::Text From<stats::Text>::convert(PyObject* o) {
  if (!PyUnicode_Check(o)) conversion_error(o, "PyString");
  return stats::Text{from_py<std::string>(o)};
}

}  // namespace dizidoda::py

namespace dizidoda::stats {

namespace desc = rovezi_rador::descriptive;
namespace corr = rovezi_rador::correlation;

// The bindings below take Values by value: the argument has already been converted into a vector
// of its own, so later changes to the Python list can't affect the calculation.
double mean(Values data) { return desc::mean(data.v); }

double variance(Values data) { return desc::variance(data.v); }

double std_dev(Values data) { return desc::std_dev(data.v); }

double median(Values data) { return desc::median(data.v); }

double pearson(Values x, Values y) { return corr::pearson(x.v, y.v); }

double quantile(Values data, double q) { return desc::quantile(data.v, q); }

double skewness(Values data) { return desc::skewness(data.v); }

double kurtosis(Values data) { return desc::kurtosis(data.v); }

double variance_with_ddof(Values data, std::uint64_t ddof) { return desc::variance_ddof(data.v, ddof); }

double std_dev_with_ddof(Values data, std::uint64_t ddof) { return desc::std_dev_ddof(data.v, ddof); }

// Copies the summary field by field into a dict. Python dicts keep insertion order, so the order
// of the calls is the order users see when they print or loop over it.
py::Ref describe(Values data) {
  const desc::Summary s = desc::describe(data.v);
  py::Dict d;
  d.set("count", s.count).set("mean", s.mean).set("std", s.std).set("min", s.min);
  d.set("q25", s.q25).set("median", s.median).set("q75", s.q75).set("max", s.max);
  d.set("skewness", s.skewness).set("kurtosis", s.kurtosis);
  return d.release();
}

double spearman(Values x, Values y) { return corr::spearman(x.v, y.v); }

double kendall(Values x, Values y) { return corr::kendall(x.v, y.v); }

py::Ref corr_matrix(const tensor::PyTensor& data, Text method) {
  // Both arguments are evaluated before the library call, so an unknown method name is dealt with
  // before any correlation is computed.
  return tensor::wrap(corr::corr_matrix(tensor::as_f64(data), corr::parse_method(method.s)));
}

// Fills the module it is given rather than `stats`; these five names are therefore not repeated in
// register_module.
void add_summary_functions(py::Module& m) {
  m.add_function<&mean>("mean", "(data)", "Arithmetic mean of a list of values.");
  m.add_function<&variance>("variance", "(data)", "Population variance of a list of values.");
  m.add_function<&std_dev>("std_dev", "(data)", "Population standard deviation of a list of values.");
  m.add_function<&median>("median", "(data)", "Median of a list of values.");
  m.add_function<&pearson>("pearson", "(x, y)", "Pearson correlation coefficient between two lists.");
}

void register_module(py::Module& parent) {
  auto m = py::Module::submodule("stats");
  // The rows of stats.__all__, in order; each statistics area adds its rows at their place.
  m.add_function<&quantile>("quantile", "(data, q)", "Compute the `q`-th quantile (0..1) of a list of values.");
  m.add_function<&skewness>("skewness", "(data)", "Sample skewness.");
  m.add_function<&kurtosis>("kurtosis", "(data)", "Sample excess kurtosis.");
  m.add_function<&variance_with_ddof>("variance_with_ddof", "(data, ddof)",
                                      "Variance with a custom degrees-of-freedom adjustment.");
  m.add_function<&std_dev_with_ddof>("std_dev_with_ddof", "(data, ddof)",
                                     "Standard deviation with a custom degrees-of-freedom adjustment.");
  m.add_function<&describe>("describe", "(data)",
                            "Compute summary statistics (count, mean, std, min, q25, median, q75, max,\n"
                            "skewness, kurtosis) and return them as a Python dict.");
  // The add_ calls are placed between single rows on purpose, since moving one would change the
  // order of the names.
  add_distribution_classes(m);
  add_test_functions(m);
  m.add_function<&spearman>("spearman", "(x, y)", "Spearman rank correlation coefficient.");
  m.add_function<&kendall>("kendall", "(x, y)", "Kendall tau-b correlation coefficient.");
  m.add_function<&corr_matrix>("corr_matrix", "(data, method)",
                               "Compute a correlation matrix.\n\n"
                               "`method` is one of `\"pearson\"`, `\"spearman\"`, or `\"kendall\"`.");
  add_regression_functions(m);
  add_interval_and_effect_functions(m);
  add_timeseries(m);
  add_prophet_class(m);
  add_survival_functions(m);
  add_bayesian(m);
  add_anomaly_functions(m);
  add_kalman_class(m);
  add_garch_and_var_classes(m);
  add_lmm_function(m);
  add_feature_extraction(m);
  // Attaching comes last because m is moved away here; new rows have to be added above this line.
  parent.attach(std::move(m));
}

}  // namespace dizidoda::stats
