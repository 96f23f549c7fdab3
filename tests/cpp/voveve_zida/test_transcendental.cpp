/*
 * Checks that the vectorized exp, logarithm and pow kernels give bit-for-bit the same results at
 * every vector width the CPU offers. A fixed set of inputs is run with the path forced to the base
 * width, then to each wider one, and the outputs are compared as raw bytes. A second group
 * compares two forms of the same kernel on one path by placing an unusual value beside each
 * ordinary one. The forced path outlives the call that sets it, so each user puts it back to Auto
 * when done.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "voveve_zida/tensor/internal/transcendental.hpp"

namespace {

namespace tr = voveve_zida::tensor::transcendental;

// Inputs that reach every branch of the kernels: random bit patterns (every
// exponent, subnormals, NaNs), moderate ranges, and the special values; the
// length leaves a tail for every vector width.
template <class T>
std::vector<T> hard_inputs() {
  using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937_64 g(15);
  std::vector<T> x;
  // Three values a round plus ten special ones make 120019, which leaves a remainder of 3 for
  // vectors of 4, 8 or 16 lanes.
  for (int i = 0; i < 40003; ++i) {
    const U bits = static_cast<U>(g());
    x.push_back(std::bit_cast<T>(bits));
    // Reaches past both ends of the double exponential, which overflows just above 709 and
    // vanishes below about -745.
    x.push_back(static_cast<T>(std::uniform_real_distribution<double>(-750.0, 750.0)(g)));
    x.push_back(static_cast<T>(std::uniform_real_distribution<double>(0.0, 4.0)(g)));
  }
  const T inf = std::numeric_limits<T>::infinity();
  for (T v : {T(0), T(-0.0), T(1), T(-1), inf, -inf, std::numeric_limits<T>::quiet_NaN(),
              std::numeric_limits<T>::denorm_min(), std::numeric_limits<T>::min(), std::numeric_limits<T>::max()})
    x.push_back(v);
  return x;
}

template <class T>
std::vector<T> run_on(tr::Path p, const std::vector<T>& x, tr::Function f) {
  // Only the kernel call runs under the forced path; going back to Auto keeps the choice from
  // leaking into later tests.
  tr::force_path(p);
  std::vector<T> out(x.size());
  tr::map(f, x.data(), out.data(), x.size());
  tr::force_path(tr::Path::Auto);
  return out;
}

template <class T>
std::vector<T> pow_on(tr::Path p, const std::vector<T>& x, T e) {
  tr::force_path(p);
  std::vector<T> out(x.size());
  tr::pow(x.data(), e, out.data(), x.size());
  tr::force_path(tr::Path::Auto);
  return out;
}

template <class T>
void expect_same_bits(const std::vector<T>& x, const std::vector<T>& a, const std::vector<T>& b) {
  std::size_t differing = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes are compared because == would call equal NaNs different and would miss a 0.0 in place
    // of -0.0.
    if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) {
      // Prints the first three differences only, as one wrong kernel could produce many thousands;
      // the final check reports the total.
      if (differing < 3) ADD_FAILURE() << "x=" << x[i] << " base=" << a[i] << " wide=" << b[i];
      ++differing;
    }
  }
  EXPECT_EQ(differing, 0u);
}

// Lists only what this CPU can run. With neither extension the list is empty and the width tests
// compare nothing.
std::vector<tr::Path> wide_paths() {
  std::vector<tr::Path> paths;
  if (base::cpu::has_avx2() && base::cpu::has_fma()) paths.push_back(tr::Path::Avx2);
  if (base::cpu::has_avx512f()) paths.push_back(tr::Path::Avx512);
  return paths;
}

template <class T>
void every_width_matches_base() {
  const std::vector<T> x = hard_inputs<T>();
  for (tr::Function f : {tr::Function::Exp, tr::Function::Ln, tr::Function::Log2, tr::Function::Log10}) {
    const std::vector<T> base = run_on(tr::Path::Base, x, f);
    for (tr::Path p : wide_paths()) expect_same_bits(x, base, run_on(p, x, f));
  }
  // Exponents cover a whole number, negative and fractional ones, one that has to be rounded to T,
  // a large negative one and infinity.
  for (T e : {T(2), T(-0.5), T(1.0 / 3.0), T(37.25), T(-1075), std::numeric_limits<T>::infinity()}) {
    const std::vector<T> base = pow_on(tr::Path::Base, x, e);
    for (tr::Path p : wide_paths()) expect_same_bits(x, base, pow_on(p, x, e));
  }
}

TEST(Transcendental, EveryWidthGivesTheBaseBitsF64) { every_width_matches_base<double>(); }
TEST(Transcendental, EveryWidthGivesTheBaseBitsF32) { every_width_matches_base<float>(); }

// A vector whose lanes are all ordinary arguments (normal results for the
// exponential, positive normal inputs for the logarithm) takes a shorter form
// than one with any other lane; each element must come out the same either
// way. y puts an out-of-range lane beside each x, so that every vector of y,
// at every width, takes the general form.
struct FormCase {
  tr::Function f;
  // low and high bound the ordinary arguments, both ends included; odd lies outside them and must
  // yield exactly odd_result.
  double low, high, odd, odd_result;
};

class ShortForm : public testing::TestWithParam<FormCase> {};

TEST_P(ShortForm, MatchesTheGeneralForm) {
  const FormCase c = GetParam();
  std::mt19937_64 g(16);
  std::vector<double> x;
  for (int i = 0; i < 30001; ++i) {
    x.push_back(std::uniform_real_distribution<double>(c.low, c.high)(g));
    x.push_back(std::uniform_real_distribution<double>(0.5, 1.5)(g));
    x.push_back(std::exp(std::uniform_real_distribution<double>(-700.0, 700.0)(g)));
  }
  // Adds both ends of the range and their inner neighbours, where a wrong comparison in choosing
  // the form would show.
  for (double v : {c.low, c.high, std::nextafter(c.low, c.high), std::nextafter(c.high, c.low), 1.0, 1e-17})
    x.push_back(v);
  // The draws above ignore the range of the case, so outsiders are dropped; one left in x would
  // push its vector into the general form and weaken the comparison.
  std::erase_if(x, [&](double v) { return !(v >= c.low && v <= c.high); });
  std::vector<double> y;
  for (double v : x) {
    y.push_back(v);
    y.push_back(c.odd);
  }
  std::vector<tr::Path> paths = wide_paths();
  // The base path is included because the comparison here is between forms, not widths.
  paths.push_back(tr::Path::Base);
  for (tr::Path p : paths) {
    const std::vector<double> plain = run_on(p, x, c.f);
    const std::vector<double> mixed = run_on(p, y, c.f);
    std::vector<double> general;
    // Even positions hold the results for x and odd ones those for the out-of-range lane, so
    // element k of x is found at 2k.
    for (std::size_t i = 0; i < mixed.size(); i += 2) {
      general.push_back(mixed[i]);
      EXPECT_EQ(mixed[i + 1], c.odd_result);
    }
    // In a failure message, "base" here means the general form and "wide" the short one.
    expect_same_bits(x, general, plain);
  }
}

// exp(-708) is about 3.3e-308 and exp(709) about 8.2e307, both still normal doubles. The
// logarithm's range runs from the smallest positive normal to the largest finite value.
INSTANTIATE_TEST_SUITE_P(Transcendental, ShortForm,
                         testing::Values(FormCase{tr::Function::Exp, -708.0, 709.0, 1000.0,
                                                  std::numeric_limits<double>::infinity()},
                                         FormCase{tr::Function::Ln, 0x1p-1022, std::numeric_limits<double>::max(),
                                                  0.0, -std::numeric_limits<double>::infinity()}),
                         [](const testing::TestParamInfo<FormCase>& info) {
                           return info.param.f == tr::Function::Exp ? "Exp" : "Ln";
                         });

TEST(Transcendental, ForcedPathIsTheOneThatRuns) {
  tr::force_path(tr::Path::Base);
  EXPECT_EQ(tr::active_path(), tr::Path::Base);
  tr::force_path(tr::Path::Avx512);
  // A width the CPU lacks falls back to the next narrower one it has, so the test holds on each
  // kind of machine.
  EXPECT_EQ(tr::active_path(), base::cpu::has_avx512f()                           ? tr::Path::Avx512
                               : base::cpu::has_avx2() && base::cpu::has_fma() ? tr::Path::Avx2
                                                                               : tr::Path::Base);
  tr::force_path(tr::Path::Auto);
}

}  // namespace
