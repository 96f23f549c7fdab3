/*
 * Computes mel spectrograms, cepstral coefficients, chroma and pitch tracks from a 1-D signal. The
 * first three start from frequency::spectrogram, whose rows are frames and columns are bins, and
 * reduce each row: mel bands by weighted sums, cepstra by a cosine transform of the log mel bands,
 * chroma by adding bins of the same pitch class. Pitch works on the samples themselves, comparing
 * each frame with delayed copies of itself. Long loops report their work to a cancel counter, and
 * the overloads taking tensors obtain a 1-D view and forward to those taking samples.
 */
#include "ondrel_signal/features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <immintrin.h>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "base/memory.hpp"
#include "ondrel_signal/error.hpp"
#include "ondrel_signal/frequency.hpp"

namespace ondrel_signal::features {

namespace {

// The mel scale used here is 2595 · log10(hz / 700 + 1), which puts 1000 Hz at about 1000 mel.
constexpr double kMelFactor = 2595.0;
constexpr double kMelCorner = 700.0;
// Mel values are raised to this before the logarithm, so a silent band gives about -23.03 instead
// of minus infinity.
constexpr double kLogFloor = 1e-10;
// The frequency at which the chroma scale has pitch class 0.
constexpr double kC4 = 261.6255653005986;
constexpr double kLn2 = 0.6931471805599453;
// The normalised difference at lag 1 is its own mean, hence 1 whatever the signal, and says
// nothing about a period; the search starts one later.
constexpr std::size_t kFirstLag = 2;
constexpr double kParabolaGuard = 1e-12;

// rows × cols, refused like any allocation too large to make when it wraps.
// A matrix beyond the process's memory is refused before it is made.
std::size_t cells(std::size_t rows, std::size_t cols) {
  base::require_memory(base::bytes_for(base::bytes_for(rows, cols), sizeof(double)),
                       "a feature matrix of " + std::to_string(rows) + " x " + std::to_string(cols));
  return rows * cols;
}

// One triangular filter: its nonzero weights, bins [first, first + w.size()).
struct Filter {
  std::size_t first = 0;
  std::vector<double> w;
};

// Places n_mels + 2 edges evenly on the mel scale from 0 to half the sample rate. Filter i rises
// from edge i to edge i + 1 and falls to edge i + 2, so neighbouring filters overlap.
std::vector<Filter> mel_filters(double sample_rate, std::size_t transform_len, std::size_t n_mels) {
  const double mel_max = kMelFactor * std::log10(0.5 * sample_rate / kMelCorner + 1.0);
  std::vector<double> b(n_mels + 2);  // n_mels + 2 checked by the caller
  const double p = static_cast<double>(transform_len);
  for (std::size_t j = 0; j < b.size(); ++j) {
    const double m = static_cast<double>(j) / static_cast<double>(n_mels + 1) * mel_max;
    const double hz = (std::pow(10.0, m / kMelFactor) - 1.0) * kMelCorner;
    // Edges are kept as fractional bin positions: with a transform of 512 at 16000 Hz, 1000 Hz
    // falls on 32.0. The last edge lies at transform_len / 2, the last bin.
    b[j] = hz * p / sample_rate;
  }
  const std::size_t bins = transform_len / 2 + 1;
  std::vector<Filter> filters(n_mels);
  std::vector<double> w(bins);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n_mels; ++i) {
    cancel.add(bins);
    const double l = b[i], c = b[i + 1], r = b[i + 2];
    double sum = 0.0;
    for (std::size_t k = 0; k < bins; ++k) {
      const double kf = static_cast<double>(k);
      double v = 0.0;
      // The width tests avoid dividing by zero when edges coincide. The centre belongs to the
      // rising side alone, so a bin exactly on it gets weight 1.
      if (c - l > 0.0 && l <= kf && kf <= c) v = (kf - l) / (c - l);
      else if (r - c > 0.0 && c < kf && kf <= r) v = (r - kf) / (r - c);
      w[k] = v;
      sum += v;
    }
    // Narrow filters can fall between bins, as with edges 1.2, 1.4 and 1.6. The filter then keeps
    // its empty weights, and fold returns 0 for a finite row.
    if (!(sum > 0.0)) continue;  // covers no bin: an all-zero column
    // Wider filters get smaller weights, to even out their sums. Edges 2, 4 and 6 give raw weights
    // 0.5, 1 and 0.5 at bins 3 to 5; the factor 2 / 5 makes them 0.2, 0.4 and 0.2, stored with
    // first = 3.
    const double norm = 2.0 / (r - l + 1.0);
    std::size_t lo = bins, hi = 0;
    for (std::size_t k = 0; k < bins; ++k)
      if (w[k] > 0.0) {
        w[k] *= norm;
        lo = std::min(lo, k);
        hi = k + 1;
      }
    filters[i].first = lo;
    filters[i].w.assign(w.begin() + static_cast<std::ptrdiff_t>(lo), w.begin() + static_cast<std::ptrdiff_t>(hi));
  }
  return filters;
}

// Σ_k S[k]·w[k] over all bins. The zero weights outside a filter's support add
// +0 to the sum, which changes nothing while the row is finite; a row holding
// an infinity or NaN takes every product, as 0·∞ is NaN.
double fold(const double* s, std::size_t bins, bool finite, const Filter& f) {
  double acc = 0.0;
  if (finite) {
    // The stored weights start at f.first, so the bin index is shifted by it when reading them.
    const std::size_t end = std::min(bins, f.first + f.w.size());
    for (std::size_t k = f.first; k < end; ++k) acc += s[k] * f.w[k - f.first];
    return acc;
  }
  for (std::size_t k = 0; k < bins; ++k) {
    const double wk = k >= f.first && k < f.first + f.w.size() ? f.w[k - f.first] : 0.0;
    acc += s[k] * wk;
  }
  return acc;
}

bool all_finite(const double* s, std::size_t n) {
  double sum = 0.0;
  // A finite value times 0.0 is a zero, while an infinity or NaN gives NaN, which stays in the sum
  // and fails the comparison. This tests a whole row without a branch per value.
  for (std::size_t k = 0; k < n; ++k) sum += s[k] * 0.0;
  return sum == 0.0;
}

Tensor<double> matrix(std::vector<double> v, std::size_t rows, std::size_t cols) {
  return Tensor<double>::from_vec_or_fault(std::move(v), {rows, cols});
}

// floor(fmod(fmod(s, n) + n, n)) as an index below n (saturating).
std::size_t pitch_class(double s, double n, std::size_t count) {
  // The inner fmod keeps the sign of s, so n is added and the remainder taken again. For n = 12, s
  // = -4.65 becomes 7.35 and lands in class 7; the outer fmod also returns a sum that rounds up to
  // n to 0.
  const double q = std::floor(std::fmod(std::fmod(s, n) + n, n));
  std::size_t idx;
  if (!(q > 0.0)) idx = 0;  // negative and NaN
  else if (q >= 18446744073709551615.0) idx = std::numeric_limits<std::size_t>::max();
  else idx = static_cast<std::size_t>(q);
  return idx % count;
}

// d[τ] = Σ_{j<W} (y_j − y_{j+τ})² for τ in [from, W), each sum in j order.
void differences_scalar(const double* y, std::size_t W, std::size_t from, double* d, base::CancelCounter& cancel) {
  for (std::size_t tau = from; tau < W; ++tau) {
    cancel.add(W);
    double acc = 0.0;
    const double* z = y + tau;
    for (std::size_t j = 0; j < W; ++j) {
      const double diff = y[j] - z[j];
      acc += diff * diff;
    }
    d[tau] = acc;
  }
}

// Sixteen lags at a time, one vector lane per lag: every lane adds its own
// terms in j order, so each d[τ] is the scalar sum, bit for bit, while the
// four independent chains hide the adder's latency.
__attribute__((target("avx2"))) void differences_avx2(const double* y, std::size_t W, double* d,
                                                      base::CancelCounter& cancel) {
  constexpr std::size_t kLags = 16;
  std::size_t tau = 1;
  // The furthest read is z + j + 15, at most y[2W - 2] because tau + 16 ≤ W; without that bound
  // the loads could run past the frame.
  for (; tau + kLags <= W; tau += kLags) {
    cancel.add(kLags * W);
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
    __m256d a2 = _mm256_setzero_pd(), a3 = _mm256_setzero_pd();
    const double* z = y + tau;
    for (std::size_t j = 0; j < W; ++j) {
      const __m256d yj = _mm256_broadcast_sd(y + j);
      const __m256d d0 = _mm256_sub_pd(yj, _mm256_loadu_pd(z + j));
      const __m256d d1 = _mm256_sub_pd(yj, _mm256_loadu_pd(z + j + 4));
      const __m256d d2 = _mm256_sub_pd(yj, _mm256_loadu_pd(z + j + 8));
      const __m256d d3 = _mm256_sub_pd(yj, _mm256_loadu_pd(z + j + 12));
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(d0, d0));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(d1, d1));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(d2, d2));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(d3, d3));
    }
    _mm256_storeu_pd(d + tau, a0);
    _mm256_storeu_pd(d + tau + 4, a1);
    _mm256_storeu_pd(d + tau + 8, a2);
    _mm256_storeu_pd(d + tau + 12, a3);
  }
  // The lags left over are done one by one. For W = 40 the vector loop covers 1 to 32 and this
  // call 33 to 39; for W below 17 it does them all.
  differences_scalar(y, W, tau, d, cancel);
}

// Estimates the pitch of one frame in Hz, or returns 0.0 when no lag qualifies. d and dn are
// scratch space of at least half entries, rewritten on every call. With half below 3 there is no
// lag to search, so the result is 0.0.
double frame_pitch(const double* y, std::size_t half, double sample_rate, double threshold, std::vector<double>& d,
                   std::vector<double>& dn, base::CancelCounter& cancel) {
  const std::size_t W = half;
  const std::size_t T = W >= 3 ? W : 2;
  d[0] = 0.0;
  // Lag τ reads y up to index 2W − 2, inside the frame of at least 2W samples.
  if (base::cpu::has_avx2()) differences_avx2(y, W, d.data(), cancel);
  else differences_scalar(y, W, 1, d.data(), cancel);
  dn[0] = 1.0;
  double running = 0.0;
  for (std::size_t tau = 1; tau < W; ++tau) {
    running += d[tau];
    // Divides d[τ] by the mean of d[1] to d[τ], so the threshold does not depend on loudness. With
    // d[1] = 4 and d[2] = 2, dn[2] is 2 · 2 / 6, about 0.67. A constant frame has a zero running
    // sum and gets 1.0 rather than 0 / 0.
    dn[tau] = running > 0.0 ? d[tau] * static_cast<double>(tau) / running : 1.0;
  }
  // Zero can mean that nothing was found because the search begins at kFirstLag. Taking the first
  // lag under the threshold, not the lowest overall, favours the shortest period over its
  // multiples.
  std::size_t tau = 0;
  for (std::size_t t = kFirstLag; t < T; ++t)
    if (dn[t] < threshold) {
      tau = t;
      break;
    }
  if (tau == 0) return 0.0;
  std::size_t best = tau;
  // From that lag the walk goes downhill to the nearest minimum, over at most a quarter of the
  // remaining lags: for tau = 20 and W = 100 it stops before 40.
  const std::size_t end = std::min(tau + (W - tau) / 4, W);
  for (std::size_t i = tau + 1; i < end; ++i) {
    if (dn[i] < dn[best]) best = i;
    else break;
  }
  // The last lag has no right neighbour to fit a parabola through, so its whole-number value is
  // used.
  if (best + 1 >= W) return sample_rate / static_cast<double>(best);
  // The vertex of the parabola through the three points refines the lag below one sample. Values
  // 0.2, 0.1 and 0.3 give den = 0.3 and a shift of -0.1 / 0.6, about -0.17, toward the lower
  // neighbour.
  const double den = dn[best - 1] - 2.0 * dn[best] + dn[best + 1];
  // Three nearly collinear points have no usable vertex, and dividing by so small a den would
  // throw the lag far off.
  const double shift = std::fabs(den) > kParabolaGuard ? (dn[best - 1] - dn[best + 1]) / (2.0 * den) : 0.0;
  const double t_star = static_cast<double>(best) + shift;
  return t_star > 0.0 ? sample_rate / t_star : 0.0;
}

// The rate scales every bin's frequency: an infinite one would put every bin
// at an infinite frequency, no pitch class or mel band of any sound.
void check_sample_rate(double sample_rate) {
  // Written as a negated comparison so that NaN is refused too.
  if (!(sample_rate > 0.0) || !std::isfinite(sample_rate))
    throw SignalError::invalid_parameter("sample_rate", "must be positive and finite");
}

}  // namespace

// The inverse of mel_to_hz up to rounding; both map 0 to 0.
double hz_to_mel(double hz) { return kMelFactor * std::log10(hz / kMelCorner + 1.0); }
double mel_to_hz(double mel) { return (std::pow(10.0, mel / kMelFactor) - 1.0) * kMelCorner; }

Tensor<double> mel_spectrogram(Samples x, double sample_rate, std::size_t n_fft, std::size_t hop_size,
                               std::size_t n_mels) {
  // The spectrogram runs first, so errors in the signal or the frame sizes are reported ahead of
  // those in n_mels and the rate.
  const Tensor<double> S = frequency::spectrogram(x, n_fft, hop_size);
  if (n_mels == 0) throw SignalError::invalid_parameter("n_mels", "must be > 0");
  check_sample_rate(sample_rate);
  const std::size_t frames = S.shape()[0], bins = S.shape()[1];
  // Checked before mel_filters allocates one Filter per band and its edge list, both of which grow
  // with n_mels.
  base::require_memory(base::bytes_for(n_mels, sizeof(Filter) + sizeof(double)), "n_mels = " + std::to_string(n_mels));
  const std::vector<Filter> filters = mel_filters(sample_rate, frequency::transform_length(n_fft), n_mels);
  std::vector<double> out(cells(frames, n_mels));
  base::CancelCounter cancel;
  for (std::size_t f = 0; f < frames; ++f) {
    const double* s = S.raw() + f * bins;
    const bool finite = all_finite(s, bins);
    // A row holding a non-finite value folds every bin into every band.
    cancel.add(finite ? bins + n_mels : bins * n_mels);
    for (std::size_t i = 0; i < n_mels; ++i) out[f * n_mels + i] = fold(s, bins, finite, filters[i]);
  }
  return matrix(std::move(out), frames, n_mels);
}

Tensor<double> mel_spectrogram(const Tensor<double>& x, double sample_rate, std::size_t n_fft,
                               std::size_t hop_size, std::size_t n_mels) {
  return mel_spectrogram(one_axis(x, "x", "stft expects a 1-D signal"), sample_rate, n_fft, hop_size, n_mels);
}

Tensor<double> mfcc(Samples x, double sample_rate, std::size_t n_mfcc, std::size_t n_mels, std::size_t n_fft,
                    std::size_t hop_size) {
  // Both counts are checked before any transform is run. The second test also catches n_mels = 0,
  // since n_mfcc is at least 1 by then.
  if (n_mfcc == 0) throw SignalError::invalid_parameter("n_mfcc", "must be > 0");
  if (n_mels < n_mfcc) throw SignalError::invalid_parameter("n_mfcc", "must be <= n_mels");
  const Tensor<double> M = mel_spectrogram(x, sample_rate, n_fft, hop_size, n_mels);
  const std::size_t frames = M.shape()[0];
  // The cosine table is the same for every frame, so it is built once. Row 0 is all ones, which
  // makes coefficient 0 the plain sum of the log bands; no row is normalised.
  std::vector<double> basis(cells(n_mfcc, n_mels));
  base::CancelCounter cancel;
  for (std::size_t k = 0; k < n_mfcc; ++k)
    for (std::size_t j = 0; j < n_mels; cancel.add(), ++j)
      basis[k * n_mels + j] = std::cos(static_cast<double>(k) * std::numbers::pi * (static_cast<double>(j) + 0.5) /
                                       static_cast<double>(n_mels));
  std::vector<double> logs(n_mels);
  std::vector<double> out(cells(frames, n_mfcc));
  for (std::size_t f = 0; f < frames; ++f) {
    cancel.add(n_mfcc * n_mels);
    const double* m = M.raw() + f * n_mels;
    // A NaN band is not replaced by the floor, because std::max returns its first argument when
    // the comparison is false; it carries through to the frame's coefficients.
    for (std::size_t j = 0; j < n_mels; ++j) logs[j] = std::log(std::max(m[j], kLogFloor));
    for (std::size_t k = 0; k < n_mfcc; ++k) {
      const double* row = basis.data() + k * n_mels;
      double acc = 0.0;
      for (std::size_t j = 0; j < n_mels; ++j) acc += logs[j] * row[j];
      out[f * n_mfcc + k] = acc;
    }
  }
  return matrix(std::move(out), frames, n_mfcc);
}

Tensor<double> mfcc(const Tensor<double>& x, double sample_rate, std::size_t n_mfcc, std::size_t n_mels,
                    std::size_t n_fft, std::size_t hop_size) {
  return mfcc(one_axis(x, "x", "stft expects a 1-D signal"), sample_rate, n_mfcc, n_mels, n_fft, hop_size);
}

Tensor<double> chroma_stft(Samples x, double sample_rate, std::size_t n_fft, std::size_t hop_size,
                           std::size_t n_chroma) {
  if (n_chroma == 0) throw SignalError::invalid_parameter("n_chroma", "must be > 0");
  const Tensor<double> S = frequency::spectrogram(x, n_fft, hop_size);
  check_sample_rate(sample_rate);
  const std::size_t frames = S.shape()[0], bins = S.shape()[1];
  std::vector<double> out(cells(frames, n_chroma), 0.0);
  // A single bin is the one at frequency zero, which has no pitch, so the zero matrix is the
  // answer.
  if (bins < 2) return matrix(std::move(out), frames, n_chroma);
  const double p = static_cast<double>(frequency::transform_length(n_fft));
  const double nc = static_cast<double>(n_chroma);
  // The class of each bin, or bins when the bin is skipped.
  std::vector<std::size_t> cls(bins, bins);
  // Classes depend only on the bin, so they are worked out once for all frames. Bin 0 is left out
  // because the logarithm of its zero frequency is not finite.
  for (std::size_t k = 1; k < bins; ++k) {
    const double freq = static_cast<double>(k) * sample_rate / p;
    if (!(freq > 0.0)) continue;
    // The distance from kC4 in semitones, negative below it. With 12 classes, 450 Hz is about 9.39
    // and goes to class 9, while 200 Hz is about -4.65 and goes to class 7.
    const double s = 12.0 * std::log(freq / kC4) / kLn2;
    cls[k] = pitch_class(s, nc, n_chroma);
  }
  base::CancelCounter cancel;
  for (std::size_t f = 0; f < frames; ++f) {
    cancel.add(bins);
    const double* s = S.raw() + f * bins;
    double* h = out.data() + f * n_chroma;
    for (std::size_t k = 1; k < bins; ++k)
      if (cls[k] != bins) h[cls[k]] += s[k];
  }
  return matrix(std::move(out), frames, n_chroma);
}

Tensor<double> chroma_stft(const Tensor<double>& x, double sample_rate, std::size_t n_fft, std::size_t hop_size,
                           std::size_t n_chroma) {
  return chroma_stft(one_axis(x, "x", "stft expects a 1-D signal"), sample_rate, n_fft, hop_size, n_chroma);
}

// Gives one pitch per whole frame, 0.0 marking a frame without one. The arguments are checked
// before the signal, and the signal is checked in full even when it is too short for a frame.
std::vector<double> pitch_yin(Samples x, double sample_rate, std::size_t frame_size, std::size_t hop_size,
                              double threshold) {
  if (frame_size == 0 || hop_size == 0) throw SignalError::invalid_parameter("frame_size/hop_size", "must be > 0");
  // A frame of one sample has no room for the difference function's first lag.
  if (frame_size < 2) throw SignalError::invalid_parameter("frame_size", "must be at least 2");
  check_sample_rate(sample_rate);
  // A NaN threshold would compare false at every lag and make every frame read as unpitched.
  if (!std::isfinite(threshold)) throw SignalError::invalid_parameter("threshold", "must be finite");
  const std::size_t n = x.size();
  if (n == 0) throw SignalError::empty_input();
  // A NaN sample leaves the difference function without an order, and the
  // frame would read as unvoiced.
  for (const double v : x)
    if (!std::isfinite(v)) throw SignalError::invalid_parameter("signal", "must be finite");
  // Too short for one frame is an empty result, not an error; the return also keeps n - frame_size
  // below from wrapping.
  if (n < frame_size) return {};
  // Half the frame is compared with copies delayed by less than half, so the reads stay within it.
  // An odd frame_size leaves its last sample unused.
  const std::size_t half = frame_size / 2;
  // Only whole frames count: 10 samples with frames of 4 and a hop of 3 give 6 / 3 + 1 = 3 frames,
  // starting at 0, 3 and 6.
  const std::size_t frames = (n - frame_size) / hop_size + 1;
  std::vector<double> out(frames), d(half), dn(half);
  base::CancelCounter cancel;
  for (std::size_t f = 0; f < frames; ++f) {
    cancel.add(half);
    out[f] = frame_pitch(x.data() + f * hop_size, half, sample_rate, threshold, d, dn, cancel);
  }
  return out;
}

std::vector<double> pitch_yin(const Tensor<double>& x, double sample_rate, std::size_t frame_size,
                              std::size_t hop_size, double threshold) {
  return pitch_yin(one_axis(x, "x", "pitch_yin expects a 1-D signal"), sample_rate, frame_size, hop_size,
                   threshold);
}

}  // namespace ondrel_signal::features
