#pragma once
// The `signal` submodule's shared binding pieces: the signal argument and the
// registration steps of its binding files, called by register_module in the
// submodule's order.
#include <optional>
#include <utility>
#include <vector>

#include "dizidoda/py.hpp"
#include "dizidoda/tensor.hpp"
#include "ondrel_signal/audio.hpp"
#include "ondrel_signal/samples.hpp"

namespace dizidoda::signal {

// A signal argument: the float value of every item of a sequence. Objects that
// already hold their samples as contiguous doubles are read in place rather
// than copied: one-dimensional buffers of native doubles (numpy float64
// arrays, array('d'), memoryviews), whose values are those the item-by-item
// float conversion gives, and one-axis f64 Tensors (so that results feed back
// in, as in idwt(*dwt(x))). Tensors of other element types are converted to f64.
class SignalArg {
 public:
  static SignalArg from(PyObject* o);

  ondrel_signal::Samples samples() const noexcept { return samples_; }

  SignalArg(SignalArg&&) noexcept = default;
  SignalArg& operator=(SignalArg&&) = delete;

 private:
  SignalArg() = default;
  void own(std::vector<double> values) {
    owned_ = std::move(values);
    samples_ = owned_;
  }
  bool read_buffer(PyObject* o);

  std::optional<py::Buffer> buffer_;
  std::optional<py::Shared<tensor::PyTensor>> tensor_;
  std::vector<double> owned_;
  ondrel_signal::Samples samples_;
};

// The Python class AudioData: one decoded file, never changed.
struct PyAudioData {
  ondrel_signal::audio::AudioData audio;
};

// signal_audio.cpp: stft, istft, spectrogram, periodogram, welch.
void add_spectral_functions(py::Module& m);
// signal_audio.cpp: hz_to_mel, mel_to_hz, mel_spectrogram, mfcc, chroma_stft, pitch_yin.
void add_feature_functions(py::Module& m);
// signal_audio.cpp: the class AudioData, read_wav, write_wav, onset_strength,
// detect_onsets, beat_track.
void add_audio_functions(py::Module& m);

}  // namespace dizidoda::signal

namespace dizidoda::py {

template <>
struct From<signal::SignalArg> {
  static signal::SignalArg convert(PyObject* o) { return signal::SignalArg::from(o); }
};

template <>
void define_class<signal::PyAudioData>(ClassBuilder<signal::PyAudioData>& c);

}  // namespace dizidoda::py
