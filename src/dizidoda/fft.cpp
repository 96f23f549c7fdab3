// The `fft` submodule: discrete Fourier transforms of f64 tensors, complex
// values held as (re, im) pairs along the last axis.
#include "dizidoda/tensor.hpp"
#include "voveve_zida/fft/fft.hpp"

namespace dizidoda::fft {

namespace vf = voveve_zida::fft;
using tensor::as_f64;
using tensor::PyTensor;
using tensor::wrap;

namespace {

template <voveve_zida::Tensor<double> (*Transform)(const voveve_zida::Tensor<double>&)>
py::Ref transform(const PyTensor& input) {
  return wrap(Transform(as_f64(input)));
}

py::Ref irfft(const PyTensor& input, std::uint64_t n) { return wrap(vf::irfft(as_f64(input), n)); }

}  // namespace

void register_module(py::Module& parent) {
  auto m = py::Module::submodule("fft");
  m.add_function<&transform<&vf::fft>>("fft_1d", "(input)", "1-D FFT (complex input, complex output).");
  m.add_function<&transform<&vf::ifft>>("ifft_1d", "(input)", "1-D inverse FFT.");
  m.add_function<&transform<&vf::rfft>>("rfft", "(input)", "Real-to-complex FFT.");
  m.add_function<&irfft>("irfft", "(input, n)", "Complex-to-real inverse FFT.");
  m.add_function<&transform<&vf::fft2>>("fft2", "(input)", "2-D FFT.");
  m.add_function<&transform<&vf::ifft2>>("ifft2", "(input)", "2-D inverse FFT.");
  parent.attach(std::move(m));
}

}  // namespace dizidoda::fft
