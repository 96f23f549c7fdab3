#include "ondrel_signal/filter.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "base/cancel.hpp"
#include "ondrel_signal/error.hpp"
#include "ondrel_signal/internal/zeros.hpp"
#include "ondrel_signal/window.hpp"

namespace ondrel_signal::filter {

namespace {

constexpr double kPi = std::numbers::pi;
// A tap this close to the centre takes the sinc's limit ωc/π.
constexpr double kCentreTolerance = 1e-12;
// Taps whose sum is this small are left unnormalised rather than blown up.
constexpr double kMinGainSum = 1e-15;

// ---- FIR design ----

std::vector<double> low_pass_taps(std::size_t num_taps, double cutoff) {
  if (num_taps == 0) throw SignalError::invalid_parameter("num_taps", "must be > 0");
  if (!(cutoff > 0.0 && cutoff < 1.0))
    throw SignalError::invalid_parameter("cutoff", "must be in (0, 1) where 1 = Nyquist");
  const double wc = cutoff * kPi;
  const double m = static_cast<double>(num_taps - 1) * 0.5;
  const Tensor<double> window = window::hamming(num_taps);
  std::vector<double> taps(num_taps);
  for (std::size_t i = 0; i < num_taps; ++i) {
    const double t = static_cast<double>(i) - m;
    const double ideal = std::fabs(t) < kCentreTolerance ? wc / kPi : std::sin(wc * t) / (t * kPi);
    taps[i] = ideal * window.data()[i];
  }
  double sum = 0.0;
  for (double v : taps) sum += v;
  if (std::fabs(sum) > kMinGainSum)
    for (double& v : taps) v /= sum;
  return taps;
}

FirFilter from_taps(std::vector<double> taps) {
  const std::size_t n = taps.size();
  return FirFilter{Tensor<double>::from_vec_or_fault(std::move(taps), {n})};
}

// ---- direct form II transposed ----
//
// b and a are normalised by a0 and padded with zeros to the common length
// N = max(nb, na). A denominator term beyond a's own coefficients is left out
// rather than multiplied by its padding zero: 0·y would turn one non-finite
// output of a FIR filter into NaN for every later sample, while the filter's
// response to it ends with its taps. For finite values both are the same sum.

struct Coefficients {
  std::vector<double> b, a;  // both of length N
  std::size_t na = 0;        // a's own length
};

// The samples between two cancellation checks of a pass: a fixed block for
// the filters held in registers, a block of about the same work otherwise.
constexpr std::size_t kFixedBlock = std::size_t{1} << 16;
constexpr std::size_t kTermsPerBlock = std::size_t{1} << 20;

// One pass over n samples read at x[0], x[step], ... and written at y[0],
// y[step], ... (step = -1 runs backwards), from rest. With N a constant the
// state lives in registers. Feedback: every state term has a denominator
// coefficient (na = N); otherwise none has (na = 1).
template <int N, bool Feedback>
void df2t_fixed(const Coefficients& c, const double* x, double* y, std::size_t n, std::ptrdiff_t step) {
  double bb[N], aa[N], z[N];
  for (int j = 0; j < N; ++j) {
    bb[j] = c.b[static_cast<std::size_t>(j)];
    aa[j] = c.a[static_cast<std::size_t>(j)];
    z[j] = 0.0;
  }
  for (std::size_t k0 = 0; k0 < n; k0 += kFixedBlock) {
    base::check_cancel();
    const std::size_t k1 = std::min(n, k0 + kFixedBlock);
    for (std::size_t k = k0; k < k1; ++k) {
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(k) * step;
      const double xk = x[at];
      const double yk = bb[0] * xk + z[0];
      for (int j = 1; j < N; ++j) {
        const double term = Feedback ? bb[j] * xk - aa[j] * yk : bb[j] * xk;
        z[j - 1] = term + (j + 1 < N ? z[j] : 0.0);
      }
      y[at] = yk;
    }
  }
}

// Samples [k0, k1) of a pass with the state z carried in from the previous
// span. The state terms with a denominator coefficient (j < na), those
// without, and the last one (which adds no later state, only +0) run as
// separate loops without a branch per term; each term is the same sum.
[[gnu::noinline]] void df2t_any_span(const Coefficients& c, const double* x, double* y, std::size_t k0, std::size_t k1,
                                     std::ptrdiff_t step, double* z) {
  const std::size_t order = c.b.size();  // more than kFixedOrders, so last >= 1
  const std::size_t last = order - 1;
  const std::size_t with_a = std::min(c.na, last);  // terms 1 .. with_a - 1 before the last have feedback
  const bool last_has_a = last < c.na;
  const double* b = c.b.data();
  const double* a = c.a.data();
  for (std::size_t k = k0; k < k1; ++k) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(k) * step;
    const double xk = x[at];
    const double yk = b[0] * xk + z[0];
    std::size_t j = 1;
    for (; j < with_a; ++j) z[j - 1] = (b[j] * xk - a[j] * yk) + z[j];
    for (; j < last; ++j) z[j - 1] = b[j] * xk + z[j];
    z[last - 1] = (last_has_a ? b[last] * xk - a[last] * yk : b[last] * xk) + 0.0;
    y[at] = yk;
  }
}

void df2t_any(const Coefficients& c, const double* x, double* y, std::size_t n, std::ptrdiff_t step) {
  const std::size_t order = c.b.size();
  std::vector<double> z(order, 0.0);
  const std::size_t block = std::max<std::size_t>(1, kTermsPerBlock / order);
  for (std::size_t k0 = 0; k0 < n; k0 += block) {
    base::check_cancel();
    df2t_any_span(c, x, y, k0, std::min(n, k0 + block), step, z.data());
  }
}

template <int... Ns>
void df2t(const Coefficients& c, const double* x, double* y, std::size_t n, std::ptrdiff_t step,
          std::integer_sequence<int, Ns...>) {
  const std::size_t order = c.b.size();
  bool done = false;
  if (c.na == order)
    done = ((order == static_cast<std::size_t>(Ns + 1) && (df2t_fixed<Ns + 1, true>(c, x, y, n, step), true)) || ...);
  else if (c.na == 1)
    done = ((order == static_cast<std::size_t>(Ns + 1) && (df2t_fixed<Ns + 1, false>(c, x, y, n, step), true)) || ...);
  if (!done) df2t_any(c, x, y, n, step);
}

// Filters with up to this many coefficients run with the state in registers.
constexpr int kFixedOrders = 16;

// Checks the inputs in order and returns the normalised, padded coefficients;
// nothing when x is empty (the result is then empty, whatever a0 is).
std::optional<Coefficients> normalised(Samples b, Samples a, Samples x) {
  if (b.empty() || a.empty()) throw SignalError::empty_input();
  if (x.empty()) return std::nullopt;
  const double a0 = a[0];
  if (a0 == 0.0) throw SignalError::invalid_parameter("a", "a[0] must be non-zero");
  const std::size_t order = std::max(b.size(), a.size());
  Coefficients c;
  c.b.assign(order, 0.0);
  c.a.assign(order, 0.0);
  c.na = a.size();
  for (std::size_t j = 0; j < b.size(); ++j) c.b[j] = b[j] / a0;
  for (std::size_t j = 0; j < a.size(); ++j) c.a[j] = a[j] / a0;
  return c;
}

void check_axes(const Tensor<double>& b, const Tensor<double>& a, const Tensor<double>& x) {
  if (b.ndim() != 1 || a.ndim() != 1 || x.ndim() != 1)
    throw SignalError::invalid_parameter("input", "lfilter expects 1-D tensors");
}

void run(const Coefficients& c, const double* x, double* y, std::size_t n, std::ptrdiff_t step) {
  df2t(c, x, y, n, step, std::make_integer_sequence<int, kFixedOrders>{});
}

// n values to be overwritten.
std::vector<double> output(std::size_t n) { return internal::zeros<double>(n); }

Tensor<double> empty_signal() { return Tensor<double>::from_vec_or_fault({}, {0}); }

}  // namespace

FirFilter FirFilter::low_pass(std::size_t num_taps, double cutoff) {
  return from_taps(low_pass_taps(num_taps, cutoff));
}

FirFilter FirFilter::high_pass(std::size_t num_taps, double cutoff) {
  if (num_taps % 2 == 0)
    throw SignalError::invalid_parameter("num_taps", "high-pass FIR requires odd num_taps");
  std::vector<double> taps = low_pass_taps(num_taps, cutoff);
  for (double& v : taps) v = -v;
  taps[num_taps / 2] += 1.0;
  return from_taps(std::move(taps));
}

FirFilter FirFilter::band_pass(std::size_t num_taps, double low, double high) {
  if (low >= high) throw SignalError::invalid_parameter("low/high", "low must be less than high");
  if (num_taps % 2 == 0)
    throw SignalError::invalid_parameter("num_taps", "band-pass FIR requires odd num_taps");
  std::vector<double> taps = low_pass_taps(num_taps, high);
  const std::vector<double> lower = low_pass_taps(num_taps, low);
  for (std::size_t i = 0; i < num_taps; ++i) taps[i] -= lower[i];
  return from_taps(std::move(taps));
}

Tensor<double> lfilter(Samples b, Samples a, Samples x) {
  const std::optional<Coefficients> c = normalised(b, a, x);
  if (!c) return empty_signal();
  const std::size_t n = x.size();
  std::vector<double> y = output(n);
  run(*c, x.data(), y.data(), n, 1);
  return Tensor<double>::from_vec_or_fault(std::move(y), {n});
}

Tensor<double> filtfilt(Samples b, Samples a, Samples x) {
  const std::optional<Coefficients> c = normalised(b, a, x);
  if (!c) return empty_signal();
  const std::size_t n = x.size();
  std::vector<double> forward = output(n), out = output(n);
  run(*c, x.data(), forward.data(), n, 1);
  // The backward pass reads the forward result from its end and writes its
  // output from the end, which is filtering the reversed signal and reversing
  // the result, without the two copies.
  run(*c, forward.data() + (n - 1), out.data() + (n - 1), n, -1);
  return Tensor<double>::from_vec_or_fault(std::move(out), {n});
}

Tensor<double> lfilter(const Tensor<double>& b, const Tensor<double>& a, const Tensor<double>& x) {
  check_axes(b, a, x);
  return lfilter(b.as_slice(), a.as_slice(), x.as_slice());
}

Tensor<double> filtfilt(const Tensor<double>& b, const Tensor<double>& a, const Tensor<double>& x) {
  check_axes(b, a, x);
  return filtfilt(b.as_slice(), a.as_slice(), x.as_slice());
}

}  // namespace ondrel_signal::filter
