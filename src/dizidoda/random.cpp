// The `random` submodule: the seeded generator as a Python class whose draws,
// scalar or whole tensors, all advance the one generator it holds.
#include "dizidoda/tensor.hpp"
#include "voveve_zida/random/random.hpp"
#include "voveve_zida/random/rng.hpp"

namespace dizidoda::random {

namespace vr = voveve_zida::random;
using voveve_zida::tensor::Shape;
using tensor::wrap;

// Holds the generator by value, so each Python object carries its own state and draws on one leave
// another's sequence untouched.
struct PyRng {
  vr::Rng rng;
};

namespace {

PyRng make(std::uint64_t seed) { return PyRng{vr::Rng(seed)}; }

// Replaces the state in place, so Python references to the same object all see the new seed.
void seed(PyRng& r, std::uint64_t seed) { r.rng.seed(seed); }
double next_f64(PyRng& r) { return r.rng.next_f64(); }
double next_normal_f64(PyRng& r) { return r.rng.next_normal_f64(); }
std::uint64_t next_u64(PyRng& r) { return r.rng.next_u64(); }

// The generator is passed by reference, so a later scalar draw continues from where the tensor's
// draws stopped. The shape arrives by value and is moved on to the library.
py::Ref uniform(PyRng& r, Shape shape) { return wrap(vr::uniform(r.rng, std::move(shape))); }

py::Ref uniform_range(PyRng& r, Shape shape, double low, double high) {
  return wrap(vr::uniform_range(r.rng, std::move(shape), low, high));
}

py::Ref normal(PyRng& r, Shape shape, double mean, double std_dev) {
  return wrap(vr::normal(r.rng, std::move(shape), mean, std_dev));
}

// Runs the same library call as normal with mean 0.0 and deviation 1.0, so from equal states both
// give the same tensor.
py::Ref standard_normal(PyRng& r, Shape shape) { return wrap(vr::normal(r.rng, std::move(shape), 0.0, 1.0)); }

// Integers are drawn as i64 and handed to Python as an f64 tensor of whole numbers.
py::Ref randint(PyRng& r, Shape shape, std::int64_t low, std::int64_t high) {
  // An f64 holds every integer exactly only up to 2^53 in magnitude; 2^53 + 1 has no f64 of its
  // own.
  return wrap(vr::randint_f64(r.rng, std::move(shape), low, high));
}

}  // namespace

// The class goes in before attach, because the move hands the submodule over and leaves m empty.
void register_module(py::Module& parent) {
  auto m = py::Module::submodule("random");
  m.add_class<PyRng>();
  parent.attach(std::move(m));
}

}  // namespace dizidoda::random

namespace drandom = dizidoda::random;

// Stands outside dizidoda::random because a specialization must be declared in a namespace
// enclosing its template, here dizidoda::py.
template <>
void dizidoda::py::define_class<drandom::PyRng>(ClassBuilder<drandom::PyRng>& c) {
  c.name("Rng");
  c.doc("(seed)", "Pseudo-random number generator (xoshiro256**).");
  c.constructor<&drandom::make>();
  c.method<&drandom::seed>("seed", "($self, seed)", "Re-seed the generator.");
  c.method<&drandom::next_f64>("next_f64", "Next uniform f64 in [0, 1).");
  c.method<&drandom::next_normal_f64>("next_normal_f64", "Next standard normal (Gaussian) f64.");
  c.method<&drandom::next_u64>("next_u64", "Next random u64.");
  c.method<&drandom::uniform>("uniform", "($self, shape)", "Uniform tensor in [0, 1).");
  c.method<&drandom::uniform_range>("uniform_range", "($self, shape, low, high)", "Uniform tensor in [low, high).");
  c.method<&drandom::normal>("normal", "($self, shape, mean, std_dev)", "Normal (Gaussian) tensor.");
  c.method<&drandom::standard_normal>("standard_normal", "($self, shape)", "Standard normal tensor (mean=0, std=1).");
  c.method<&drandom::randint>("randint", "($self, shape, low, high)", "Random integer tensor in [low, high).");
}
