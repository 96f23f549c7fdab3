// A module that exercises the binding layer on its own, for the test suite.
#include <new>
#include <stdexcept>

#include "base/fault.hpp"
#include "dizidoda/py.hpp"

namespace probe {

namespace py = dizidoda::py;

struct ProbeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
void probe_err(const ProbeError& e) { py::value_error(e.what()); }

struct Cell {
  double value;
};

py::Ref echo(const py::Args& a) {
  auto x = py::arg<double>(a, 0);
  auto label = py::arg<std::optional<std::string>>(a, 1);
  auto n = py::arg<std::uint64_t>(a, 2);
  return py::Dict().set("x", x).set("label", label).set("n", n).release();
}
std::vector<std::int64_t> lengths(const py::Args& a) {
  auto rows = py::arg<std::vector<std::vector<double>>>(a, "rows");
  std::vector<std::int64_t> out;
  for (auto& r : rows) out.push_back(static_cast<std::int64_t>(r.size()));
  return out;
}
bool flag(const py::Args& a) { return !py::arg<bool>(a, 0); }
std::vector<std::string> names(const py::Args& a) { return py::arg<std::vector<std::string>>(a, 0); }
double fabs_like(const py::Args& a) { return std::abs(py::arg<double>(a, 0)); }
py::Ref fault(const py::Args&) { base::fault("probe invariant broken"); }
py::Ref lib_error(const py::Args& a) { throw ProbeError("probe failed: " + py::arg<std::string>(a, 0)); }
py::Ref unmapped(const py::Args&) { throw std::logic_error("nobody maps this"); }
py::Ref exhaust(const py::Args&) { throw std::bad_alloc(); }

Cell make_cell(const py::Args& a) { return Cell{py::arg<double>(a, 0)}; }
double cell_get(const Cell& c) { return c.value; }
void cell_set(Cell& c, const py::Args& a) { c.value = py::arg<double>(a, 0); }
double cell_scaled(const Cell& c, const py::Args& a) { return c.value * py::arg<double>(a, 0); }
py::Ref cell_zero(const py::Args&) { return py::wrap(Cell{0.0}); }
std::string cell_kind(const Cell&) { return "cell"; }

PyObject* cell_float(PyObject* self) noexcept {
  return py::guard<PyObject*>(nullptr, [&] {
    py::Shared<Cell> c(py::instance_of<Cell>(self));
    return py::to_py(c->value).release();
  });
}

struct Token {
  int id;
};
py::Ref make_token(const py::Args&) { return py::wrap(Token{7}); }
std::int64_t token_id(const Token& t) { return t.id; }

}  // namespace probe

template <>
void dizidoda::py::define_class<probe::Token>(ClassBuilder<probe::Token>& c) {
  c.name("Token");
  c.method<&probe::token_id>("id", "");
}

template <>
void dizidoda::py::define_class<probe::Cell>(ClassBuilder<probe::Cell>& c) {
  c.name("Cell");
  c.doc("(value)", "A box holding one float.");
  c.constructor<&probe::make_cell>();
  c.static_method<&probe::cell_zero>("zero", "()", "A cell holding 0.");
  c.property<&probe::cell_kind>("kind", "The kind of box.");
  c.method<&probe::cell_get>("get", "The value.");
  c.method<&probe::cell_set>("set", "($self, value)", "Replace the value.");
  c.method<&probe::cell_scaled>("scaled", "($self, factor=2.0)", "The value times factor.");
  c.slot(Py_nb_float, reinterpret_cast<void*>(&probe::cell_float));
}

static PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "_layer_probe", nullptr, 0, nullptr,
                                nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__layer_probe(void) {
  namespace py = dizidoda::py;
  PyObject* raw = PyModule_Create(&probe_def);
  if (!raw) return nullptr;
  py::Module m(py::Ref::steal(raw));
  bool ok = py::guard<bool>(false, [&] {
    py::map_error<probe::ProbeError, probe::probe_err>();
    m.add_class<probe::Cell>();
    m.add_class<probe::Token>();
    m.add_function<&probe::make_token>("make_token", "()", "A token.");
    m.add_function<&probe::echo>("echo", "(x, label=None, n=3)", "Echo the converted arguments.");
    m.add_function<&probe::lengths>("lengths", "(rows)", "Lengths of nested float lists.");
    m.add_function<&probe::flag>("flag", "(b)", "Negate a strict bool.");
    m.add_function<&probe::names>("names", "(xs)", "A list of str.");
    m.add_function<&probe::fabs_like>("fabs_like", "(x)", "Absolute value.");
    m.add_function<&probe::fault>("fault", "()", "Break an invariant.");
    m.add_function<&probe::lib_error>("lib_error", "(what)", "Fail with a library error.");
    m.add_function<&probe::unmapped>("unmapped", "()", "Fail with an unmapped error.");
    m.add_function<&probe::exhaust>("exhaust", "()", "Run out of memory.");
    py::Module sub = py::Module::submodule("inner");
    sub.add_function<&probe::fabs_like>("fabs_like", "(x)", "Absolute value.");
    m.attach(std::move(sub));
    return true;
  });
  return ok ? py::Ref::borrow(m.get()).release() : nullptr;
}
