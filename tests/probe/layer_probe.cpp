// A module that exercises the binding layer on its own, for the test suite.
#include <new>
#include <stdexcept>

#include "base/fault.hpp"
#include "dizidoda/py.hpp"

namespace probe {

namespace py = dizidoda::py;

// Thrown by lib_error and mapped to ValueError by the one-row error table installed at import. The
// std::logic_error from unmapped has no row in that table, so the two functions take different
// paths out.
struct ProbeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Cell {
  double value;
};

py::Ref echo(double x, std::optional<std::string> label, std::uint64_t n) {
  return py::Dict().set("x", x).set("label", label).set("n", n).release();
}
// Each size is cast to a signed 64-bit integer, the element type of the result. [[1.0, 2.0], [],
// [3.0]] gives [2, 0, 1], and an empty outer list gives an empty result.
std::vector<std::int64_t> lengths(std::vector<std::vector<double>> rows) {
  std::vector<std::int64_t> out;
  for (auto& r : rows) out.push_back(static_cast<std::int64_t>(r.size()));
  return out;
}
bool flag(bool b) { return !b; }
std::vector<std::string> names(std::vector<std::string> xs) { return xs; }
double fabs_like(double x) { return std::abs(x); }
// The parameter type does the work: the argument is already a float when the body runs and is
// widened on return, so 0.1 comes back as 0.10000000149011612.
double as_f32(float x) { return x; }
py::Ref fault() { base::fault("probe invariant broken"); }
py::Ref lib_error(std::string what) { throw ProbeError("probe failed: " + what); }
py::Ref unmapped() { throw std::logic_error("nobody maps this"); }
py::Ref exhaust() { throw std::bad_alloc(); }
// A Python object that could not be made: MemoryError without a message.
py::Ref exhaust_python() {
  // Python's error indicator is set before the throw, because the py::Error built below is given
  // nothing that describes the failure.
  PyErr_NoMemory();
  throw py::Error{};
}
// Raw access: the names of the parameters given a value other than their default.
std::vector<std::string> given(const py::Args& a) {
  std::vector<std::string> out;
  // The test is identity with None, so an explicit None counts as not given. With the registered
  // signature, given(1, None, 3) yields ["a", "c"].
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != Py_None) out.emplace_back(a.name(i));
  return out;
}

Cell make_cell(double value) { return Cell{value}; }
double cell_get(const Cell& c) { return c.value; }
void cell_set(Cell& c, double value) { c.value = value; }
double cell_scaled(const Cell& c, double factor) { return c.value * factor; }
py::Ref cell_zero() { return py::wrap(Cell{0.0}); }
std::string cell_kind(const Cell&) { return "cell"; }
// A cell argument beside the receiver: shared borrows of both.
double cell_plus(const Cell& c, const Cell& other) { return c.value + other.value; }
// An exclusive borrow of the argument: moves the value over.
void cell_take(Cell& c, Cell& from) {
  // The copy has to come before the zeroing, or both cells would end at 0. With 2.0 here and 5.0
  // in the other cell, they end at 5.0 and 0.0.
  c.value = from.value;
  from.value = 0.0;
}

// Registers a binding whose text signature names one parameter fewer than
// its function takes.
void register_mismatched(PyObject* module) {
  py::Module m(py::Ref::borrow(module));
  // echo also takes n, which this text leaves out. Registration runs when Python calls
  // register_mismatched, so an error it raises reaches that caller instead of failing the import.
  m.add_function<&echo>("echo_mismatched", "(x, label=None)", "");
}

// The interpreter calls this slot directly, so no C++ exception may leave it: guard returns
// nullptr instead. The shared borrow lasts while the value is read, and release hands the new
// float's reference to the caller.
PyObject* cell_float(PyObject* self) noexcept {
  return py::guard<PyObject*>(nullptr, [&] {
    py::Shared<Cell> c(py::instance_of<Cell>(self));
    return py::to_py(c->value).release();
  });
}

// The class definition for this type registers no constructor; make_token supplies an instance,
// whose id is 7.
struct Token {
  int id;
};
py::Ref make_token() { return py::wrap(Token{7}); }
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
  // The C++ function has no default for factor, so this text is the only place that gives one: a
  // cell holding 3.0 scales to 6.0 when factor is omitted.
  c.method<&probe::cell_scaled>("scaled", "($self, factor=2.0)", "The value times factor.");
  c.method<&probe::cell_plus>("plus", "($self, other)", "The sum of both values.");
  c.method<&probe::cell_take>("take", "($self, other)", "Move the other cell's value here.");
  c.slot(Py_nb_float, reinterpret_cast<void*>(&probe::cell_float));  // __float__
}

// Static because the module object keeps a pointer to its definition. The method table is null,
// since functions are added one by one during initialisation.
static PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "_layer_probe", nullptr, 0, nullptr,
                                nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__layer_probe(void) {
  namespace py = dizidoda::py;
  PyObject* raw = PyModule_Create(&probe_def);
  if (!raw) return nullptr;
  py::Module m(py::Ref::steal(raw));
  // Initialisation is called from C, so exceptions stop at guard. Any failed registration makes ok
  // false and the import fails as a whole.
  bool ok = py::guard<bool>(false, [&] {
    py::install_error_table({py::error_row<probe::ProbeError>(PyExc_ValueError)});
    m.add_class<probe::Cell>();
    m.add_class<probe::Token>();
    m.add_function<&probe::make_token>("make_token", "()", "A token.");
    m.add_function<&probe::echo>("echo", "(x, label=None, n=3)", "Echo the converted arguments.");
    m.add_function<&probe::lengths>("lengths", "(rows)", "Lengths of nested float lists.");
    m.add_function<&probe::flag>("flag", "(b)", "Negate a strict bool.");
    m.add_function<&probe::names>("names", "(xs)", "A list of str.");
    m.add_function<&probe::fabs_like>("fabs_like", "(x)", "Absolute value.");
    m.add_function<&probe::as_f32>("as_f32", "(x)", "The argument converted to a float32.");
    m.add_function<&probe::fault>("fault", "()", "Break an invariant.");
    m.add_function<&probe::lib_error>("lib_error", "(what)", "Fail with a library error.");
    m.add_function<&probe::unmapped>("unmapped", "()", "Fail with an unmapped error.");
    m.add_function<&probe::exhaust>("exhaust", "()", "Run out of memory.");
    m.add_function<&probe::exhaust_python>("exhaust_python", "()", "Run out of memory making a Python object.");
    m.add_function<&probe::given>("given", "(a=None, b=None, c=None)", "Names of the arguments given.");
    m.add_function<&probe::register_mismatched>("register_mismatched", "(module)",
                                                "Register a binding whose signature disagrees with its function.");
    py::Module sub = py::Module::submodule("inner");
    sub.add_function<&probe::fabs_like>("fabs_like", "(x)", "Absolute value.");
    m.attach(std::move(sub));
    return true;
  });
  // m drops its own reference on return, so success hands the interpreter a second one. On failure
  // nothing is added and m's destructor lets the module go.
  return ok ? py::Ref::borrow(m.get()).release() : nullptr;
}
