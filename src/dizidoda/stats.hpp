#pragma once
// The Python face of the statistics library: the conversions every
// statistics binding shares, the error mapping, and the binding bodies that
// the registration table of `stats` (stats.cpp) lists.
#include <string>
#include <vector>

#include "dizidoda/py.hpp"
#include "rovezi_rador/error.hpp"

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

// A statistics failure as ValueError with its display text.
[[noreturn]] void stats_err(const rovezi_rador::StatsError& e);

// Adds the module-level functions that live at the top of `_native`.
void add_summary_functions(py::Module& m);
// Builds `stats`, fills it in the order of its __all__ and attaches it.
void register_module(py::Module& parent);

// ---- binding bodies, one per registration row ----
// Summaries and correlation (stats.cpp).
double mean(const py::Args& a);
double variance(const py::Args& a);
double std_dev(const py::Args& a);
double median(const py::Args& a);
double pearson(const py::Args& a);
double quantile(const py::Args& a);
double skewness(const py::Args& a);
double kurtosis(const py::Args& a);
double variance_with_ddof(const py::Args& a);
double std_dev_with_ddof(const py::Args& a);
py::Ref describe(const py::Args& a);
double spearman(const py::Args& a);
double kendall(const py::Args& a);
py::Ref corr_matrix(const py::Args& a);

}  // namespace dizidoda::stats

namespace dizidoda::py {
template <>
struct From<stats::Values> {
  static stats::Values convert(PyObject* o);
};
template <>
struct From<stats::Text> {
  static stats::Text convert(PyObject* o);
};
}  // namespace dizidoda::py
