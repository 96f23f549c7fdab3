#pragma once
// Rhythmic events in an audio signal: the half-wave rectified spectral flux of
// the STFT magnitudes (the onset strength envelope, one value per frame, the
// first 0), onsets picked from it, and a tempo with beats one period apart.
// A frame's time is its start, frame · hop_size / sample_rate seconds.
//
// Every function first refuses, in order: an empty signal (EmptyInput),
// frame_size or hop_size 0, a sample rate that is not positive, and a sample
// that is not finite.
#include <cstddef>
#include <vector>

#include "ondrel_signal/samples.hpp"

namespace ondrel_signal::onset {

struct OnsetResult {
  std::vector<double> envelope;
  std::vector<std::size_t> frames;  // strictly increasing
  std::vector<double> times;
};

struct BeatResult {
  std::vector<std::size_t> frames;  // strictly increasing
  std::vector<double> times;
  double tempo = 0.0;  // beats per minute; 0.0 when none was estimated
};

// The envelope and its strict local maxima.
OnsetResult onset_strength(Samples signal, double sample_rate, std::size_t frame_size, std::size_t hop_size);

// The envelope (unscaled) and the strict local maxima of the envelope,
// normalised by its peak, that stand more than 0.1 above the median of the
// up to 11 frames around them.
OnsetResult detect_onsets(Samples signal, double sample_rate, std::size_t frame_size, std::size_t hop_size);

// The tempo from the envelope's autocorrelation over lags of 30 to 300 beats
// per minute, and beats one period apart, each snapped to the strongest
// envelope value within a quarter period after the previous beat.
BeatResult beat_track(Samples signal, double sample_rate, std::size_t frame_size, std::size_t hop_size);

}  // namespace ondrel_signal::onset
