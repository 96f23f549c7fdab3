// The WAV reader on arbitrary bytes. A read either gives an AudioData or
// throws SignalError; anything else (a crash, a sanitizer report, another
// exception) is a finding. A successful read is also taken through the views
// and re-encoded, and the encoded file must read back to as many samples.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ondrel_signal/audio.hpp"
#include "ondrel_signal/error.hpp"

namespace {

namespace audio = ondrel_signal::audio;

void round_trip(const audio::AudioData& a) {
  (void)a.to_mono();
  if (a.channels > 0) (void)a.channel(a.channels - 1);
  for (const std::uint16_t bits : {8, 16, 32}) {
    try {
      const auto file = audio::write_wav_bits(a, bits);
      if (audio::read_wav(file).samples.size() != a.samples.size()) std::abort();
    } catch (const ondrel_signal::SignalError&) {
      // Refused encodings (no samples, a partial last frame, rates the header
      // cannot hold).
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    round_trip(audio::read_wav(std::span<const std::uint8_t>(data, size)));
  } catch (const ondrel_signal::SignalError&) {
  }
  return 0;
}
