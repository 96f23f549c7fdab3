// A module that reaches the value sort's inner workings for the test suite
// and the benchmarks: the thread's flush-to-zero mode, and the pivot choices
// of the quicksort of doubles (an input built against them, and how many keys
// its partitions pass over), and the keys all its passes go over.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "dizidoda/py.hpp"
#include "voveve_zida/tensor/sort.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace py = dizidoda::py;

namespace sort_probe {

namespace vs = voveve_zida::tensor::sort;
using voveve_zida::tensor::Shape;
using voveve_zida::tensor::Tensor;

// MXCSR's flush-to-zero (results) and denormals-are-zero (inputs) bits.
constexpr unsigned kFlushBits = 0x8040;

// Sets or clears both bits on this thread; whether both were set before.
bool flush_subnormals(bool on) {
  const unsigned csr = _mm_getcsr();
  _mm_setcsr(on ? csr | kFlushBits : csr & ~kFlushBits);
  return (csr & kFlushBits) == kFlushBits;
}

// MXCSR's flush-to-zero bit alone: results flushed, subnormal inputs kept.
constexpr unsigned kFlushResultsBit = 0x8000;

// Sets or clears flush-to-zero alone on this thread; whether it was set before.
bool flush_results(bool on) {
  const unsigned csr = _mm_getcsr();
  _mm_setcsr(on ? csr | kFlushResultsBit : csr & ~kFlushResultsBit);
  return (csr & kFlushResultsBit) != 0;
}

// What the hooks below share: the keys partitioned so far and, for the
// adversary, the values it has given out.
struct Watch {
  std::uint64_t partitioned = 0;
  std::vector<double> given;  // by original index; 0: not given yet
  double next = 1;
};
Watch* watching = nullptr;

// Until given a value, an element is "gas" and holds kGas + its original
// index: above every value given out, and ordered by index among the others.
constexpr double kGas = 1099511627776.0;  // 2^40

void count(double*, std::size_t n, const std::size_t*, std::size_t) { watching->partitioned += n; }

// McIlroy's adversary: before each pivot choice, every gas element in the
// sample gets the next smallest value, so the pivot (a median of the sample)
// lies among the run's least keys.
void freeze(double* run, std::size_t n, const std::size_t* sample, std::size_t k) {
  watching->partitioned += n;
  for (std::size_t i = 0; i < k; ++i) {
    double& x = run[sample[i]];
    if (x >= kGas) x = watching->given[static_cast<std::size_t>(x - kGas)] = watching->next++;
  }
}

// Sorts values with the hook set and unset again, whatever happens.
Tensor<double> sorted_with(vs::PivotHook hook, Watch& w, std::vector<double> values) {
  struct Unset {
    ~Unset() {
      vs::set_pivot_hook(nullptr);
      watching = nullptr;
    }
  } unset;
  watching = &w;
  vs::set_pivot_hook(hook);
  const std::size_t n = values.size();
  return Tensor<double>::from_vec(std::move(values), Shape{n}).sort();
}

// An input of n values built by the adversary against one sort ("input"),
// the keys that sort's partitions passed over ("partitioned"), and whether it
// sorted what it was given ("sorted"). Gas left at the end takes values above
// every given one in index order, which agrees with every comparison made.
py::Ref pivot_adversary(std::size_t n) {
  if (n > (std::size_t{1} << 30)) py::value_error("n too large");
  Watch w;
  w.given.assign(n, 0.0);
  std::vector<double> gas(n);
  for (std::size_t i = 0; i < n; ++i) gas[i] = kGas + static_cast<double>(i);
  const Tensor<double> s = sorted_with(&freeze, w, std::move(gas));
  std::vector<double> held(n);
  for (std::size_t i = 0; i < n; ++i) held[i] = w.given[i] != 0.0 ? w.given[i] : kGas + static_cast<double>(i);
  std::sort(held.begin(), held.end());
  const bool sorted = held == s.data();
  for (std::size_t i = 0; i < n; ++i)
    if (w.given[i] == 0.0) w.given[i] = w.next + static_cast<double>(i);
  return py::Dict().set("input", w.given).set("partitioned", w.partitioned).set("sorted", sorted).release();
}

// Sorts the values as Tensor.sort does, and counts the keys its partitions passed over.
std::pair<std::vector<double>, std::uint64_t> partitioned(std::vector<double> values) {
  Watch w;
  const Tensor<double> s = sorted_with(&count, w, std::move(values));
  return {s.data(), w.partitioned};
}

// Sorts the values as Tensor.sort does, and counts the keys its passes went
// over: partitions, and reads of runs for a key other than the pivot.
std::pair<std::vector<double>, std::uint64_t> passed(std::vector<double> values) {
  Watch w;
  const std::uint64_t before = vs::keys_passed();
  const Tensor<double> s = sorted_with(&count, w, std::move(values));
  return {s.data(), vs::keys_passed() - before};
}

}  // namespace sort_probe

static PyModuleDef sort_probe_def = {PyModuleDef_HEAD_INIT, "_sort_probe", nullptr, 0, nullptr,
                                     nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__sort_probe(void) {
  namespace sp = sort_probe;
  PyObject* raw = PyModule_Create(&sort_probe_def);
  if (!raw) return nullptr;
  py::Module m(py::Ref::steal(raw));
  bool ok = py::guard<bool>(false, [&] {
    m.add_function<&sp::flush_subnormals>("flush_subnormals", "(on)",
                                          "Set or clear FTZ and DAZ on this thread; whether both were set.");
    m.add_function<&sp::flush_results>("flush_results", "(on)",
                                       "Set or clear FTZ alone on this thread; whether it was set.");
    m.add_function<&sp::pivot_adversary>("pivot_adversary", "(n)",
                                         "An input built against the pivot choices: input, partitioned, sorted.");
    m.add_function<&sp::partitioned>("partitioned", "(values)", "The sorted values and the keys partitioned.");
    m.add_function<&sp::passed>("passed", "(values)", "The sorted values and the keys the sort's passes went over.");
    return true;
  });
  return ok ? py::Ref::borrow(m.get()).release() : nullptr;
}
