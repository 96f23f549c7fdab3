/*
 * Builds images as [height, width, channels] tensors paired with a pixel format, reads and writes
 * single pixels, and converts samples between 8-bit and floating point. The factories check sides,
 * channels and length before an image exists, and report bad input as ImageError. Code that
 * computes its own samples, such as the conversions here, goes through assemble instead, where the
 * same error becomes a fault.
 */
#include "virozi_dedor/image.hpp"

#include <algorithm>

#include "base/cancel.hpp"
#include "base/fault.hpp"
#include "base/memory.hpp"
#include "virozi_dedor/numeric.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace virozi_dedor::image {

namespace buffer = voveve_zida::tensor::buffer;

// The range is checked on the 64-bit value before it is narrowed, so a huge count cannot turn into
// a valid one.
PixelFormat format_for_channels(std::uint64_t channels) {
  if (channels < 1 || channels > 4) throw ImageError::unsupported_channels(channels);
  return format_with(static_cast<std::size_t>(channels));
}

// Stricter than format_for_channels: two channels are refused here as well.
PixelFormat blank_format_for_channels(std::uint64_t channels) {
  if (channels != 1 && channels != 3 && channels != 4) throw ImageError::unsupported_channels(channels);
  return format_with(static_cast<std::size_t>(channels));
}

std::string_view format_name(PixelFormat f) noexcept {
  switch (f) {
    case PixelFormat::Gray: return "gray";
    case PixelFormat::GrayAlpha: return "gray_alpha";
    case PixelFormat::Rgb: return "rgb";
    case PixelFormat::Rgba: return "rgba";
  }
  // Reached only when f holds a value outside the four enumerators.
  return "gray";
}

// Both multiplications are checked, and an overflow in either one is reported as invalid
// dimensions. A 4 x 2 RGB image gives 24.
std::size_t sample_count(std::size_t width, std::size_t height, std::size_t channels) {
  auto pixels = numeric::mul(width, height);
  auto n = pixels ? numeric::mul(*pixels, channels) : std::nullopt;
  if (!n) throw ImageError::invalid_dimensions(width, height);
  return *n;
}

template <class T>
Image<T> Image<T>::from_raw(std::vector<T> data, std::size_t width, std::size_t height, PixelFormat format) {
  // Checked first because a zero side makes the expected length 0, which an empty vector would
  // match.
  if (width == 0 || height == 0) throw ImageError::invalid_dimensions(width, height);
  const std::size_t c = channels_of(format);
  const std::size_t n = sample_count(width, height, c);
  if (n != data.size()) throw ImageError::data_length_mismatch(n, data.size());
  return Image(
      base::error::rewrap<ImageError>([&] { return Tensor<T>::from_vec(std::move(data), {height, width, c}); }),
      format);
}

template <class T>
Image<T> Image<T>::from_tensor(Tensor<T> tensor, PixelFormat format) {
  // Without three axes there is no width or height to report, hence the zeros.
  if (tensor.ndim() != 3) throw ImageError::invalid_dimensions(0, 0);
  const auto& s = tensor.shape();
  if (s[2] != channels_of(format)) throw ImageError::unsupported_channels(s[2]);
  // The shape is height first while the error takes width first, so the indices are swapped.
  if (s[0] == 0 || s[1] == 0) throw ImageError::invalid_dimensions(s[1], s[0]);
  return Image(std::move(tensor), format);
}

template <class T>
Image<T> Image<T>::zeros(std::size_t width, std::size_t height, PixelFormat format) {
  if (width == 0 || height == 0) throw ImageError::invalid_dimensions(width, height);
  const std::size_t c = channels_of(format);
  const std::size_t n = sample_count(width, height, c);
  // The memory request is made before the vector is allocated, so a refusal comes before the
  // allocation is attempted.
  base::require_memory(base::bytes_for(n, sizeof(T)),
                       "an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
  return Image(Tensor<T>::from_vec_or_fault(std::vector<T>(n), {height, width, c}), format);
}

template <class T>
Image<T> Image<T>::assemble(std::vector<T> data, std::size_t width, std::size_t height, PixelFormat format,
                            const char* why) {
  // For samples whose length follows from the caller's own computation: a mismatch is a
  // programming error, so it ends in a fault carrying why. Only ImageError is converted; other
  // exceptions pass through.
  try {
    return from_raw(std::move(data), width, height, format);
  } catch (const ImageError&) {
    base::fault(why);
  }
}

template <class T>
std::vector<T> Image<T>::get_pixel(std::size_t row, std::size_t col) const {
  const std::size_t c = channels();
  std::vector<T> out;
  out.reserve(c);
  // Each index goes through flat_index, so a bad row or column already fails at channel 0.
  for (std::size_t ch = 0; ch < c; ++ch)
    out.push_back(data_.raw()[base::error::rewrap<ImageError>([&] { return data_.flat_index({row, col, ch}); })]);
  return out;
}

template <class T>
void Image<T>::set_pixel(std::size_t row, std::size_t col, std::span<const T> values) {
  const std::size_t c = channels();
  // A wrong number of values is refused before the position is looked at, and the image stays
  // untouched.
  if (values.size() != c) throw ImageError::data_length_mismatch(c, values.size());
  // Channel 0 is checked before anything is written; the others are then in range.
  const std::size_t at = base::error::rewrap<ImageError>([&] { return data_.flat_index({row, col, 0}); });
  // Channels are the last axis, so a pixel's samples are adjacent and the offset of channel 0 is
  // enough for the copy.
  std::copy(values.begin(), values.end(), data_.raw_mut() + at);
}

Image<f32> to_f32(const Image<u8>& image) {
  const auto in = image.samples();
  base::CancelCounter cancel;
  // The callback fills n samples starting at off; dst already points at the chunk's start, so only
  // the source is offset.
  std::vector<f32> out = buffer::filled<f32>(in.size(), [&](std::size_t off, f32* dst, std::size_t n) {
    cancel.add(n);
    const u8* src = in.data() + off;
    for (std::size_t i = 0; i < n; ++i) dst[i] = sample_to_f32(src[i]);
  });
  return Image<f32>::assemble(std::move(out), image.width(), image.height(), image.format(), "shape unchanged");
}

// Yields a plain tensor of the same shape without the pixel format; samples are scaled by 1/255,
// so 51 becomes 0.2 and 255 becomes 1.
Tensor<double> to_f64_tensor(const Image<u8>& image) {
  const auto s = image.samples();
  std::vector<double> values(s.size());
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  for (std::size_t i0 = 0; i0 < s.size(); i0 += kBlock) {
    base::check_cancel();
    const std::size_t end = std::min(s.size(), i0 + kBlock);
    for (std::size_t i = i0; i < end; ++i) values[i] = static_cast<double>(s[i]) / 255.0;
  }
  const auto& sh = image.data().shape();
  return Tensor<double>::from_vec_or_fault(std::move(values), {sh[0], sh[1], sh[2]});
}

// The chunked pass of to_f32 in the other direction, keeping dimensions and format.
Image<u8> to_u8(const Image<f32>& image) {
  const auto in = image.samples();
  base::CancelCounter cancel;
  std::vector<u8> out = buffer::filled<u8>(in.size(), [&](std::size_t off, u8* dst, std::size_t n) {
    cancel.add(n);
    const f32* src = in.data() + off;
    for (std::size_t i = 0; i < n; ++i) dst[i] = sample_to_u8(src[i]);
  });
  return Image<u8>::assemble(std::move(out), image.width(), image.height(), image.format(), "shape unchanged");
}

// The member templates are defined in this source file, so a further sample type needs its own
// instantiation here.
template class Image<u8>;
template class Image<f32>;
template class Image<u32>;

}  // namespace virozi_dedor::image
