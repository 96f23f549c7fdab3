/*
 * Turns a one-axis signal into one-sided spectra and turns a short-time transform back into a
 * signal. The framed analyses share one path: arguments are checked, a window is built, and
 * walk_frames cuts, windows, pads and transforms each frame before handing it to a callback that
 * stores or sums the bins. The single-spectrum path instead transforms the whole signal at its own
 * length, without a window. The inverse rebuilds each full spectrum by symmetry, overlap-adds the
 * windowed frames and divides by the summed squared window. Tensor overloads that take a signal
 * check its axes and forward to the slice forms.
 */
#include "ondrel_signal/frequency.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_signal/error.hpp"
#include "ondrel_signal/internal/runs.hpp"
#include "ondrel_signal/internal/zeros.hpp"
#include "ondrel_signal/window.hpp"
#include "voveve_zida/fft/fft.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_signal::frequency {

namespace {

// Positions whose summed squared window is at or below this keep their undivided sum in istft.
constexpr double kWeightFloor = 1e-10;

// Frames of a windowed analysis, each transformed at n_fft points in two
// scratch vectors reused from frame to frame. n_fft is a power of two, so
// every transform takes the radix-2 path, the same one the real transform of
// a buffer takes.
class FrameTransform {
 public:
  explicit FrameTransform(std::size_t n_fft) : re_(n_fft), im_(n_fft) {}

  // Bins from 0 up to half the transform length, which hold everything about a real input: 8
  // points give 5 bins, 1 point gives 1.
  std::size_t bins() const noexcept { return re_.size() / 2 + 1; }

  // Transforms x[i]·w[i] for i < x.size(), zero-padded.
  void run(Samples x, const double* w) {
    // Needs count <= re_.size() and at least count values in w. Both hold in walk_frames, because
    // a frame has at most window_size samples and n_fft is window_size rounded up.
    const std::size_t count = x.size();
    for (std::size_t i = 0; i < count; ++i) re_[i] = x[i] * w[i];
    // The transform works in place, so both vectors still hold the previous frame's spectrum here.
    // Without clearing the tail and the imaginary part, that spectrum would leak into this frame.
    std::fill(re_.begin() + static_cast<std::ptrdiff_t>(count), re_.end(), 0.0);
    std::fill(im_.begin(), im_.end(), 0.0);
    voveve_zida::fft::fft_radix2(re_, im_, false);
  }
  const double* re() const noexcept { return re_.data(); }
  const double* im() const noexcept { return im_.data(); }

 private:
  std::vector<double> re_, im_;
};

Tensor<double> vector_tensor(std::vector<double> v) {
  // The length is read first because the move empties v.
  const std::size_t n = v.size();
  return Tensor<double>::from_vec_or_fault(std::move(v), {n});
}

std::vector<double> hann_values(std::size_t n) { return window::hann(n).into_data(); }

struct Frames {
  std::size_t count;  // F
  std::size_t n_fft;
};

// The STFT's argument checks, its frame count and its transform length.
Frames stft_frames(Samples x, std::size_t window_size, std::size_t hop_size) {
  if (window_size == 0 || hop_size == 0) throw SignalError::invalid_parameter("window_size/hop_size", "must be > 0");
  if (x.empty()) throw SignalError::empty_input();
  const std::size_t m = x.size();
  // Only whole frames count, and leftover samples at the end are dropped: with window 4 and hop 3,
  // both 10 and 11 samples give 3 frames. A signal shorter than the window still gets one frame,
  // padded with zeros, and this branch also keeps the unsigned subtraction from wrapping.
  const std::size_t count = m >= window_size ? (m - window_size) / hop_size + 1 : 1;
  const std::size_t n_fft = transform_length(window_size);
  // The window, the frame's two transform buffers and the complex columns of
  // every frame, refused before any of them is made.
  const std::uint64_t per_run = base::bytes_plus(base::bytes_for(window_size, sizeof(double)),
                                                 base::bytes_for(n_fft, 2 * sizeof(double)));
  // The inner product is the number of complex values, frames times bins; the outer one turns it
  // into bytes at two doubles each.
  base::require_memory(base::bytes_plus(per_run, base::bytes_for(base::bytes_for(count, n_fft / 2 + 1),
                                                                 2 * sizeof(double))),
                       "a short-time transform with window_size = " + std::to_string(window_size));
  return {count, n_fft};
}

std::vector<double> stft_window(std::size_t window_size, std::optional<Samples> window) {
  if (!window) return hann_values(window_size);
  // The length must match exactly here, whereas istft accepts a longer window and uses its first
  // values.
  if (window->size() != window_size) throw SignalError::dimension_mismatch(window_size, window->size());
  return {window->begin(), window->end()};
}

// Calls emit(f, transform) for each frame in time order.
template <class Emit>
void walk_frames(Samples x, std::size_t window_size, std::size_t hop_size, const Frames& fr,
                 const std::vector<double>& w, Emit emit) {
  // One transform serves all the frames, so emit must copy what it needs before returning; the
  // next frame overwrites the values.
  FrameTransform t(fr.n_fft);
  base::CancelCounter cancel;
  for (std::size_t f = 0; f < fr.count; ++f) {
    cancel.add(fr.n_fft);
    const std::size_t s = f * hop_size;
    // The clipping matters only for the single frame of a short signal: 3 samples with window 8
    // pass 3 samples on. In the other cases the frame count keeps s + window_size within x.
    t.run(x.subspan(s, std::min(window_size, x.size() - s)), w.data());
    emit(f, t);
  }
}

}  // namespace

std::size_t transform_length(std::size_t len) {
  if (len <= 1) return 1;
  // The right side is the largest power of two a size_t holds. std::bit_ceil has undefined
  // behaviour when its result does not fit, so larger lengths must stop here. Otherwise 400
  // becomes 512, and 512 stays 512.
  if (len > (std::numeric_limits<std::size_t>::max() >> 1) + 1)
    throw base::MemoryLimit("a transform of " + std::to_string(len) + " points, beyond the largest power of two");
  return std::bit_ceil(len);
}

std::pair<Tensor<double>, Tensor<double>> periodogram(Samples x) {
  const std::size_t n = x.size();
  if (n == 0) throw SignalError::empty_input();
  // The transform's room is asked for before the signal is copied for it.
  voveve_zida::fft::require_memory(voveve_zida::fft::Kind::real, n, n);
  const Tensor<double> spectrum = base::error::rewrap<SignalError>([&] {
    return voveve_zida::fft::rfft(Tensor<double>::from_vec_or_fault(
        voveve_zida::tensor::buffer::generated<double>(n, [&](std::size_t i) { return x[i]; }), {n}));
  });
  const std::size_t bins = n / 2 + 1;
  // Real and imaginary parts alternate, so bin k is at 2k and 2k + 1. The pointer borrows from
  // spectrum, which must outlive the loop below.
  const double* X = spectrum.raw();
  std::vector<double> freq = internal::zeros<double>(bins), power = internal::zeros<double>(bins);
  const double dn = static_cast<double>(n);
  // The doubling inside a run is clipped to that run's own bins and follows their scaling, so no
  // bin is doubled before it is written or doubled twice.
  base::in_runs(bins, internal::kRun, [&](std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; ++k) {
      power[k] = (X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1]) / dn;
      freq[k] = static_cast<double>(k) / dn;
    }
    // Every bin but the first and (with three or more) the last counts twice.
    if (bins >= 3)
      for (std::size_t k = std::max<std::size_t>(k0, 1); k < std::min(k1, bins - 1); ++k) power[k] *= 2.0;
  });
  return {vector_tensor(std::move(freq)), vector_tensor(std::move(power))};
}

std::pair<Tensor<double>, Tensor<double>> periodogram(const Tensor<double>& x) {
  return periodogram(one_axis(x, "x", "periodogram expects a 1-D signal"));
}

std::pair<Tensor<double>, Tensor<double>> welch(Samples x, std::size_t segment_size, std::size_t overlap) {
  if (segment_size == 0) throw SignalError::invalid_parameter("segment_size", "must be > 0");
  // Keeps the step between segments at 1 or more, since it is a divisor in the frame count.
  if (overlap >= segment_size) throw SignalError::invalid_parameter("overlap", "overlap must be less than segment_size");
  const std::size_t n = x.size();
  if (n == 0) throw SignalError::empty_input();
  if (n < segment_size) throw SignalError::invalid_parameter("segment_size", "signal is shorter than segment_size");
  const std::vector<double> w = hann_values(segment_size);
  const std::size_t n_fft = transform_length(segment_size);
  const std::size_t step = segment_size - overlap;
  // 10 samples in segments of 4 with overlap 2 advance by 2 and give 6 / 2 + 1 = 4 segments. The
  // length check above keeps the subtraction from wrapping.
  const Frames fr{(n - segment_size) / step + 1, n_fft};
  const std::size_t bins = n_fft / 2 + 1;
  std::vector<double> power(bins, 0.0);
  const double seg = static_cast<double>(segment_size);
  // Segments are summed as they come, so memory does not grow with their number.
  walk_frames(x, segment_size, step, fr, w, [&](std::size_t, const FrameTransform& t) {
    const double* re = t.re();
    const double* im = t.im();
    for (std::size_t k = 0; k < bins; ++k) power[k] += (re[k] * re[k] + im[k] * im[k]) / seg;
  });
  std::vector<double> freq(bins);
  const double segments = static_cast<double>(fr.count);
  for (std::size_t k = 0; k < bins; ++k) {
    power[k] /= segments;
    // Cycles per sample on the padded grid: a segment of 6 is transformed at 8 points, so bins lie
    // 1/8 apart, not 1/6.
    freq[k] = static_cast<double>(k) / static_cast<double>(n_fft);
  }
  // With 8 points, bins 1 to 3 are doubled to stand for their mirror images, while 0 and 4 have
  // none. The guard is needed because at n_fft = 1 the loop bound would wrap to a huge value.
  if (n_fft >= 4)
    for (std::size_t k = 1; k <= n_fft / 2 - 1; ++k) power[k] *= 2.0;
  return {vector_tensor(std::move(freq)), vector_tensor(std::move(power))};
}

std::pair<Tensor<double>, Tensor<double>> welch(const Tensor<double>& x, std::size_t segment_size,
                                                std::size_t overlap) {
  return welch(one_axis(x, "x", "welch expects a 1-D signal"), segment_size, overlap);
}

Tensor<double> stft(Samples x, std::size_t window_size, std::size_t hop_size, std::optional<Samples> window) {
  const Frames fr = stft_frames(x, window_size, hop_size);
  const std::vector<double> w = stft_window(window_size, window);
  const std::size_t bins = fr.n_fft / 2 + 1;
  // Grown a frame at a time: a zero-filled whole would cost a pass over
  // gigabytes before the first frame, with no point to stop at.
  std::vector<double> out = voveve_zida::tensor::buffer::reserved<double>(fr.count * bins * 2);
  walk_frames(x, window_size, hop_size, fr, w, [&](std::size_t f, const FrameTransform& t) {
    // The row pointer is taken after this call, since growing a vector may move its storage.
    out.resize((f + 1) * bins * 2);
    double* row = out.data() + f * bins * 2;
    for (std::size_t k = 0; k < bins; ++k) {
      row[2 * k] = t.re()[k];
      row[2 * k + 1] = t.im()[k];
    }
  });
  return Tensor<double>::from_vec_or_fault(std::move(out), {fr.count, bins, 2});
}

Tensor<double> stft(const Tensor<double>& x, std::size_t window_size, std::size_t hop_size,
                    const Tensor<double>* window) {
  const Samples s = one_axis(x, "x", "stft expects a 1-D signal");
  // Left unset when no window tensor is given, which selects the Hann window in the slice form.
  std::optional<Samples> w;
  if (window) {
    if (window->ndim() != 1) throw SignalError::dimension_mismatch(window_size, window->numel());
    w = window->as_slice();
  }
  // The window is checked after the signal, as in the slice form.
  return stft(s, window_size, hop_size, w);
}

Tensor<double> spectrogram(Samples x, std::size_t window_size, std::size_t hop_size) {
  const Frames fr = stft_frames(x, window_size, hop_size);
  const std::vector<double> w = hann_values(window_size);
  const std::size_t bins = fr.n_fft / 2 + 1;
  // Grown a frame at a time, as the transform's frames are.
  std::vector<double> out = voveve_zida::tensor::buffer::reserved<double>(fr.count * bins);
  walk_frames(x, window_size, hop_size, fr, w, [&](std::size_t f, const FrameTransform& t) {
    out.resize((f + 1) * bins);
    double* row = out.data() + f * bins;
    const double* re = t.re();
    const double* im = t.im();
    // Plain squared magnitude: unlike in periodogram and welch, nothing is divided by the length
    // or doubled for the mirrored bins.
    for (std::size_t k = 0; k < bins; ++k) row[k] = re[k] * re[k] + im[k] * im[k];
  });
  return Tensor<double>::from_vec_or_fault(std::move(out), {fr.count, bins});
}

Tensor<double> spectrogram(const Tensor<double>& x, std::size_t window_size, std::size_t hop_size) {
  return spectrogram(one_axis(x, "x", "stft expects a 1-D signal"), window_size, hop_size);
}

Tensor<double> istft(const Tensor<double>& stft_result, std::size_t window_size, std::size_t hop_size,
                     std::optional<Samples> window) {
  // The same refusal as stft's; a window size of 0 is refused by the window itself.
  if (hop_size == 0) throw SignalError::invalid_parameter("window_size/hop_size", "must be > 0");
  const auto& shape = stft_result.shape();
  if (shape.size() != 3 || shape[2] != 2)
    throw SignalError::invalid_parameter("stft_result", "expected shape [num_frames, freq_bins, 2]");
  const std::size_t frames = shape[0], bins = shape[1];
  // A single bin would make the transform length below 0, and no bins would wrap it.
  if (frames == 0 || bins < 2)
    throw SignalError::invalid_parameter("stft_result", "needs at least one frame and two frequency bins");
  const std::size_t n_fft = 2 * (bins - 1);
  // The transform may be longer than the window because of padding. With 257 bins and window 400,
  // n_fft is 512 but only the first 400 values of each frame are added back.
  const std::size_t count = std::min(n_fft, window_size);
  if (window && window->size() < count) throw SignalError::dimension_mismatch(count, window->size());
  std::size_t len = 0;
  // The output ends with the last frame: 3 frames with hop 3 and window 4 give 3 · 2 + 4 = 10
  // samples, so samples that stft dropped do not return. On overflow the length becomes the
  // largest size_t, so the memory request is made for a huge size instead of a wrapped small one.
  if (__builtin_mul_overflow(hop_size, frames - 1, &len) || __builtin_add_overflow(len, window_size, &len))
    len = std::numeric_limits<std::size_t>::max();
  // The output and its weights, the window and the frame's transform buffers,
  // refused together before any of them is made.
  const std::uint64_t window_bytes = base::bytes_for(window ? window->size() : window_size, sizeof(double));
  base::require_memory(base::bytes_plus(base::bytes_plus(base::bytes_for(len, 2 * sizeof(double)), window_bytes),
                                        base::bytes_for(n_fft, 2 * sizeof(double))),
                       "an inverse short-time transform of " + std::to_string(frames) + " frames with hop_size = " +
                           std::to_string(hop_size) + " and window_size = " + std::to_string(window_size));
  std::vector<double> w = window ? std::vector<double>(window->begin(), window->end()) : hann_values(window_size);
  if (w.size() < count) throw SignalError::dimension_mismatch(count, w.size());

  std::vector<double> out = internal::zeros<double>(len), weight = internal::zeros<double>(len);
  std::vector<double> re(n_fft), im(n_fft);
  const double* d = stft_result.raw();
  base::CancelCounter cancel;
  for (std::size_t f = 0; f < frames; ++f) {
    cancel.add(n_fft);
    // The inverse real transform: the half spectrum completed to a Hermitian
    // one, transformed back and scaled by 1 / n_fft.
    const double* row = d + f * bins * 2;
    for (std::size_t k = 0; k < bins; ++k) {
      re[k] = row[2 * k];
      im[k] = row[2 * k + 1];
    }
    // With 5 bins and 8 points, entries 5, 6 and 7 become the conjugates of 3, 2 and 1.
    for (std::size_t a = bins; a < n_fft; ++a) {
      re[a] = re[n_fft - a];
      im[a] = -im[n_fft - a];
    }
    // The bin count comes from the caller, so n_fft may be any even number and the radix-2 routine
    // would not fit.
    voveve_zida::fft::fft_general(re, im, true);
    const std::size_t s = f * hop_size;
    // The window is applied a second time, so a sample x gathers x·w² from each frame covering it,
    // and weight gathers the matching w². Since count <= window_size, s + i stays below len even
    // in the last frame.
    for (std::size_t i = 0; i < count; ++i) {
      out[s + i] += re[i] * w[i];
      weight[s + i] += w[i] * w[i];
    }
  }
  // Dividing recovers x where frames cover a position with enough weight. Gaps left by a hop
  // longer than the window have zero weight and stay 0 instead of turning into 0/0.
  for (std::size_t p = 0; p < len; ++p)
    if (weight[p] > kWeightFloor) out[p] /= weight[p];
  return vector_tensor(std::move(out));
}

}  // namespace ondrel_signal::frequency
