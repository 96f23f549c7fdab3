// The `signal` submodule's spectral analyses, audio features, WAV files and
// onsets and beats. The WAV functions do the file input and output here; the
// library only decodes and encodes bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/file.hpp"
#include "base/os_error.hpp"
#include "dizidoda/signal.hpp"
#include "ondrel_signal/audio.hpp"
#include "ondrel_signal/features.hpp"
#include "ondrel_signal/onset.hpp"
#include "ondrel_signal/frequency.hpp"

namespace dizidoda::signal {

namespace os = ondrel_signal;
using tensor::wrap;
using voveve_zida::Tensor;

namespace {

// ---------------------------------------------------------------- spectral --

py::Ref stft(const SignalArg& x, std::uint64_t window_size, std::uint64_t hop_size,
             const std::optional<SignalArg>& window) {
  // w refers to the samples that `window` holds instead of owning a copy, so it may be used only
  // while that argument lives, which here covers the whole call. When the argument is absent w
  // stays empty, and the library is told that no window was given rather than receiving a window
  // of length zero.
  std::optional<os::Samples> w;
  if (window) w = window->samples();
  return wrap(os::frequency::stft(x.samples(), window_size, hop_size, w));
}

// The window is converted before the element type of stft_result is checked.
py::Ref istft(const tensor::PyTensor& stft_result, std::uint64_t window_size, std::uint64_t hop_size,
              const std::optional<SignalArg>& window) {
  std::optional<os::Samples> w;
  if (window) w = window->samples();
  // The tensor passes through as_f64 first, so the library works on double elements whatever
  // tensor object Python handed in.
  return wrap(os::frequency::istft(tensor::as_f64(stft_result), window_size, hop_size, w));
}

py::Ref spectrogram(const SignalArg& x, std::uint64_t window_size, std::uint64_t hop_size) {
  return wrap(os::frequency::spectrogram(x.samples(), window_size, hop_size));
}

// Turns a library result of two tensors into a Python tuple, keeping their order. It takes the
// pair by value and moves each half into its wrapper, so callers should pass a temporary, as
// periodogram and welch do.
py::Ref pair_of(std::pair<Tensor<double>, Tensor<double>> p) {
  return py::to_py(std::pair(wrap(std::move(p.first)), wrap(std::move(p.second))));
}

py::Ref periodogram(const SignalArg& x) { return pair_of(os::frequency::periodogram(x.samples())); }

py::Ref welch(const SignalArg& x, std::uint64_t segment_size, std::uint64_t overlap) {
  return pair_of(os::frequency::welch(x.samples(), segment_size, overlap));
}

// ---------------------------------------------------------------- features --

double hz_to_mel(double hz) { return os::features::hz_to_mel(hz); }
double mel_to_hz(double mel) { return os::features::mel_to_hz(mel); }

// The three sizes share one integer type, so the compiler can't catch a swapped pair. Here the
// order is n_fft, hop_size, n_mels, which differs from the order in mfcc.
py::Ref mel_spectrogram(const SignalArg& x, double sample_rate, std::uint64_t n_fft, std::uint64_t hop_size,
                        std::uint64_t n_mels) {
  return wrap(os::features::mel_spectrogram(x.samples(), sample_rate, n_fft, hop_size, n_mels));
}

// The counts come first here: n_mfcc, n_mels, and only then n_fft and hop_size. The signature text
// in add_feature_functions lists the same order, and the two must change together because Python
// callers pass these by position.
py::Ref mfcc(const SignalArg& x, double sample_rate, std::uint64_t n_mfcc, std::uint64_t n_mels, std::uint64_t n_fft,
             std::uint64_t hop_size) {
  return wrap(os::features::mfcc(x.samples(), sample_rate, n_mfcc, n_mels, n_fft, hop_size));
}

py::Ref chroma_stft(const SignalArg& x, double sample_rate, std::uint64_t n_fft, std::uint64_t hop_size,
                    std::uint64_t n_chroma) {
  return wrap(os::features::chroma_stft(x.samples(), sample_rate, n_fft, hop_size, n_chroma));
}

// Gives a plain vector, one value per frame, where the other analyses above give tensors; Python
// therefore receives a list.
std::vector<double> pitch_yin(const SignalArg& x, double sample_rate, std::uint64_t frame_size,
                              std::uint64_t hop_size, double threshold) {
  return os::features::pitch_yin(x.samples(), sample_rate, frame_size, hop_size, threshold);
}

// ------------------------------------------------------------------- files --

[[noreturn]] void file_error(const char* verb, const std::string& path, int err) {
  // For verb "read" and path "a.wav" the message begins "cannot read a.wav: " and ends with the
  // system's text for err. Because this function never returns, callers can use it as the last
  // statement of a branch or switch case without a break.
  py::raise(PyExc_OSError, std::string("cannot ") + verb + " " + path + ": " + base::os_error_text(err));
}

// Sole owner of an open file descriptor. It can't be copied, since two owners would close the same
// number twice, and the second close could hit a file opened in between. The destructor covers
// exits by exception and drops the result of the close; code that needs that result calls close()
// first.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now, returning errno of a failed close (delayed write errors) or 0.
  int close() {
    const int r = ::close(fd_);
    // Cleared even when the close failed, so that the destructor doesn't try again: on Linux the
    // number is already released by then and may belong to another file. The assignment leaves
    // errno untouched for the next line.
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Reduces the outcome of an open to one error number, where 0 means the descriptor is usable. A
// path with an embedded NUL is reported as EINVAL, and a cancelled open leaves by exception, so it
// never turns into an OSError about the file.
int opened(const base::file::Opened& o) {
  if (o.nul_in_path) return EINVAL;
  if (o.cancelled) throw base::Cancelled();
  return o.ok() ? 0 : o.os_error;
}

// The whole file, read until the end whatever size the system reports.
std::vector<std::uint8_t> read_file(const std::string& path) {
  const base::file::Opened o = base::file::open_for_reading(path);
  if (const int err = opened(o)) file_error("read", path, err);
  // Takes ownership only after the open is known to have worked; from here on each throw below
  // closes the file.
  Descriptor fd(o.fd);
  std::vector<std::uint8_t> bytes;
  std::size_t used = 0;
  // The end position serves only as a first guess of the size. Something that can't seek, such as
  // a pipe, gives -1 and falls back to the fixed starting size. The seek back to the start
  // matters, because otherwise the first read would already be at the end and the result would be
  // empty.
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  ::lseek(fd.get(), 0, SEEK_SET);
  // One byte more than the reported size lets the end be noticed without growing. A file of 1000
  // bytes gets a buffer of 1001: the first full read leaves used at 1000, the next has room for
  // one byte, returns 0 and ends the loop. A reported size of 0 is not believed and starts at
  // 65536 bytes.
  bytes.resize(end > 0 ? static_cast<std::size_t>(end) + 1 : 64 * 1024);
  for (;;) {
    // Growing before the read keeps the requested length above zero. A request for zero bytes
    // would return 0 and be mistaken for the end of the file, cutting the data short. Doubling
    // keeps the copying low for long input of unknown size, for example 65536, then 131072.
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const base::file::Transfer r = base::file::read_some(fd.get(), bytes.data() + used, bytes.size() - used);
    if (r.outcome == base::file::Transfer::cancelled) throw base::Cancelled();
    if (r.outcome == base::file::Transfer::failed) file_error("read", path, r.os_error);
    if (r.n == 0) break;
    // A read may deliver less than asked, so progress is counted by what arrived; only a count of
    // 0 ends the loop.
    used += r.n;
  }
  // Cuts off the unused tail, which holds zeros from resize and would otherwise look like file
  // content to the decoder.
  bytes.resize(used);
  return bytes;
}

// Creates the file, writes all the bytes and closes it explicitly. Success is reported only after
// that close has succeeded.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const base::file::Opened o = base::file::create_for_writing(path);
  if (const int err = opened(o)) file_error("write", path, err);
  Descriptor fd(o.fd);
  base::file::WriteOut out(o.replaced);
  const base::file::WriteResult r = base::file::write_pieces(fd.get(), bytes.data(), bytes.size(), out);
  switch (r.outcome) {
    case base::file::WriteResult::all: break;
    case base::file::WriteResult::cancelled: throw base::Cancelled();
    // This outcome is handled apart from a failed write and carries no error number used here, so
    // the generic EIO stands in for one.
    case base::file::WriteResult::took_nothing: file_error("write", path, EIO);
    case base::file::WriteResult::failed: file_error("write", path, r.os_error);
  }
  // Some file systems report a failed write only at close. Leaving the close to the destructor
  // would lose that error, and the caller would believe the data was stored.
  if (const int err = fd.close()) file_error("write", path, err);
}

py::Ref read_wav(const std::string& path) {
  // The file is closed again before decoding starts, so a decoding error has no open descriptor to
  // clean up.
  const std::vector<std::uint8_t> bytes = read_file(path);
  return py::wrap(PyAudioData{os::audio::read_wav(bytes)});
}

// Encoded before the file is opened, so a refused signal leaves no file.
void write_wav(const std::string& path, const SignalArg& samples, std::uint16_t channels, std::uint32_t sample_rate) {
  // The bit depth is fixed at 16 and isn't offered to Python, so audio read at another depth is
  // not written back at its own depth.
  write_file(path, os::audio::write_wav_bits(samples.samples(), channels, sample_rate, 16));
}

// --------------------------------------------------------------- AudioData --

std::vector<double> audio_samples(const PyAudioData& a) { return a.audio.samples; }
std::uint16_t audio_channels(const PyAudioData& a) { return a.audio.channels; }
std::uint32_t audio_sample_rate(const PyAudioData& a) { return a.audio.sample_rate; }
std::uint16_t audio_bits(const PyAudioData& a) { return a.audio.bits_per_sample; }
std::uint64_t audio_num_frames(const PyAudioData& a) { return a.audio.num_frames(); }
std::vector<double> audio_channel(const PyAudioData& a, std::uint64_t ch) { return a.audio.channel(ch); }
std::vector<double> audio_to_mono(const PyAudioData& a) { return a.audio.to_mono(); }

// Two channels at 44100 Hz with 88200 frames and 16 bits give "AudioData(channels=2,
// sample_rate=44100, frames=88200, bits=16)". The count is in frames, not in single samples.
std::string audio_repr(const PyAudioData& held) {
  const auto& a = held.audio;
  return "AudioData(channels=" + std::to_string(a.channels) + ", sample_rate=" + std::to_string(a.sample_rate) +
         ", frames=" + std::to_string(a.num_frames()) + ", bits=" + std::to_string(a.bits_per_sample) + ")";
}

// ------------------------------------------------------------------ rhythm --

py::Ref onset_dict(os::onset::OnsetResult r) {
  py::Dict d;
  d.set("onset_envelope", r.envelope).set("onset_frames", r.frames).set("onset_times", r.times);
  return d.release();
}

py::Ref onset_strength(const SignalArg& signal, double sample_rate, std::uint64_t frame_size, std::uint64_t hop_size) {
  return onset_dict(os::onset::onset_strength(signal.samples(), sample_rate, frame_size, hop_size));
}

py::Ref detect_onsets(const SignalArg& signal, double sample_rate, std::uint64_t frame_size, std::uint64_t hop_size) {
  return onset_dict(os::onset::detect_onsets(signal.samples(), sample_rate, frame_size, hop_size));
}

// Has its own result type and keys, so it builds its dict here instead of going through
// onset_dict.
py::Ref beat_track(const SignalArg& signal, double sample_rate, std::uint64_t frame_size, std::uint64_t hop_size) {
  const os::onset::BeatResult r = os::onset::beat_track(signal.samples(), sample_rate, frame_size, hop_size);
  py::Dict d;
  d.set("tempo", r.tempo).set("beat_frames", r.frames).set("beat_times", r.times);
  return d.release();
}

}  // namespace

// Each row ties a C++ function to its Python name, signature text and docstring. The names in the
// signature must follow the C++ parameter order.
void add_spectral_functions(py::Module& m) {
  m.add_function<&stft>("stft", "(x, window_size, hop_size, window=None)",
                        "Compute the Short-Time Fourier Transform of signal `x`.\n"
                        "Uses the given `window_size`, `hop_size`, and optional custom `window`.");
  m.add_function<&istft>("istft", "(stft_result, window_size, hop_size, window=None)",
                         "Compute the Inverse Short-Time Fourier Transform to reconstruct a time-domain signal.\n"
                         "Takes the STFT result, `window_size`, `hop_size`, and optional custom `window`.");
  m.add_function<&spectrogram>("spectrogram", "(x, window_size, hop_size)",
                               "Compute the power spectrogram of signal `x` with the given `window_size` and "
                               "`hop_size`.\n"
                               "Returns a 2-D tensor of magnitude-squared STFT coefficients.");
  m.add_function<&periodogram>("periodogram", "(x)",
                               "Estimate the power spectral density of signal `x` using a single FFT.\n"
                               "Returns a tuple of (frequencies, PSD) tensors.");
  m.add_function<&welch>("welch", "(x, segment_size, overlap)",
                         "Estimate the power spectral density using Welch's method with overlapping segments.\n"
                         "Returns a tuple of (frequencies, PSD) tensors.");
}

void add_feature_functions(py::Module& m) {
  m.add_function<&hz_to_mel>("hz_to_mel", "(hz)", "Convert a frequency in Hertz to the Mel scale.");
  m.add_function<&mel_to_hz>("mel_to_hz", "(mel)", "Convert a Mel-scale value back to Hertz.");
  m.add_function<&mel_spectrogram>(
      "mel_spectrogram", "(x, sample_rate, n_fft, hop_size, n_mels)",
      "Compute a Mel-scaled spectrogram of signal `x`.\n"
      "Parameters: `sample_rate`, FFT size `n_fft`, `hop_size`, and number of Mel bands `n_mels`.");
  m.add_function<&mfcc>(
      "mfcc", "(x, sample_rate, n_mfcc, n_mels, n_fft, hop_size)",
      "Compute Mel-Frequency Cepstral Coefficients (MFCCs) for signal `x`.\n"
      "Parameters: `sample_rate`, number of coefficients `n_mfcc`, `n_mels`, `n_fft`, and `hop_size`.");
  // The default of 12 is written only in this signature and its docstring; the C++ function has
  // none. The same holds for the threshold of pitch_yin below.
  m.add_function<&chroma_stft>("chroma_stft", "(x, sample_rate, n_fft, hop_size, n_chroma=12)",
                               "Compute a chromagram (chroma feature) from an STFT of signal `x`.\n"
                               "Maps spectral energy onto `n_chroma` pitch classes (default 12).");
  m.add_function<&pitch_yin>("pitch_yin", "(x, sample_rate, frame_size, hop_size, threshold=0.15)",
                             "Estimate fundamental frequency (pitch) per frame using the YIN algorithm.\n"
                             "Returns a list of pitch estimates in Hz for each frame. `threshold` controls voicing "
                             "sensitivity.");
}

void add_audio_functions(py::Module& m) {
  m.add_class<PyAudioData>();
  m.add_function<&read_wav>("read_wav", "(path)", "Read a WAV file from disk.");
  // As with n_chroma, the defaults for channels and sample_rate exist only in this text.
  m.add_function<&write_wav>("write_wav", "(path, samples, channels=1, sample_rate=44100)",
                             "Write a WAV file to disk (16-bit PCM).");
  m.add_function<&onset_strength>("onset_strength", "(signal, sample_rate, frame_size, hop_size)",
                                  "Compute the onset strength envelope of an audio signal.\n"
                                  "Returns a dict with keys \"onset_envelope\", \"onset_frames\", and \"onset_times\".");
  m.add_function<&detect_onsets>("detect_onsets", "(signal, sample_rate, frame_size, hop_size)",
                                 "Detect onset events (note/transient starts) in an audio signal.\n"
                                 "Returns a dict with keys \"onset_envelope\", \"onset_frames\", and \"onset_times\".");
  m.add_function<&beat_track>("beat_track", "(signal, sample_rate, frame_size, hop_size)",
                              "Estimate tempo and locate beat positions in an audio signal.\n"
                              "Returns a dict with keys \"tempo\" (BPM), \"beat_frames\", and \"beat_times\".");
}

}  // namespace dizidoda::signal

// Describes AudioData to Python when add_class<PyAudioData> runs. It stands outside the namespace
// above because it specialises a template of dizidoda::py, but has to stay in this source file,
// since the accessors it names have internal linkage. No setters are registered, in keeping with
// audio that never changes after decoding.
template <>
void dizidoda::py::define_class<dizidoda::signal::PyAudioData>(ClassBuilder<dizidoda::signal::PyAudioData>& c) {
  namespace s = dizidoda::signal;
  c.name("AudioData");
  c.property<&s::audio_samples>("samples", "Raw samples as flat list (interleaved if multi-channel).");
  c.property<&s::audio_channels>("channels", "Number of audio channels (e.g. 1 for mono, 2 for stereo).");
  c.property<&s::audio_sample_rate>("sample_rate", "Sample rate in Hz (e.g. 44100).");
  c.property<&s::audio_bits>("bits_per_sample", "Bit depth per sample (e.g. 16, 24).");
  // Registered as a method, so Python calls num_frames() with parentheses, unlike the four
  // properties above.
  c.method<&s::audio_num_frames>("num_frames", "Total number of sample frames (samples per channel).");
  c.method<&s::audio_channel>("channel", "($self, ch)",
                              "Extract samples for a single channel `ch` (0-indexed). Returns a list of f64 values.");
  c.method<&s::audio_to_mono>("to_mono", "Mix all channels down to a single mono signal by averaging.");
  c.repr<&s::audio_repr>();
}
