// The seventeen distribution classes of `stats`. Each object holds one library
// distribution, checked when it is made and never changed; `sample` and
// `sample_n` seed a fresh generator on every call, so equal seeds give equal draws.

#include <cstdint>
#include <new>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "dizidoda/stats.hpp"
#include "rovezi_rador/distributions/bernoulli.hpp"
#include "rovezi_rador/distributions/beta.hpp"
#include "rovezi_rador/distributions/binomial.hpp"
#include "rovezi_rador/distributions/cauchy.hpp"
#include "rovezi_rador/distributions/chi_squared.hpp"
#include "rovezi_rador/distributions/closed_form.hpp"
#include "rovezi_rador/distributions/gamma.hpp"
#include "rovezi_rador/distributions/hypergeometric.hpp"
#include "rovezi_rador/distributions/log_normal.hpp"
#include "rovezi_rador/distributions/negative_binomial.hpp"
#include "rovezi_rador/distributions/normal.hpp"
#include "rovezi_rador/distributions/poisson.hpp"
#include "rovezi_rador/distributions/student_t.hpp"

namespace dizidoda::stats {

namespace rd = rovezi_rador::distributions;
using voveve_zida::random::Rng;

// One wrapper serves all the distributions. The free function templates below take it by const
// reference and forward to the library object, so a new distribution needs an alias, a
// define_class and a line in add_distribution_classes, but no new method bodies.
template <class D>
struct PyDistribution {
  // A library type that does not meet the concept is stopped here with one clear compile error
  // instead of failing somewhere inside the method templates.
  static_assert(rd::Distribution<D>);
  // Holds parameters and no generator: the sampling functions pass their own Rng in, which lets
  // them work on a const object.
  D d;
};

using PyNormal = PyDistribution<rd::normal::Normal>;
using PyUniform = PyDistribution<rd::closed_form::Uniform>;
using PyExponential = PyDistribution<rd::closed_form::Exponential>;
using PyStudentT = PyDistribution<rd::student_t::StudentT>;
using PyBeta = PyDistribution<rd::beta::Beta>;
using PyGamma = PyDistribution<rd::gamma::Gamma>;
using PyPoisson = PyDistribution<rd::poisson::Poisson>;
using PyBinomial = PyDistribution<rd::binomial::Binomial>;
using PyChiSquared = PyDistribution<rd::chi_squared::ChiSquared>;
using PyBernoulli = PyDistribution<rd::bernoulli::Bernoulli>;
using PyCauchy = PyDistribution<rd::cauchy::Cauchy>;
using PyLogNormal = PyDistribution<rd::log_normal::LogNormal>;
using PyWeibull = PyDistribution<rd::closed_form::Weibull>;
using PyLaplace = PyDistribution<rd::closed_form::Laplace>;
using PyHypergeometric = PyDistribution<rd::hypergeometric::Hypergeometric>;
using PyNegativeBinomial = PyDistribution<rd::negative_binomial::NegativeBinomial>;
using PyPareto = PyDistribution<rd::closed_form::Pareto>;

namespace {

// The constructor body: the library constructor checks the parameters in order.
template <class D, class... A>
PyDistribution<D> make(A... args) {
  // The argument types come from the explicit template list at each registration, for example
  // make<D, U64, double> for Binomial. If the library constructor throws, no wrapper is produced.
  return PyDistribution<D>{D(args...)};
}

// Also serves the discrete distributions such as Poisson and Binomial, so x is a double there as
// well.
template <class D>
double pdf(const PyDistribution<D>& s, double x) {
  return s.d.pdf(x);
}
template <class D>
double cdf(const PyDistribution<D>& s, double x) {
  return s.d.cdf(x);
}
// The inverse direction of cdf: p is a probability and the result is a point on the axis. No range
// test is made here; p goes to the library as given.
template <class D>
double ppf(const PyDistribution<D>& s, double p) {
  return s.d.ppf(p);
}
// Registered a second time under the name variance for the distributions that set VarianceIsMean.
template <class D>
double mean(const PyDistribution<D>& s) {
  return s.d.mean();
}
// Used only where VarianceIsMean is false; for the others this template is not even instantiated.
template <class D>
double variance(const PyDistribution<D>& s) {
  return s.d.variance();
}
template <class D>
double sample(const PyDistribution<D>& s, std::uint64_t seed) {
  // The generator lives for one draw, so calling this in a loop with one seed repeats one value. A
  // series of different draws comes from sample_n or from changing the seed.
  Rng rng(seed);
  return s.d.sample(rng);
}

// n draws from one generator, in draw order; a normal cached by one draw is
// used by the next. The floats go straight into the list; Ctrl-C stops it
// within a block of draws.
template <class D>
py::Ref sample_n(const PyDistribution<D>& s, std::uint64_t n, std::uint64_t seed) {
  // Has to come first: n is an unsigned 64-bit number, and the next line casts it to the signed
  // Py_ssize_t and allocates a slot for each draw.
  py::require_room_for(n, "a list of " + std::to_string(n) + " draws");
  // PyList_New returns a new reference, which steal takes over without adding another. The slots
  // start as null, and if a draw throws halfway, Ref drops the list and Python frees a partly
  // filled list correctly.
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  Rng rng(seed);
  // Index of the next free slot, shared with the lambda by reference so that it moves on with
  // every draw.
  Py_ssize_t i = 0;
  // Every draw passes through here, whichever sampler makes it: Ctrl-C is
  // checked once per block of draws.
  base::CancelCounter cancel;
  // The sink for both branches below. The cancellation count comes before the float is created, so
  // a cancelled run has no loose object to release.
  auto put = [&](double v) {
    cancel.add();
    PyObject* item = PyFloat_FromDouble(v);
    // On failure Python has already set its own exception, so the C++ error carries no message.
    if (!item) throw py::Error{};
    // Takes over the reference to item, so no decref follows. The macro does not check the index:
    // put must run exactly n times, for n = 3 filling slots 0, 1 and 2. One call more would write
    // past the list, one fewer would leave a null slot.
    PyList_SET_ITEM(list.get(), i++, item);
  };
  // Decided at compile time for each distribution: a library type with its own sample_n taking a
  // sink is used directly, any other type goes through the loop.
  if constexpr (requires { s.d.sample_n(rng, n, put); }) {
    s.d.sample_n(rng, n, put);
  } else {
    // All draws share the one generator, whose state moves on from draw to draw; seeding inside
    // the loop would repeat the first value n times.
    for (std::uint64_t k = 0; k < n; ++k) put(s.d.sample(rng));
  }
  return list;
}

// The methods every class lists, in order; `variance` shares the body of
// `mean` where the two are equal by definition (Cauchy, Poisson).
template <class D, bool VarianceIsMean = false>
void define_methods(py::ClassBuilder<PyDistribution<D>>& c) {
  // The word template is needed because the type of c depends on D; without it the compiler would
  // read the < as a comparison.
  c.template method<&pdf<D>>("pdf", "($self, x)", "");
  c.template method<&cdf<D>>("cdf", "($self, x)", "");
  c.template method<&ppf<D>>("ppf", "($self, p)", "");
  c.template method<&mean<D>>("mean", "");
  // Binds the mean function under the name variance. For Poisson with lambda = 4 both methods give
  // 4.
  if constexpr (VarianceIsMean) c.template method<&mean<D>>("variance", "");
  else c.template method<&variance<D>>("variance", "");
  c.template method<&sample<D>>("sample", "($self, seed)", "");
  c.template method<&sample_n<D>>("sample_n", "($self, n, seed)", "");
}

// Does the whole registration of one class. Make is a compile-time function pointer, and its
// parameter list must agree in number and order with the names in signature.
template <class D, auto Make, bool VarianceIsMean = false>
void define_distribution(py::ClassBuilder<PyDistribution<D>>& c, const char* name, const char* signature) {
  c.name(name);
  c.doc(signature, "");
  c.template constructor<Make>();
  define_methods<D, VarianceIsMean>(c);
}

}  // namespace

}  // namespace dizidoda::stats

namespace dstats = dizidoda::stats;
namespace rdd = rovezi_rador::distributions;
using U64 = std::uint64_t;

// Constructor arguments: floats, and unsigned integers for counts.

template <>
void dizidoda::py::define_class<dstats::PyNormal>(ClassBuilder<dstats::PyNormal>& c) {
  using D = rdd::normal::Normal;
  // Two doubles for the two names in the signature. Being of one type they can be told apart by
  // order alone, as in the other two-parameter classes below.
  dstats::define_distribution<D, &dstats::make<D, double, double>>(c, "Normal", "(mu, sigma)");
}

template <>
void dizidoda::py::define_class<dstats::PyUniform>(ClassBuilder<dstats::PyUniform>& c) {
  using D = rdd::closed_form::Uniform;
  dstats::define_distribution<D, &dstats::make<D, double, double>>(c, "Uniform", "(a, b)");
}

template <>
void dizidoda::py::define_class<dstats::PyExponential>(ClassBuilder<dstats::PyExponential>& c) {
  using D = rdd::closed_form::Exponential;
  // The word lambda is reserved in Python, so callers write this argument by position.
  dstats::define_distribution<D, &dstats::make<D, double>>(c, "Exponential", "(lambda)");
}

template <>
void dizidoda::py::define_class<dstats::PyStudentT>(ClassBuilder<dstats::PyStudentT>& c) {
  using D = rdd::student_t::StudentT;
  dstats::define_distribution<D, &dstats::make<D, double>>(c, "StudentT", "(df)");
}

template <>
void dizidoda::py::define_class<dstats::PyBeta>(ClassBuilder<dstats::PyBeta>& c) {
  using D = rdd::beta::Beta;
  dstats::define_distribution<D, &dstats::make<D, double, double>>(c, "Beta", "(alpha, beta)");
}

template <>
void dizidoda::py::define_class<dstats::PyGamma>(ClassBuilder<dstats::PyGamma>& c) {
  using D = rdd::gamma::Gamma;
  dstats::define_distribution<D, &dstats::make<D, double, double>>(c, "Gamma", "(alpha, beta)");
}

template <>
void dizidoda::py::define_class<dstats::PyPoisson>(ClassBuilder<dstats::PyPoisson>& c) {
  using D = rdd::poisson::Poisson;
  // The final true sets VarianceIsMean: mean and variance of a Poisson distribution are both
  // lambda.
  dstats::define_distribution<D, &dstats::make<D, double>, true>(c, "Poisson", "(lambda)");
}

template <>
void dizidoda::py::define_class<dstats::PyBinomial>(ClassBuilder<dstats::PyBinomial>& c) {
  using D = rdd::binomial::Binomial;
  // The count n is an unsigned integer and p a double, so the two parameters are converted by
  // different rules.
  dstats::define_distribution<D, &dstats::make<D, U64, double>>(c, "Binomial", "(n, p)");
}

template <>
void dizidoda::py::define_class<dstats::PyChiSquared>(ClassBuilder<dstats::PyChiSquared>& c) {
  using D = rdd::chi_squared::ChiSquared;
  dstats::define_distribution<D, &dstats::make<D, double>>(c, "ChiSquared", "(df)");
}

template <>
void dizidoda::py::define_class<dstats::PyBernoulli>(ClassBuilder<dstats::PyBernoulli>& c) {
  using D = rdd::bernoulli::Bernoulli;
  dstats::define_distribution<D, &dstats::make<D, double>>(c, "Bernoulli", "(p)");
}

template <>
void dizidoda::py::define_class<dstats::PyCauchy>(ClassBuilder<dstats::PyCauchy>& c) {
  using D = rdd::cauchy::Cauchy;
  // The final true is right here for another reason than for Poisson: a Cauchy distribution has
  // neither a finite mean nor a finite variance, so one body answers for both.
  dstats::define_distribution<D, &dstats::make<D, double, double>, true>(c, "Cauchy", "(x0, gamma)");
}

template <>
void dizidoda::py::define_class<dstats::PyLogNormal>(ClassBuilder<dstats::PyLogNormal>& c) {
  using D = rdd::log_normal::LogNormal;
  dstats::define_distribution<D, &dstats::make<D, double, double>>(c, "LogNormal", "(mu, sigma)");
}

template <>
void dizidoda::py::define_class<dstats::PyWeibull>(ClassBuilder<dstats::PyWeibull>& c) {
  using D = rdd::closed_form::Weibull;
  // Here k comes first and lambda second; swapping them would still compile.
  dstats::define_distribution<D, &dstats::make<D, double, double>>(c, "Weibull", "(k, lambda)");
}

template <>
void dizidoda::py::define_class<dstats::PyLaplace>(ClassBuilder<dstats::PyLaplace>& c) {
  using D = rdd::closed_form::Laplace;
  dstats::define_distribution<D, &dstats::make<D, double, double>>(c, "Laplace", "(mu, b)");
}

template <>
void dizidoda::py::define_class<dstats::PyHypergeometric>(ClassBuilder<dstats::PyHypergeometric>& c) {
  using D = rdd::hypergeometric::Hypergeometric;
  // Three counts of one type, so only the order big_n, big_k, n keeps them apart.
  dstats::define_distribution<D, &dstats::make<D, U64, U64, U64>>(c, "Hypergeometric", "(big_n, big_k, n)");
}

template <>
void dizidoda::py::define_class<dstats::PyNegativeBinomial>(ClassBuilder<dstats::PyNegativeBinomial>& c) {
  using D = rdd::negative_binomial::NegativeBinomial;
  // Unlike the n of Binomial, r is a double, so a fractional value such as 2.5 can reach the
  // library constructor.
  dstats::define_distribution<D, &dstats::make<D, double, double>>(c, "NegativeBinomial", "(r, p)");
}

template <>
void dizidoda::py::define_class<dstats::PyPareto>(ClassBuilder<dstats::PyPareto>& c) {
  using D = rdd::closed_form::Pareto;
  dstats::define_distribution<D, &dstats::make<D, double, double>>(c, "Pareto", "(alpha, x_m)");
}

namespace dizidoda::stats {

// Makes the classes known to the Python module. A distribution with a define_class but no line
// here would not be added by this function.
void add_distribution_classes(py::Module& m) {
  m.add_class<PyNormal>();
  m.add_class<PyUniform>();
  m.add_class<PyExponential>();
  m.add_class<PyStudentT>();
  m.add_class<PyBeta>();
  m.add_class<PyGamma>();
  m.add_class<PyPoisson>();
  m.add_class<PyBinomial>();
  m.add_class<PyChiSquared>();
  m.add_class<PyBernoulli>();
  m.add_class<PyCauchy>();
  m.add_class<PyLogNormal>();
  m.add_class<PyWeibull>();
  m.add_class<PyLaplace>();
  m.add_class<PyHypergeometric>();
  m.add_class<PyNegativeBinomial>();
  m.add_class<PyPareto>();
}

}  // namespace dizidoda::stats
