// The Python classes `LazyFrame` (a query built step by step and run by
// collect) and `GroupBy` (the result of DataFrame.groupby). Neither changes
// after creation: builders return new objects over a copy of the plan.
#include <string>
#include <string_view>
#include <vector>

#include "dizidoda/frame.hpp"
#include "ondrel_frame/groupby/groupby.hpp"
#include "ondrel_frame/lazy/executor.hpp"

namespace dizidoda::frame {

namespace lazy = ondrel_frame::lazy;
using lazy::Expr;

namespace {

// Each builder below starts from this copy, so the object it was called on keeps its plan. Two
// queries can therefore branch from one LazyFrame: base.limit(5) and base.limit(10) do not affect
// each other.
lazy::LazyFrame copy_of(const PyLazyFrame& self) { return lazy::LazyFrame(self.lf.plan()); }

py::Ref wrap_lazy(lazy::LazyFrame lf) { return py::wrap(PyLazyFrame{std::move(lf)}); }

py::Ref filter(const PyLazyFrame& self, std::string col, std::string op, double value) {
  // The operator text is parsed first, so one that the parser refuses ends the call before the
  // plan is copied. The column becomes the left operand and the value an f64 literal on the right:
  // ("x", ">", 2) builds x > 2.0.
  const auto comparison = lazy::parse_comparison(op);
  return wrap_lazy(copy_of(self).filter(lazy::binary(lazy::col(col), comparison, Expr(Expr::LitF64{value}))));
}

py::Ref select(const PyLazyFrame& self, std::vector<std::string> columns) {
  std::vector<Expr> exprs;
  exprs.reserve(columns.size());
  // The expressions keep the order of the names in the Python list.
  for (const auto& name : columns) exprs.push_back(lazy::col(name));
  return wrap_lazy(copy_of(self).select(exprs));
}

py::Ref groupby(const PyLazyFrame& self, std::vector<std::string> by, py::DictArg agg) {
  std::vector<Expr> exprs;
  PyObject *key, *value;
  // PyDict_Next needs the position to start at 0 and hands out borrowed references, so key and
  // value are turned into owned strings before the next step.
  Py_ssize_t pos = 0;
  // Key and value conversions run no Python code, so the dict cannot change here.
  while (PyDict_Next(agg.dict, &pos, &key, &value)) {
    auto column = py::from_py<std::string>(key);
    auto func = py::from_py<std::string>(value);
    // One dict entry gives one expression, in insertion order: {"a": "sum", "b": "max"} becomes
    // the sum of a, then the max of b. Dict keys are unique, so a column name can carry one
    // aggregation per call.
    exprs.push_back(lazy::aggregate(lazy::col(column), lazy::parse_aggregation(func)));
  }
  return wrap_lazy(copy_of(self).groupby_agg(by, exprs));
}

py::Ref sort(const PyLazyFrame& self, std::string by, bool ascending) {
  return wrap_lazy(copy_of(self).sort(by, ascending));
}

py::Ref limit(const PyLazyFrame& self, std::uint64_t n) {
  return wrap_lazy(copy_of(self).limit(n));
}

// Runs the plan in place: execution only reads it, so no copy is needed.
py::Ref collect(const PyLazyFrame& self) { return wrap_frame(lazy::execute(self.lf.plan())); }

std::string repr(const PyLazyFrame& l) { return l.lf.repr(); }

// ---- GroupBy ----

template <ondrel_frame::AggFunc F>
py::Ref aggregate(const PyGroupByResult& self) {
  // The source is held as a plain Python reference, so it is cast back to its class here, and the
  // shared borrow lasts until the result has been built.
  py::Shared<PyDataFrame> source(py::instance_of<PyDataFrame>(self.source.get()));
  // Passing the saved column count hides columns added since grouping. If the frame had 3 columns
  // then and has 4 now, only the first 3 take part.
  return wrap_frame(ondrel_frame::groupby::agg_all_as_of(source->df, self.ncols, self.by, F));
}

}  // namespace

}  // namespace dizidoda::frame

namespace df = dizidoda::frame;

// No constructor is registered here: instances come from DataFrame.lazy and from the builder
// methods.
template <>
void dizidoda::py::define_class<df::PyLazyFrame>(ClassBuilder<df::PyLazyFrame>& c) {
  c.name("LazyFrame");
  c.doc("",
        "A lazy wrapper around a DataFrame that defers execution.\n\n"
        "Build a chain of operations (filter, select, groupby, sort, limit)\n"
        "and call `collect()` to execute them all at once.");
  c.method<&df::filter>("filter", "($self, col, op, value)",
                        "Filter rows by a boolean predicate.\n\n"
                        "`col` is the column name, `op` is one of `\">\"`, `\"<\"`, `\">=\"`, `\"<=\"`,\n"
                        "`\"==\"`, `\"!=\"`, and `value` is the comparison threshold (float).");
  c.method<&df::select>("select", "($self, columns)", "Select columns by name.\n\nPass a list of column name strings.");
  c.method<&df::groupby>("groupby", "($self, by, agg)",
                         "Group by columns and aggregate.\n\n"
                         "`by` is a list of grouping column names; `agg` is a dict mapping column names\n"
                         "to aggregation function names: `\"sum\"`, `\"mean\"`, `\"min\"`, `\"max\"`,\n"
                         "`\"count\"`, `\"first\"` or `\"last\"`.");
  // The default for ascending is given in this signature text; the C++ function takes a plain bool
  // without a default.
  c.method<&df::sort>("sort", "($self, by, ascending=True)", "Sort by a column.\n\n`ascending` defaults to `True`.");
  c.method<&df::limit>("limit", "($self, n)", "Limit to the first `n` rows.");
  c.method<&df::collect>("collect", "Execute the lazy plan and return a materialized DataFrame.");
  c.repr<&df::repr>();
}

template <>
void dizidoda::py::define_class<df::PyGroupByResult>(ClassBuilder<df::PyGroupByResult>& c) {
  using ondrel_frame::AggFunc;
  c.name("GroupBy");
  c.doc("", "");
  // Each method is its own instantiation of aggregate, with the function fixed at compile time, so
  // they differ in nothing but the AggFunc value.
  c.method<&df::aggregate<AggFunc::Sum>>("sum", "");
  c.method<&df::aggregate<AggFunc::Mean>>("mean", "");
  c.method<&df::aggregate<AggFunc::Min>>("min", "");
  c.method<&df::aggregate<AggFunc::Max>>("max", "");
  c.method<&df::aggregate<AggFunc::Count>>("count", "");
  c.method<&df::aggregate<AggFunc::First>>("first", "");
  c.method<&df::aggregate<AggFunc::Last>>("last", "");
}
