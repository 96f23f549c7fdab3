// What Python cannot reach in the WAV writer (8- and 32-bit depths, other
// depths, data larger than the RIFF size field) and the tensor forms of the
// spectral and feature functions (signals that are not one-dimensional).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "ondrel_signal/audio.hpp"
#include "ondrel_signal/error.hpp"
#include "ondrel_signal/features.hpp"
#include "ondrel_signal/frequency.hpp"

namespace {

namespace audio = ondrel_signal::audio;
using ondrel_signal::SignalError;
using voveve_zida::Tensor;

// Checks the WAV writer byte for byte and the shape checks of the spectral functions. This helper
// turns a refusal into its text, so that a whole error is compared as one string, and a call that
// succeeds yields a text that no expectation matches. Other exception types pass through and fail
// the test.
template <class F>
std::string rendering(F&& f) {
  try {
    f();
  } catch (const SignalError& e) {
    return e.what();
  }
  return "no error";
}

audio::AudioData mono(std::vector<double> samples) { return {std::move(samples), 1, 8000, 0}; }

// Skips the 44 header bytes and copies the rest, since the byte buffer cannot simply be read as
// Int. The file must hold at least 44 bytes or the unsigned subtraction wraps, and samples wider
// than a byte are read in the byte order of the host.
template <class Int>
std::vector<Int> stored(const std::vector<std::uint8_t>& file) {
  std::vector<Int> out((file.size() - 44) / sizeof(Int));
  std::memcpy(out.data(), file.data() + 44, out.size() * sizeof(Int));
  return out;
}

}  // namespace

TEST(WavWriter, EightAndThirtyTwoBitScalingAndClamping) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto a = mono({0.0, -1.0, 1.0, 2.0, -2.0, nan});
  // Eight-bit samples are unsigned around 128 with a scale of 127: -1 gives 1 and 1 gives 255,
  // while 2 and -2 would give 382 and -126 and are clamped to 255 and 0. NaN becomes 0, which is
  // the lowest level here but silence at 32 bits.
  EXPECT_EQ(stored<std::uint8_t>(audio::write_wav_bits(a, 8)), (std::vector<std::uint8_t>{128, 1, 255, 255, 0, 0}));
  EXPECT_EQ(stored<std::int32_t>(audio::write_wav_bits(a, 32)),
            (std::vector<std::int32_t>{0, -2147483647, 2147483647, 2147483647, -2147483647 - 1, 0}));
  // Each depth reads back as its own value over the reader's divisor.
  const auto back = audio::read_wav(audio::write_wav_bits(mono({0.5}), 32));
  EXPECT_EQ(back.bits_per_sample, 32);
  // 0.5 * 2147483647 is 1073741823.5 and loses its fraction on writing; the reader divides by
  // 2^31, so the result is slightly below 0.5.
  EXPECT_EQ(back.samples, std::vector<double>{1073741823.0 / 2147483648.0});
}

TEST(WavWriter, RefusesWhatTheHeaderCannotHold) {
  EXPECT_EQ(rendering([] { audio::write_wav_bits(mono({0.1}), 24); }),
            R"(InvalidParameter { name: "bits", reason: "must be 8, 16, or 32" })");
  // Depth 24 is invalid as well, so this shows that emptiness is reported first.
  EXPECT_EQ(rendering([] { audio::write_wav_bits(mono({}), 24); }), "EmptyInput");
  // 2^30 samples of 4 bytes exceed the RIFF size field; the samples are never
  // read, so an inaccessible reservation stands for them.
  const std::size_t n = std::size_t{1} << 30;
  // The data would take 2^32 bytes, one more than a 32-bit field can express. Reading a page
  // mapped with PROT_NONE faults, so the size has to be refused before any sample is touched.
  void* p = mmap(nullptr, n * sizeof(double), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const std::span<const double> huge(static_cast<const double*>(p), n);
  EXPECT_EQ(rendering([&] { audio::write_wav_bits(huge, 1, 8000, 32); }),
            R"(InvalidParameter { name: "samples", reason: "data size does not fit the 32-bit RIFF size field" })");
  munmap(p, n * sizeof(double));
}

TEST(SpectralLibrary, RefusesSignalsThatAreNotOneDimensional) {
  namespace sp = ondrel_signal::frequency;
  namespace ft = ondrel_signal::features;
  const auto m = Tensor<double>::from_vec({1, 2, 3, 4}, {2, 2});
  const auto x = Tensor<double>::from_vec({1, 2, 3, 4}, {4});
  EXPECT_EQ(rendering([&] { sp::periodogram(m); }),
            R"(InvalidParameter { name: "x", reason: "periodogram expects a 1-D signal" })");
  EXPECT_EQ(rendering([&] { sp::welch(m, 2, 0); }),
            R"(InvalidParameter { name: "x", reason: "welch expects a 1-D signal" })");
  EXPECT_EQ(rendering([&] { sp::stft(m, 2, 1); }),
            R"(InvalidParameter { name: "x", reason: "stft expects a 1-D signal" })");
  // The window is counted by its elements: the 2 by 2 tensor has 4, where the segment length asks
  // for 2.
  EXPECT_EQ(rendering([&] { sp::stft(x, 2, 1, &m); }), "DimensionMismatch { expected: 2, got: 4 }");
  // The text names stft because the mel spectrogram leaves the shape check to it.
  EXPECT_EQ(rendering([&] { ft::mel_spectrogram(m, 8000.0, 2, 1, 1); }),
            R"(InvalidParameter { name: "x", reason: "stft expects a 1-D signal" })");
  EXPECT_EQ(rendering([&] { ft::pitch_yin(m, 8000.0, 2, 1, 0.1); }),
            R"(InvalidParameter { name: "x", reason: "pitch_yin expects a 1-D signal" })");
}
