/*
 * Decodes a WAV image into interleaved doubles and encodes doubles as a PCM image. Reading walks
 * the chunks, keeps the format fields once a format chunk is met, and hands the first data chunk
 * after it to decode_samples, which picks a converter by format code and depth. Writing first
 * checks that every header field can hold its value, then emits the header and appends the scaled
 * samples to the same buffer. The two directions scale differently, so a round trip is close but
 * not exact.
 */
#include "ondrel_signal/audio.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/little_endian.hpp"
#include "ondrel_signal/error.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_signal::audio {

// Samples and header fields are copied to and from the bytes in host order.
static_assert(std::endian::native == std::endian::little, "WAV files are little-endian");

namespace {

// The sum of the RIFF header (12), the format chunk (8 + 16) and the data chunk's own header (8);
// the reader takes it as the least acceptable length.
constexpr std::size_t kHeaderSize = 44;
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t p) { return base::load_le<std::uint16_t>(b.data() + p); }
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t p) { return base::load_le<std::uint32_t>(b.data() + p); }

// The array of five is four letters and the terminator, of which only the letters are compared.
// The caller must ensure that p + 4 lies within b.
bool tag_at(std::span<const std::uint8_t> b, std::size_t p, const char (&tag)[5]) {
  return std::memcmp(b.data() + p, tag, 4) == 0;
}

SignalError data_error(std::string_view reason) { return SignalError::invalid_parameter("data", reason); }

struct Format {
  std::uint16_t code = 0, channels = 0, bits = 0;
  std::uint32_t sample_rate = 0;
};

// Calls value on the first byte of each sample. The division drops a trailing partial sample, so
// the caller refuses misaligned bodies first.
template <class Decode>
std::vector<double> decode(std::span<const std::uint8_t> body, std::size_t width, Decode value) {
  const std::uint8_t* p = body.data();
  return voveve_zida::tensor::buffer::generated<double>(body.size() / width,
                                                        [&](std::size_t i) { return value(p + i * width); });
}

std::vector<double> decode_samples(const Format& f, std::span<const std::uint8_t> body) {
  const std::size_t d = body.size();
  // 8-bit samples are unsigned around 128: byte 0 gives -1.0, 128 gives 0.0 and 255 gives
  // 0.9921875.
  if (f.code == kFormatPcm && f.bits == 8)
    return decode(body, 1, [](const std::uint8_t* p) { return (static_cast<double>(*p) - 128.0) / 128.0; });
  if (f.code == kFormatPcm && f.bits == 16) {
    if (d % 2 != 0) throw data_error("16-bit data not aligned");
    return decode(body, 2, [](const std::uint8_t* p) {
      // The body can start at any address, so the bytes are copied into a local rather than read
      // through a cast pointer.
      std::int16_t v;
      std::memcpy(&v, p, 2);
      // Dividing by 2^15 maps -32768 to exactly -1.0, while 32767 stays just below 1.0.
      return static_cast<double>(v) / 32768.0;
    });
  }
  if (f.code == kFormatPcm && f.bits == 32) {
    if (d % 4 != 0) throw data_error("32-bit data not aligned");
    return decode(body, 4, [](const std::uint8_t* p) {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<double>(v) / 2147483648.0;
    });
  }
  if (f.code == kFormatFloat && f.bits == 32) {
    if (d % 4 != 0) throw data_error("float data not aligned");
    return decode(body, 4, [](const std::uint8_t* p) {
      float v;
      std::memcpy(&v, p, 4);
      // Float samples are taken as they are, so values beyond [-1, 1], infinities and NaN pass
      // through.
      return static_cast<double>(v);
    });
  }
  throw SignalError::invalid_parameter("format", "unsupported WAV format (only PCM 8/16/32 and IEEE float 32 supported)");
}

// x·scale + offset clamped to [lo, hi] and truncated toward zero, one
// little-endian integer per sample (the host's order); NaN stores 0.
template <class Int>
void append_samples(std::vector<std::uint8_t>& out, std::span<const double> s, double scale, double offset,
                    double lo, double hi) {
  // The buffer grows once, and the samples are written behind whatever it already holds, here the
  // header.
  const std::size_t at = out.size();
  out.resize(at + s.size() * sizeof(Int));
  std::uint8_t* p = out.data() + at;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double v = s[i] * scale + offset;
    // Clamping comes before the cast because converting an out-of-range double to an integer is
    // undefined. NaN would pass through the clamp, so it is handled apart. For 8 bits, 0.5 becomes
    // 0.5 · 127 + 128 = 191.5 and is stored as 191.
    const Int q = std::isnan(v) ? Int{0} : static_cast<Int>(std::trunc(std::clamp(v, lo, hi)));
    std::memcpy(p + i * sizeof(Int), &q, sizeof(Int));
  }
}

void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }
template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  std::uint8_t bytes[sizeof(T)];
  base::store_le(bytes, v);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) { put_le(out, v); }
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { put_le(out, v); }

}  // namespace

std::vector<double> AudioData::channel(std::size_t ch) const {
  // With zero channels every index is refused here, which also keeps the division below from
  // dividing by zero.
  if (ch >= channels) throw SignalError::invalid_parameter("channel", "channel index out of range");
  std::vector<double> out;
  // The extra one makes room for a partial last frame: five samples in two channels give channel 0
  // the indices 0, 2 and 4.
  out.reserve(samples.size() / channels + 1);
  for (std::size_t i = ch; i < samples.size(); i += channels) out.push_back(samples[i]);
  return out;
}

std::vector<double> AudioData::to_mono() const {
  if (channels <= 1) return samples;
  const std::size_t frames = samples.size() / channels;
  std::vector<double> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    double sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
    out[i] = sum / static_cast<double>(channels);
  }
  return out;
}

AudioData read_wav(std::span<const std::uint8_t> b) {
  const std::size_t len = b.size();
  if (len < kHeaderSize) throw data_error("WAV file too small");
  if (!tag_at(b, 0, "RIFF") || !tag_at(b, 8, "WAVE")) throw data_error("not a valid WAV file");
  Format fmt;
  bool have_fmt = false;
  // Every comparison is in 64-bit size_t, where p ≤ len and a 32-bit size
  // cannot wrap the sum.
  std::size_t p = 12;
  // On every pass p + 8 ≤ len, so the tag and size can be read. It holds at first because 12 + 8
  // is below the minimum length, and the check at the bottom keeps it for the next pass.
  for (;;) {
    const std::size_t size = u32_at(b, p + 4);
    const std::size_t body = p + 8;
    if (tag_at(b, p, "fmt ")) {
      // The fields read below end at body + 16, so a shorter chunk is refused; a longer one is
      // accepted and its extra bytes are skipped.
      if (size < 16 || body + size > len) throw data_error("invalid fmt chunk");
      fmt.code = u16_at(b, body);
      fmt.channels = u16_at(b, body + 2);
      fmt.sample_rate = u32_at(b, body + 4);
      fmt.bits = u16_at(b, body + 14);
      if (fmt.channels == 0) throw data_error("WAV header holds 0 channels");
      // Every time of the samples is a count over the rate.
      if (fmt.sample_rate == 0) throw data_error("WAV header holds a sample rate of 0");
      have_fmt = true;
    } else if (have_fmt && tag_at(b, p, "data")) {
      // body cannot exceed len, so the subtraction does not wrap. A data chunk met before any
      // format chunk is passed over like an unknown one.
      const std::size_t d = std::min(size, len - body);
      AudioData out;
      out.samples = decode_samples(fmt, b.subspan(body, d));
      out.channels = fmt.channels;
      out.sample_rate = fmt.sample_rate;
      out.bits_per_sample = fmt.bits;
      return out;
    }
    // Chunks start at even offsets, so a body of 5 bytes takes up 6.
    const std::size_t padded = size + (size % 2);
    // The 16 covers this chunk's header and the next one's. With a 16-byte format chunk at 12, the
    // next header starts at 36 and needs len ≥ 44.
    if (p + padded + 16 > len) throw data_error("no data chunk found in WAV file");
    p = body + padded;
  }
}

std::vector<std::uint8_t> write_wav_bits(const AudioData& audio, std::uint16_t bits) {
  return write_wav_bits(audio.samples, audio.channels, audio.sample_rate, bits);
}

std::vector<std::uint8_t> write_wav_bits(std::span<const double> samples, std::uint16_t channels,
                                         std::uint32_t sample_rate, std::uint16_t bits) {
  if (samples.empty()) throw SignalError::empty_input();
  if (bits != 8 && bits != 16 && bits != 32) throw SignalError::invalid_parameter("bits", "must be 8, 16, or 32");
  if (channels == 0) throw SignalError::invalid_parameter("channels", "must be > 0");
  const std::uint64_t width = bits / 8u;
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  // The RIFF size field holds data size + 36.
  if (samples.size() > (kU32 - 36) / width)
    throw SignalError::invalid_parameter("samples", "data size does not fit the 32-bit RIFF size field");
  // The division in the check above bounds this product without computing it first, so both
  // data_size and data_size + 36 fit 32 bits.
  const std::uint64_t data_size = samples.size() * width;
  // Bytes per frame: two channels at 16 bits give 4, and at 44100 frames per second a byte rate of
  // 176400.
  const std::uint64_t block_align = channels * width;
  if (block_align > std::numeric_limits<std::uint16_t>::max())
    throw SignalError::invalid_parameter("block_align", "channels × bytes per sample exceeds 16 bits");
  const std::uint64_t byte_rate = sample_rate * block_align;  // < 2^32 · 2^16: no wrap
  if (byte_rate > kU32)
    throw SignalError::invalid_parameter("byte_rate", "sample_rate × channels × bytes per sample exceeds 32 bits");
  // Samples are interleaved frame by frame; a partial last frame would be lost.
  if (samples.size() % channels != 0)
    throw SignalError::invalid_parameter("samples", "count must be a multiple of channels");

  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + data_size);
  put_tag(out, "RIFF");
  // The RIFF size counts everything after its own field: the 44 header bytes less 8, plus the
  // data.
  put_u32(out, static_cast<std::uint32_t>(data_size + 36));
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, kFormatPcm);
  put_u16(out, channels);
  put_u32(out, sample_rate);
  put_u32(out, static_cast<std::uint32_t>(byte_rate));
  put_u16(out, static_cast<std::uint16_t>(block_align));
  put_u16(out, bits);
  put_tag(out, "data");
  put_u32(out, static_cast<std::uint32_t>(data_size));
  switch (bits) {
    case 8:
      // The offset centres the unsigned range: -1.0 becomes 1, 0.0 becomes 128 and 1.0 becomes
      // 255.
      append_samples<std::uint8_t>(out, samples, 127.0, 128.0, 0.0, 255.0);
      break;
    case 16:
      // Scaling by 32767 lets 1.0 fit without clipping; the reader divides by 32768, so it comes
      // back as about 0.99997.
      append_samples<std::int16_t>(out, samples, 32767.0, 0.0, -32768.0, 32767.0);
      break;
    default:
      // Both limits are exact in a double, so the clamped value always fits the integer type.
      append_samples<std::int32_t>(out, samples, 2147483647.0, 0.0, -2147483648.0, 2147483647.0);
      break;
  }
  return out;
}

std::vector<std::uint8_t> write_wav(const AudioData& audio) { return write_wav_bits(audio, 16); }

}  // namespace ondrel_signal::audio
