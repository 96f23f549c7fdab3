#pragma once
// Image<T>: an interleaved, row-major pixel buffer over a rank-3 tensor of
// shape [height, width, channels], and its pixel format.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "virozi_dedor/error.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace virozi_dedor::image {

using voveve_zida::Tensor;
using u8 = std::uint8_t;
using f32 = float;
using u32 = std::uint32_t;

enum class PixelFormat : std::uint8_t { Gray, GrayAlpha, Rgb, Rgba };

constexpr std::size_t channels_of(PixelFormat f) noexcept { return static_cast<std::size_t>(f) + 1; }
// The format with `channels` channels, 1 to 4.
constexpr PixelFormat format_with(std::size_t channels) noexcept {
  return static_cast<PixelFormat>(channels - 1);
}
// The format with `channels` channels; UnsupportedChannels unless 1 to 4.
PixelFormat format_for_channels(std::uint64_t channels);
// The format of a new blank image: 1, 3 or 4 channels (grey, RGB, RGBA);
// UnsupportedChannels otherwise, two channels included.
PixelFormat blank_format_for_channels(std::uint64_t channels);
// "gray", "gray_alpha", "rgb", "rgba".
std::string_view format_name(PixelFormat f) noexcept;

// width × height × channels, refused as InvalidDimensions when it does not fit.
std::size_t sample_count(std::size_t width, std::size_t height, std::size_t channels);

template <class T>
class Image {
 public:
  // InvalidDimensions for a zero side (or a sample count beyond 64 bits),
  // then DataLengthMismatch when data does not hold width × height × channels.
  static Image from_raw(std::vector<T> data, std::size_t width, std::size_t height, PixelFormat format);
  // Rank not 3: InvalidDimensions 0x0; shape[2] not the format's channels:
  // UnsupportedChannels; a zero side: InvalidDimensions.
  static Image from_tensor(Tensor<T> tensor, PixelFormat format);
  static Image zeros(std::size_t width, std::size_t height, PixelFormat format);
  // For results whose dimensions come from a valid image: a failure is an
  // internal fault with `why` as its message.
  static Image assemble(std::vector<T> data, std::size_t width, std::size_t height, PixelFormat format,
                        const char* why);

  std::size_t width() const noexcept { return data_.shape()[1]; }
  std::size_t height() const noexcept { return data_.shape()[0]; }
  std::size_t channels() const noexcept { return data_.shape()[2]; }
  PixelFormat format() const noexcept { return format_; }
  const Tensor<T>& data() const noexcept { return data_; }
  std::span<const T> samples() const noexcept { return data_.as_slice(); }
  std::span<T> samples_mut() noexcept { return data_.as_mut_slice(); }

  // The channel values of pixel (row, col); CoreError for a position outside.
  std::vector<T> get_pixel(std::size_t row, std::size_t col) const;
  // DataLengthMismatch unless values holds one value per channel, then
  // CoreError for a position outside; nothing is written on failure.
  void set_pixel(std::size_t row, std::size_t col, std::span<const T> values);

  friend bool operator==(const Image& a, const Image& b) {
    return a.format_ == b.format_ && a.data_ == b.data_;
  }

 private:
  Image(Tensor<T> data, PixelFormat format) : data_(std::move(data)), format_(format) {}
  Tensor<T> data_;
  PixelFormat format_;
};

// One sample of to_f32 and of to_u8.
inline f32 sample_to_f32(u8 v) noexcept { return static_cast<f32>(v) / 255.0f; }
inline u8 sample_to_u8(f32 x) noexcept {
  f32 c = x < 0.0f ? 0.0f : x;  // comparisons leave a NaN as it is
  c = c > 1.0f ? 1.0f : c;
  f32 y = c * 255.0f + 0.5f;
  y = y == y ? y : 0.0f;  // y is now within [0, 255.5]
  return static_cast<u8>(static_cast<std::int32_t>(y));
}

// Every sample divided by 255 in single precision.
Image<f32> to_f32(const Image<u8>& image);
// Every sample clamped to [0, 1], times 255, plus 0.5, truncated; NaN gives 0.
Image<u8> to_u8(const Image<f32>& image);
// Every sample divided by 255 in double precision, as a [height, width,
// channels] tensor.
Tensor<double> to_f64_tensor(const Image<u8>& image);

extern template class Image<u8>;
extern template class Image<f32>;
extern template class Image<u32>;

}  // namespace virozi_dedor::image

namespace virozi_dedor {
using image::Image;
using image::PixelFormat;
}  // namespace virozi_dedor
