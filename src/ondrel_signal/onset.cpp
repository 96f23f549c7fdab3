/*
 * Measures how much louder each frequency bin gets from one frame to the next, and reads events
 * and a beat grid from that curve. onset_strength does the spectral work; detect_onsets and
 * beat_track both call it and then work on its envelope alone, one picking peaks against a local
 * median, the other finding a repeating lag and stepping through the frames by it. Positions stay
 * frame indices throughout and become seconds in the last step. No state outlives a call.
 */
#include "ondrel_signal/onset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/cancel.hpp"
#include "ondrel_signal/error.hpp"
#include "ondrel_signal/peak.hpp"
#include "ondrel_signal/frequency.hpp"

namespace ondrel_signal::onset {

namespace {

constexpr double kThresholdOffset = 0.1;
constexpr std::size_t kMedianHalfWidth = 5;
constexpr double kMinOnsetHeight = 1e-6;
constexpr double kSecondsPerMinute = 60.0;
constexpr double kMinBpm = 30.0;
constexpr double kMaxBpm = 300.0;
constexpr double kPeakAcceptance = 0.5;
constexpr std::size_t kMinTempoFrames = 4;

void check_arguments(Samples signal, double sample_rate, std::size_t frame_size, std::size_t hop_size) {
  if (signal.empty()) throw SignalError::empty_input();
  if (frame_size == 0 || hop_size == 0) throw SignalError::invalid_parameter("frame_size/hop_size", "must be > 0");
  // The negated comparison also catches a NaN rate, which a plain test for <= 0 would let through.
  if (!(sample_rate > 0.0) || !std::isfinite(sample_rate))
    throw SignalError::invalid_parameter("sample_rate", "must be positive and finite");
  // A NaN sample would leave the moving median without an order.
  for (const double v : signal)
    if (!std::isfinite(v)) throw SignalError::invalid_parameter("signal", "must be finite");
}

std::vector<double> times_of(const std::vector<std::size_t>& frames, std::size_t hop_size, double sample_rate) {
  std::vector<double> t(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i)
    t[i] = static_cast<double>(frames[i] * hop_size) / sample_rate;
  return t;
}

// v converted to an index, negative and NaN to 0, too large to the largest.
std::size_t saturating_index(double v) {
  if (!(v > 0.0)) return 0;
  // The literal rounds to 2^64 as a double, the first value a 64-bit index cannot hold. Converting
  // it or anything larger would be undefined, so this test has to precede the cast.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

// Lowest index of the largest e[i] for i in [lo, hi].
std::size_t argmax(const std::vector<double>& e, std::size_t lo, std::size_t hi) {
  // e[lo] is read unconditionally, so callers must pass lo <= hi < e.size().
  std::size_t best = lo;
  for (std::size_t i = lo + 1; i <= hi; ++i)
    if (e[i] > e[best]) best = i;
  return best;
}

}  // namespace

OnsetResult onset_strength(Samples signal, double sample_rate, std::size_t frame_size, std::size_t hop_size) {
  check_arguments(signal, sample_rate, frame_size, hop_size);
  const auto X = frequency::stft(signal, frame_size, hop_size);
  const std::size_t frames = X.shape()[0], bins = X.shape()[1];
  std::vector<double> prev(bins), cur(bins);
  std::vector<double> e(frames, 0.0);
  const double* d = X.raw();
  auto magnitudes = [&](std::size_t f, std::vector<double>& m) {
    const double* row = d + f * bins * 2;
    for (std::size_t k = 0; k < bins; ++k) m[k] = std::sqrt(row[2 * k] * row[2 * k] + row[2 * k + 1] * row[2 * k + 1]);
  };
  // Frame 0 has no predecessor and only seeds prev, which is why e[0] keeps its initial 0.
  magnitudes(0, prev);
  base::CancelCounter cancel;
  for (std::size_t f = 1; f < frames; ++f) {
    cancel.add(bins);
    magnitudes(f, cur);
    double flux = 0.0;
    // Only rises count, so a decaying bin cannot cancel a starting one: going from {1, 2} to {3,
    // 1} gives 2, not 1.
    for (std::size_t k = 0; k < bins; ++k) flux += std::max(0.0, cur[k] - prev[k]);
    e[f] = flux;
    std::swap(prev, cur);
  }
  OnsetResult r;
  // The peaks must be taken before e is moved into the result below.
  r.frames = peak::find_peaks(Samples(e), std::nullopt, std::nullopt);
  r.times = times_of(r.frames, hop_size, sample_rate);
  r.envelope = std::move(e);
  return r;
}

OnsetResult detect_onsets(Samples signal, double sample_rate, std::size_t frame_size, std::size_t hop_size) {
  check_arguments(signal, sample_rate, frame_size, hop_size);
  OnsetResult r = onset_strength(signal, sample_rate, frame_size, hop_size);
  const std::vector<double>& e = r.envelope;
  const std::size_t n = e.size();
  double mx = 0.0;
  for (const double v : e) mx = std::max(mx, v);
  // Scaling works on a copy because e refers to the envelope being returned.
  std::vector<double> u(e);
  if (mx > 0.0)
    for (double& v : u) v /= mx;
  std::vector<double> gated(n, 0.0), around;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(2 * kMedianHalfWidth + 1);
    // The window is cut at the ends, not padded. With n = 20 and i = 2 it covers frames 0 to 7,
    // and the median of those eight is the mean of the two middle values.
    const std::size_t lo = i >= kMedianHalfWidth ? i - kMedianHalfWidth : 0;
    const std::size_t hi = std::min(n, i + kMedianHalfWidth + 1);
    around.assign(u.begin() + static_cast<std::ptrdiff_t>(lo), u.begin() + static_cast<std::ptrdiff_t>(hi));
    std::sort(around.begin(), around.end());
    const std::size_t c = around.size();
    const double median = c % 2 == 1 ? around[c / 2] : (around[c / 2 - 1] + around[c / 2]) * 0.5;
    if (u[i] > median + kThresholdOffset) gated[i] = u[i];
  }
  r.frames = peak::find_peaks(Samples(gated), kMinOnsetHeight, std::nullopt);
  r.times = times_of(r.frames, hop_size, sample_rate);
  return r;
}

BeatResult beat_track(Samples signal, double sample_rate, std::size_t frame_size, std::size_t hop_size) {
  check_arguments(signal, sample_rate, frame_size, hop_size);
  const std::vector<double> e = onset_strength(signal, sample_rate, frame_size, hop_size).envelope;
  const std::size_t n = e.size();
  BeatResult r;
  if (n < kMinTempoFrames) return r;

  // Frames per minute, so a lag in frames and a tempo convert by division. At 44100 Hz and a hop
  // of 512 this is about 5168; rounding inwards gives lags 18 (5168 / 300 = 17.2) to 172 (5168 /
  // 30 = 172.3).
  const double fpm = sample_rate / static_cast<double>(hop_size) * kSecondsPerMinute;
  const std::size_t lag_min = std::max<std::size_t>(saturating_index(std::ceil(fpm / kMaxBpm)), 1);
  const std::size_t lag_max = std::min(saturating_index(std::floor(fpm / kMinBpm)), n - 1);
  if (lag_max < lag_min)
    throw SignalError::invalid_parameter("onset_envelope", "signal too short for tempo estimation in 30-300 BPM range");

  double total = 0.0;
  for (const double v : e) total += v;
  const double mean = total / static_cast<double>(n);
  std::vector<double> c(n);
  // Without removing the mean, the envelope's constant level would add a similar amount at every
  // lag and hide the periodic part.
  for (std::size_t i = 0; i < n; ++i) c[i] = e[i] - mean;
  const std::size_t lags = lag_max - lag_min + 1;
  std::vector<double> a(lags);
  base::CancelCounter cancel;
  for (std::size_t j = 0; j < lags; ++j) {
    const std::size_t lag = lag_min + j;
    cancel.add(n - lag);
    double acc = 0.0;
    for (std::size_t i = 0; i + lag < n; ++i) acc += c[i] * c[i + lag];
    // Longer lags have fewer pairs; averaging keeps them comparable with short ones.
    a[j] = acc / static_cast<double>(n - lag);
  }

  const double amax = *std::max_element(a.begin(), a.end());
  std::optional<std::size_t> chosen;
  // The scan runs from the shortest lag and stops at the first acceptable peak, so a beat wins
  // over its multiples: with peaks of 0.6 at lag 40 and 1.0 at lag 80, lag 40 is chosen.
  for (std::size_t j = 1; j + 1 < lags; ++j)
    if (a[j] >= a[j - 1] && a[j] >= a[j + 1] && a[j] >= kPeakAcceptance * amax) {
      chosen = j;
      break;
    }
  // With no interior peak accepted, the shortest lag is used if it reaches half the maximum,
  // otherwise the lag of the maximum itself.
  if (!chosen) {
    chosen = 0;
    if (a[0] < kPeakAcceptance * amax)
      chosen = static_cast<std::size_t>(std::max_element(a.begin(), a.end()) - a.begin());
  }
  const double lag = static_cast<double>(lag_min + *chosen);
  r.tempo = fpm / lag;
  // This recovers the chosen lag from the tempo; rounding absorbs the error of the two divisions,
  // where truncation could lose a frame.
  const std::size_t period = std::max<std::size_t>(saturating_index(std::round(fpm / r.tempo)), 1);
  const std::size_t tol = std::max<std::size_t>(period / 4, 1);

  // Each window starts after the previous beat, so beats strictly increase
  // and the walk ends even when the period is one frame.
  std::size_t pos = argmax(e, 0, std::min(n, period) - 1);
  std::optional<std::size_t> last;
  while (pos < n) {
    // With period 40, tol is 10: a beat at 38 puts pos at 78 and the search over 68 to 88. The
    // next step starts from the beat found there, so the grid follows gradual timing drift.
    std::size_t lo = pos >= tol ? pos - tol : 0;
    if (last && lo <= *last) lo = *last + 1;
    const std::size_t hi = std::min(n - 1, pos + tol);
    if (lo > hi) break;
    const std::size_t beat = argmax(e, lo, hi);
    r.frames.push_back(beat);
    last = beat;
    // Equivalent to beat + period >= n, but written so that the sum cannot overflow.
    if (n - beat <= period) break;
    pos = beat + period;
  }
  r.times = times_of(r.frames, hop_size, sample_rate);
  return r;
}

}  // namespace ondrel_signal::onset
