// The `signal` submodule: 1-D signal processing on sequences of numbers.
// Signals arrive as any sequence (lists, tuples, arrays, Tensors) and are read
// as runs of f64 samples; results go back as new Tensors or lists. A
// SignalError reaches Python as RuntimeError with its structural rendering
// (errors.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dizidoda/signal.hpp"
#include "dizidoda/tensor.hpp"
#include "ondrel_signal/convolution.hpp"
#include "ondrel_signal/error.hpp"
#include "ondrel_signal/filter.hpp"
#include "ondrel_signal/peak.hpp"
#include "ondrel_signal/resample.hpp"
#include "ondrel_signal/wavelet.hpp"
#include "ondrel_signal/window.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace dizidoda::signal {

namespace os = ondrel_signal;
using os::convolution::ConvolveMode;
using tensor::wrap;
using voveve_zida::Tensor;

// Tries to read the argument through the buffer protocol. False means that the object has no
// one-axis buffer of doubles, which is no error: from() then reads it as a sequence. An array of
// 32-bit floats or integers takes that slower way too.
bool SignalArg::read_buffer(PyObject* o) {
  auto b = py::Buffer::one_axis(o, PyBUF_RECORDS_RO);
  if (!b || !b->holds<double>("d")) return false;
  // The buffer is moved into the member before a pointer is taken from it, because it has to stay
  // held for as long as samples_ refers to its memory.
  buffer_.emplace(std::move(*b));
  // Samples that lie next to each other are used in place without a copy. A view with a step, such
  // as every second item of an array, gives no such pointer and is gathered into memory of its own
  // below.
  if (const double* p = buffer_->contiguous<double>()) {
    samples_ = os::Samples(p, buffer_->size());
    return true;
  }
  // A strided buffer is gathered with a Ctrl-C check every run of items.
  own(voveve_zida::tensor::buffer::generated<double>(buffer_->size(),
                                                     [&](std::size_t i) { return buffer_->item<double>(i); }));
  return true;
}

// Tries the sources from cheapest to most general: a one-axis double tensor is used in place,
// another one-axis tensor is converted, then comes the buffer protocol, and last any sequence item
// by item. A tensor with a different number of axes matches neither of the first two cases and
// goes on to the general ones.
SignalArg SignalArg::from(PyObject* o) {
  SignalArg s;
  if (auto* inst = py::instance_of<tensor::PyTensor>(o)) {
    // The shared borrow covers the reading of the tensor's data. If neither case below applies it
    // ends with this block, before the general ways look at the object again.
    py::Shared<tensor::PyTensor> t(inst);
    if (const auto* f64 = std::get_if<Tensor<double>>(&t->data); f64 && f64->ndim() == 1) {
      s.samples_ = f64->as_slice();
      // samples_ points straight into the tensor's storage, so the borrow moves into the result
      // and keeps that storage available while the signal is in use.
      s.tensor_.emplace(std::move(t));
      return s;
    }
    // Here the element type is not double, so the values are converted into a new array that the
    // SignalArg owns, and the borrow need not be kept.
    if (std::visit([](const auto& v) { return v.ndim() == 1; }, t->data)) {
      s.own(tensor::to_f64(t->data).into_data());
      return s;
    }
  }
  if (s.read_buffer(o)) return s;
  // The reported length is used for reserving memory; the number of samples is decided by the
  // items that are really delivered.
  std::vector<double> values =
      voveve_zida::tensor::buffer::reserved<double>(static_cast<std::size_t>(py::sequence_length(o)));
  // Each item is converted on its own, so a list may mix ints and floats. The values are collected
  // in a local vector and handed to s once all of them have been read.
  py::for_each_item(o, [&](PyObject* item) { values.push_back(py::from_py<double>(item)); });
  s.own(std::move(values));
  return s;
}


// Looks the name up in the library and turns a missing result into a Python error that lists the
// accepted names. value_error does not return, so the optional holds a value when it is read.
ConvolveMode parse_convolve_mode(const std::string& s) {
  const std::optional<ConvolveMode> mode = os::convolution::convolve_mode_named(s);
  if (!mode) py::value_error("unknown mode: " + s + ". Use 'full', 'same', or 'valid'");
  return *mode;
}

// Returns nothing because there is nothing to choose: Haar is the one wavelet on offer, and the
// transforms below take no wavelet argument. The call exists to refuse other names instead of
// silently computing a Haar transform for them.
void parse_wavelet(const std::string& s) {
  if (!os::wavelet::is_haar_name(s)) py::value_error("unsupported wavelet: " + s + ". Use 'haar'");
}

namespace {

// The library function is a template argument, so one body serves the four windows and each of
// them gets a function of its own to register.
template <Tensor<double> (*Window)(std::size_t)>
py::Ref window(std::uint64_t n) {
  return wrap(Window(n));
}

// The numerator b comes before the denominator a, in Python as in the library. All three are of
// the same type, so the compiler would not notice a swap.
template <Tensor<double> (*Filter)(os::Samples, os::Samples, os::Samples)>
py::Ref linear_filter(const SignalArg& b, const SignalArg& a, const SignalArg& x) {
  return wrap(Filter(b.samples(), a.samples(), x.samples()));
}

// The frequencies come first in Python, num_taps first in the library.
py::Ref firwin_lowpass(double cutoff, std::uint64_t num_taps) {
  // The swap of arguments must stay: passing them in Python's order would still compile through
  // implicit conversions, and a cutoff of 0.25 would become a tap count of 0.
  return wrap(os::filter::FirFilter::low_pass(num_taps, cutoff).coefficients);
}

py::Ref firwin_highpass(double cutoff, std::uint64_t num_taps) {
  return wrap(os::filter::FirFilter::high_pass(num_taps, cutoff).coefficients);
}

py::Ref firwin_bandpass(double low, double high, std::uint64_t num_taps) {
  // low has to come before high; both are doubles, so the order is not checked by the compiler.
  return wrap(os::filter::FirFilter::band_pass(num_taps, low, high).coefficients);
}

py::Ref dwt(const SignalArg& x, const std::string& wavelet) {
  // The name is checked before the transform, so a wrong one costs no computation.
  parse_wavelet(wavelet);
  auto [approx, detail] = os::wavelet::dwt(x.samples());
  // The names from the structured binding are lvalues, so without the moves both tensors would be
  // copied. The pair becomes a two-item tuple with the approximation first, the order in which
  // idwt expects them back.
  return py::to_py(std::pair(wrap(std::move(approx)), wrap(std::move(detail))));
}

py::Ref idwt(const SignalArg& approx, const SignalArg& detail, const std::string& wavelet) {
  parse_wavelet(wavelet);
  return wrap(os::wavelet::idwt(approx.samples(), detail.samples()));
}

// An argument left out or given as None arrives as an empty optional and switches that condition
// off; this differs from a min_height of 0.0, which still refuses negative peaks.
std::vector<std::size_t> find_peaks(const SignalArg& x, std::optional<double> min_height,
                                    std::optional<std::uint64_t> min_distance) {
  return os::peak::find_peaks(x.samples(), min_height, min_distance);
}

// The peaks are indices into x, so the list returned by find_peaks for the same signal can be
// passed on directly.
std::vector<double> peak_prominences(const SignalArg& x, const std::vector<std::uint64_t>& peaks) {
  return os::peak::peak_prominences(x.samples(), peaks);
}

// num_samples is the length of the result, not a rate: 50 turns a signal of 100 samples into one
// of 50. decimate below takes the factor instead, so the same reduction is written there as 2.
py::Ref resample(const SignalArg& x, std::uint64_t num_samples) {
  return wrap(os::resample::resample(x.samples(), num_samples));
}

py::Ref decimate(const SignalArg& x, std::uint64_t factor) {
  return wrap(os::resample::decimate(x.samples(), factor));
}

// The mode is parsed after both signals are converted, before any computation.
template <Tensor<double> (*Op)(os::Samples, os::Samples, ConvolveMode)>
py::Ref convolution(const SignalArg& a, const SignalArg& b, const std::string& mode) {
  // Serves both convolve and correlate. The order of a and b matters for correlate, where
  // exchanging them reverses the lags, so it must be kept here. For signals of 5 and 3 samples,
  // "full" gives 5 + 3 - 1 = 7 values and "valid" gives 5 - 3 + 1 = 3.
  return wrap(Op(a.samples(), b.samples(), parse_convolve_mode(mode)));
}

}  // namespace

// The spectral analyses, the audio features, AudioData with the WAV files
// and the onsets and beats are bound in signal_audio.cpp and added here at
// their places in the submodule's order.
void register_module(py::Module& parent) {
  auto m = py::Module::submodule("signal");
  // Two templates are at work: the inner pointer picks the library's window, the outer one is the
  // wrapper made for it, and the builder needs that wrapper's address at compile time.
  m.add_function<&window<&os::window::hann>>("hann", "(n)",
                                             "Generate a Hann window of length `n`. Returns a 1-D tensor.");
  m.add_function<&window<&os::window::hamming>>(
      "hamming", "(n)", "Generate a Hamming window of length `n`. Returns a 1-D tensor.");
  m.add_function<&window<&os::window::blackman>>(
      "blackman", "(n)", "Generate a Blackman window of length `n`. Returns a 1-D tensor.");
  m.add_function<&window<&os::window::bartlett>>(
      "bartlett", "(n)", "Generate a Bartlett (triangular) window of length `n`. Returns a 1-D tensor.");
  m.add_function<&linear_filter<&os::filter::lfilter>>(
      "lfilter", "(b, a, x)",
      "Apply a causal IIR/FIR filter defined by numerator `b` and denominator `a` to signal `x`.\n"
      "Returns the filtered signal as a 1-D tensor.");
  m.add_function<&linear_filter<&os::filter::filtfilt>>(
      "filtfilt", "(b, a, x)",
      "Apply a zero-phase (forward-backward) filter with numerator `b` and denominator `a` to `x`.\n"
      "Eliminates phase distortion by filtering in both directions.");
  m.add_function<&firwin_lowpass>(
      "firwin_lowpass", "(cutoff, num_taps)",
      "Design a low-pass FIR filter with the given normalized `cutoff` frequency and `num_taps`.\n"
      "Returns the filter coefficients as a 1-D tensor.");
  m.add_function<&firwin_highpass>(
      "firwin_highpass", "(cutoff, num_taps)",
      "Design a high-pass FIR filter with the given normalized `cutoff` frequency and `num_taps`.\n"
      "Returns the filter coefficients as a 1-D tensor.");
  m.add_function<&firwin_bandpass>(
      "firwin_bandpass", "(low, high, num_taps)",
      "Design a band-pass FIR filter between normalized frequencies `low` and `high` with `num_taps`.\n"
      "Returns the filter coefficients as a 1-D tensor.");
  add_spectral_functions(m);
  m.add_function<&dwt>("dwt", "(x, wavelet=\"haar\")",
                       "Perform a single-level Discrete Wavelet Transform on signal `x`.\n"
                       "Returns a tuple of (approximation, detail) coefficient tensors.");
  m.add_function<&idwt>("idwt", "(approx, detail, wavelet=\"haar\")",
                        "Perform the Inverse Discrete Wavelet Transform from `approx` and `detail` coefficients.\n"
                        "Reconstructs the original signal from a single-level DWT decomposition.");
  add_feature_functions(m);
  // The None defaults in the signature correspond to the two optional parameters of find_peaks.
  m.add_function<&find_peaks>("find_peaks", "(x, min_height=None, min_distance=None)",
                              "Find local maxima (peaks) in signal `x`.\n"
                              "Optionally filter by `min_height` and minimum `min_distance` between peaks.\n"
                              "Returns a list of peak indices.");
  m.add_function<&peak_prominences>("peak_prominences", "(x, peaks)",
                                    "Compute the prominence of each peak in `peaks` relative to signal `x`.\n"
                                    "Returns a list of prominence values corresponding to each peak index.");
  m.add_function<&resample>("resample", "(x, num_samples)",
                            "Resample signal `x` to `num_samples` using FFT-based interpolation.\n"
                            "Returns the resampled signal as a 1-D tensor.");
  m.add_function<&decimate>("decimate", "(x, factor)",
                            "Downsample signal `x` by an integer `factor` after applying an anti-aliasing filter.\n"
                            "Returns the decimated signal as a 1-D tensor.");
  m.add_function<&convolution<&os::convolution::convolve>>(
      "convolve", "(a, b, mode=\"full\")",
      "Convolve two 1-D signals `a` and `b`.\n"
      "`mode` controls output size: \"full\" (default), \"same\", or \"valid\".");
  m.add_function<&convolution<&os::convolution::correlate>>(
      "correlate", "(a, b, mode=\"full\")",
      "Compute the cross-correlation of two 1-D signals `a` and `b`.\n"
      "`mode` controls output size: \"full\" (default), \"same\", or \"valid\".");
  add_audio_functions(m);
  // Comes last because m is moved away here. An exception from one of the additions above
  // therefore leaves the parent without a half-filled submodule.
  parent.attach(std::move(m));
}

}  // namespace dizidoda::signal
