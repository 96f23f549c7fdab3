#pragma once
// WAV audio held in memory: decoding a RIFF/WAVE file image into interleaved
// f64 samples and encoding samples as 8-, 16- or 32-bit PCM. The library never
// touches the file system; callers read and write the bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include <vector>

namespace ondrel_signal::audio {

struct AudioData {
  std::vector<double> samples;  // frames interleaved (L, R, L, R, ...), nominally in [-1, 1]
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;  // as the file declared it; the writer ignores it

  // Samples per channel (whole frames); 0 without channels.
  std::size_t num_frames() const noexcept { return channels == 0 ? 0 : samples.size() / channels; }
  // Samples ch, ch + channels, ...; InvalidParameter {"channel", ...} for ch ≥ channels.
  std::vector<double> channel(std::size_t ch) const;
  // The mean of each whole frame (a trailing partial frame is dropped); with
  // at most one channel, a copy of the samples.
  std::vector<double> to_mono() const;
};

// Decodes a whole WAV file image. No size read from the bytes is trusted: each
// chunk header is checked to fit before it is read and a data chunk that
// claims more than the buffer holds is cut at its end.
AudioData read_wav(std::span<const std::uint8_t> bytes);

// The 44-byte-header file image of the samples at `bits` (8, 16 or 32) bits,
// each value scaled, clamped and truncated toward zero (NaN stores 0).
// Refuses, rather than writing a header that lies: no samples (EmptyInput),
// another depth, no channels, and sizes and rates the header fields cannot hold.
std::vector<std::uint8_t> write_wav_bits(const AudioData& audio, std::uint16_t bits);
// The same from borrowed samples, for callers that hold them elsewhere.
std::vector<std::uint8_t> write_wav_bits(std::span<const double> samples, std::uint16_t channels,
                                         std::uint32_t sample_rate, std::uint16_t bits);
// write_wav_bits at 16 bits.
std::vector<std::uint8_t> write_wav(const AudioData& audio);

}  // namespace ondrel_signal::audio
