// What Python cannot reach: the single-precision routines themselves, the
// kernel checks, the error's structural rendering, and the 8-bit filter and
// resampling paths against the composition they replace.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "virozi_dedor/color.hpp"
#include "virozi_dedor/error.hpp"
#include "virozi_dedor/filter.hpp"
#include "virozi_dedor/image.hpp"
#include "virozi_dedor/lanczos.hpp"
#include "virozi_dedor/numeric.hpp"

namespace vd = virozi_dedor;
using vd::Image;
using vd::ImageError;
using vd::PixelFormat;
using vd::image::f32;
using vd::image::u32;
using vd::image::u8;
using voveve_zida::Tensor;

namespace {

// The same seed gives the same image on every run, because unsigned arithmetic wraps. A sample is
// bits 16 to 23 of the state, since the cast keeps the low byte of the shifted value; the lowest
// bits of a generator with a power-of-two modulus repeat after short periods.
Image<u8> noise(std::size_t w, std::size_t h, std::size_t c, unsigned seed) {
  std::vector<u8> v(w * h * c);
  unsigned s = seed;
  for (auto& x : v) x = static_cast<u8>((s = s * 1103515245u + 12345u) >> 16);
  return Image<u8>::from_raw(std::move(v), w, h, vd::image::format_with(c));
}

// Returns the message as a string so that a test can compare it in one line. A call that does not
// throw yields "no error", which then shows up as a text mismatch, and an exception of another
// type passes through and fails the test.
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const ImageError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(ImageF32, ToU8RoundsHalfUpClampsAndMapsNanToZero) {
  // Scaled by 255, 0.5 is 127.5 and goes up to 128, 0.001 is 0.255 and goes to 0, and 0.002 is
  // 0.51 and goes to 1. The values 1.7 and -0.3 lie outside the unit range and end at 255 and 0,
  // as the two infinities do.
  const std::vector<f32> in = {0.5f, 1.0f, 1.7f, -0.3f, 0.001f, 0.002f, std::nanf(""),
                               std::numeric_limits<f32>::infinity(), -std::numeric_limits<f32>::infinity()};
  const auto out = vd::image::to_u8(Image<f32>::from_raw(in, in.size(), 1, PixelFormat::Gray));
  EXPECT_EQ(std::vector<u8>(out.samples().begin(), out.samples().end()),
            (std::vector<u8>{128, 255, 255, 0, 0, 1, 0, 255, 0}));
}

TEST(ImageF32, RoundTripReproducesEverySample) {
  std::vector<u8> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<u8>(i);
  // A 16 by 16 image holds every byte value once, so one sample shifted by the trip through f32
  // breaks the equality.
  const auto im = Image<u8>::from_raw(all, 16, 16, PixelFormat::Gray);
  EXPECT_EQ(vd::image::to_u8(vd::image::to_f32(im)), im);
}

TEST(ImageF32, GreyWeightsSumToSevenEighths) {
  const auto white = Image<f32>::from_raw({1.0f, 1.0f, 1.0f}, 1, 1, PixelFormat::Rgb);
  // 0.875 is exact in binary, so the comparison needs no tolerance. White does not map to 1 under
  // these weights.
  EXPECT_EQ(vd::color::to_grayscale(white).samples()[0], 0.875f);
}

TEST(ImageF32, ConstructorChecksInOrder) {
  // With 0 x 5 the expected length is 0 and the data is empty, so the length agrees and the
  // refusal has to come from the dimensions.
  EXPECT_EQ(error_text([] { Image<u32>::from_raw({}, 0, 5, PixelFormat::Gray); }), "invalid dimensions: 0x5");
  // 2 x 2 pixels of three samples need 12 values, one more than given.
  EXPECT_EQ(error_text([] { Image<f32>::from_raw(std::vector<f32>(11), 2, 2, PixelFormat::Rgb); }),
            "data length mismatch: expected 12, got 11");
  // A tensor without three axes has no width and height to report, so the message gives 0x0.
  EXPECT_EQ(error_text([] { Image<u8>::from_tensor(Tensor<u8>::zeros({3, 4}), PixelFormat::Rgb); }),
            "invalid dimensions: 0x0");
  EXPECT_EQ(error_text([] { Image<u8>::from_tensor(Tensor<u8>::zeros({3, 4, 2}), PixelFormat::Rgb); }),
            "unsupported channel count: 2");
  // Tensor axes run height, width, channels, while the message prints width first: shape {0, 4, 3}
  // reads as 4x0.
  EXPECT_EQ(error_text([] { Image<u8>::from_tensor(Tensor<u8>::zeros({0, 4, 3}), PixelFormat::Rgb); }),
            "invalid dimensions: 4x0");
}

TEST(ImageF32, StructuralRendering) {
  // debug() names the variant and its fields, with strings in quotes, while what() gives the
  // sentence for a reader; the last check holds the two apart on the same error.
  EXPECT_EQ(ImageError::invalid_dimensions(0, 5).debug(), "InvalidDimensions { width: 0, height: 5 }");
  EXPECT_EQ(ImageError::unsupported_format("bmpx").debug(), "UnsupportedFormat { format: \"bmpx\" }");
  EXPECT_EQ(ImageError::invalid_parameter("sigma", "must be positive").debug(),
            "InvalidParameter { name: \"sigma\", reason: \"must be positive\" }");
  EXPECT_EQ(ImageError::unsupported_format("bmpx").what(), std::string("unsupported image format: bmpx"));
}

TEST(ImageF32, KernelChecks) {
  const auto im = Image<f32>::from_raw(std::vector<f32>(4, 0.5f), 2, 2, PixelFormat::Gray);
  EXPECT_EQ(error_text([&] { vd::filter::convolve2d(im, Tensor<f32>::zeros({3})); }),
            "invalid kernel: kernel must be 2D");
  EXPECT_EQ(error_text([&] { vd::filter::convolve2d(im, Tensor<f32>::zeros({3, 3, 1})); }),
            "invalid kernel: kernel must be 2D");
  // One even side is enough for a refusal: 3 is odd but 4 has no middle element.
  EXPECT_EQ(error_text([&] { vd::filter::convolve2d(im, Tensor<f32>::zeros({3, 4})); }),
            "invalid kernel: kernel dimensions must be odd");
  // A 1 x 1 kernel passes the odd-size check and has no neighbours to reach, so the result is the
  // plain product 0.5 * 2 = 1, even at the border.
  const auto scaled = vd::filter::convolve2d(im, Tensor<f32>::from_vec({2.0f}, {1, 1}));
  for (f32 v : scaled.samples()) EXPECT_EQ(v, 1.0f);
}

TEST(ImageF32, BoxBlurIsZeroPadded) {
  const auto ones = Image<f32>::from_raw(std::vector<f32>(25, 1.0f), 5, 5, PixelFormat::Gray);
  const auto out = vd::filter::box_blur(ones, 1);
  // Radius 1 averages a 3 x 3 window with weight 1/9. At the corner 4 of its cells lie inside the
  // image, at sample 2 in the middle of the top row 6 do, and at the centre, sample 12, all 9 do.
  // The divisor stays 9 at the border.
  EXPECT_NEAR(out.samples()[0], 4.0f / 9.0f, 1e-6f);
  EXPECT_NEAR(out.samples()[2], 6.0f / 9.0f, 1e-6f);
  EXPECT_NEAR(out.samples()[12], 1.0f, 1e-6f);
}

TEST(ImageF32, GaussianKernelSizes) {
  // Both sizes fit a radius of 3 * sigma rounded up: 1.5 becomes 2 and gives 5, and 3 gives 7.
  EXPECT_EQ(vd::filter::gaussian_kernel(0.5f).shape(), (voveve_zida::tensor::Shape{5, 5}));
  EXPECT_EQ(vd::filter::gaussian_kernel(1.0f).shape(), (voveve_zida::tensor::Shape{7, 7}));
  // NaN compares false with everything, so a test written as sigma <= 0 would let it through; it
  // must be refused like zero and negative values.
  for (f32 bad : {0.0f, -1.0f, std::nanf("")})
    EXPECT_EQ(error_text([&] { vd::filter::gaussian_kernel(bad); }), "invalid parameter `sigma`: must be positive");
}

// The 8-bit paths must give exactly the composition to_u8(f(to_f32(x))).
TEST(ImageF32, EightBitFiltersEqualTheComposition) {
  using namespace vd::filter;
  // The channel count doubles as the seed, so the three images differ in content too. Width 37 and
  // height 9 differ, which makes a mix-up of the axes visible.
  for (std::size_t c : {1u, 3u, 4u}) {
    const auto im = noise(37, 9, c, static_cast<unsigned>(c));
    const auto f = vd::image::to_f32(im);
    EXPECT_EQ(gaussian_blur_u8(im, 1.2f), vd::image::to_u8(gaussian_blur(f, 1.2f)));
    EXPECT_EQ(box_blur_u8(im, 2), vd::image::to_u8(box_blur(f, 2)));
    EXPECT_EQ(sharpen_u8(im), vd::image::to_u8(sharpen(f)));
    EXPECT_EQ(sobel_x_u8(im), vd::image::to_u8(sobel_x(f)));
    EXPECT_EQ(sobel_y_u8(im), vd::image::to_u8(sobel_y(f)));
    EXPECT_EQ(sobel_u8(im), vd::image::to_u8(sobel(f)));
  }
  // Rows wider than one block of the row-blocked correlation.
  const auto wide = noise(1300, 3, 3, 9);
  EXPECT_EQ(vd::filter::sharpen_u8(wide), vd::image::to_u8(vd::filter::sharpen(vd::image::to_f32(wide))));
}

TEST(ImageF32, EightBitLanczosEqualsTheComposition) {
  const auto im = noise(23, 17, 3, 5);
  // From 23 x 17, the first size widens and shortens, the second does the reverse and the third
  // keeps the size. The last two take the smallest and largest third argument of the list, 0 and
  // 4.
  for (auto [w, h, a] : {std::tuple{50u, 9u, 3u}, {7u, 40u, 2u}, {23u, 17u, 3u}, {5u, 5u, 0u}, {1u, 1u, 4u}})
    EXPECT_EQ(vd::lanczos::resize_lanczos_u8(im, w, h, a),
              vd::image::to_u8(vd::lanczos::resize_lanczos(vd::image::to_f32(im), w, h, a)));
}

TEST(ImageF32, LanczosKernel) {
  // At 0 the sinc formula is 0/0, so an exact 1 needs its own case, and at x = a the window ends
  // with an exact 0. At 1 the sine of a rounded pi is not quite zero, hence the tolerance. At 0.5
  // the value is about 0.637 * 0.955 = 0.608.
  EXPECT_EQ(vd::lanczos::lanczos_kernel(0.0f, 3), 1.0f);
  EXPECT_EQ(vd::lanczos::lanczos_kernel(3.0f, 3), 0.0f);
  EXPECT_NEAR(vd::lanczos::lanczos_kernel(1.0f, 3), 0.0f, 1e-6f);
  EXPECT_GT(vd::lanczos::lanczos_kernel(0.5f, 3), 0.5f);
}

TEST(ImageF32, SaturatingCast) {
  using vd::numeric::saturate_cast;
  // A plain cast of an out-of-range or NaN float to an integer is undefined behaviour. Here too
  // large a value gives the maximum, a negative one gives 0 for unsigned types, and NaN gives 0.
  EXPECT_EQ(saturate_cast<std::size_t>(1e30f), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(saturate_cast<std::size_t>(-5.0f), 0u);
  EXPECT_EQ(saturate_cast<std::uint32_t>(std::nan("")), 0u);
  EXPECT_EQ(saturate_cast<std::uint32_t>(4294967296.0), 4294967295u);
  // The fraction is dropped toward zero, not rounded: 255.9 gives 255 and, below, -2.5 gives -2.
  EXPECT_EQ(saturate_cast<std::uint8_t>(255.9), 255u);
  EXPECT_EQ(saturate_cast<std::int32_t>(-2.5f), -2);
}

TEST(ImageF32, HsvTiesAndWrap) {
  // Red wins a tie with blue: magenta has hue 5/6.
  const auto m = vd::color::rgb_to_hsv(Image<f32>::from_raw({1.0f, 0.0f, 1.0f}, 1, 1, PixelFormat::Rgb));
  // By the usual formula for red as the maximum, (0 - 1) / 1 = -1 sixths of a turn, which wraps to
  // 5 sixths. Hue is stored as a fraction of a full turn.
  EXPECT_NEAR(m.samples()[0], 5.0f / 6.0f, 1e-6f);
  // The three samples are hue, saturation and value, although the format says Rgb. Hue 1 is a full
  // turn and must land on the same red as hue 0.
  const auto red = vd::color::hsv_to_rgb(Image<f32>::from_raw({1.0f, 1.0f, 1.0f}, 1, 1, PixelFormat::Rgb));
  EXPECT_EQ(std::vector<f32>(red.samples().begin(), red.samples().end()), (std::vector<f32>{1.0f, 0.0f, 0.0f}));
}
