// What Python cannot reach in the analysis routines: the arc-length count on
// its own, the grey-only checks that the bindings pre-empt by converting, the
// watershed marker checks, and the mixing augmentation steps.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "virozi_dedor/augment.hpp"
#include "virozi_dedor/contour.hpp"
#include "virozi_dedor/features.hpp"
#include "virozi_dedor/hough.hpp"
#include "virozi_dedor/image.hpp"
#include "virozi_dedor/orb.hpp"
#include "virozi_dedor/segment.hpp"
#include "../case_names.hpp"

namespace vd = virozi_dedor;
using vd::Image;
using vd::ImageError;
using vd::PixelFormat;
using vd::image::f32;
using vd::image::u32;
using vd::image::u8;

namespace {

// set lists the positions that are true on a ring of 16. They index the array unchecked, so they
// must lie in 0 to 15.
struct ArcCase {
  std::vector<int> set;
  std::uint16_t arc;
};

class MaxContiguous : public ::testing::TestWithParam<ArcCase> {};

TEST_P(MaxContiguous, CountsTheLongestCircularRun) {
  std::array<bool, 16> f{};
  for (int i : GetParam().set) f[static_cast<std::size_t>(i)] = true;
  EXPECT_EQ(vd::orb::max_contiguous(f), GetParam().arc);
}

// The run 14, 15, 0, 1, 2 crosses the end of the array and counts as 5. A full ring yields 32, not
// 16, so callers can't read the result as a number of distinct positions. In the last row the gap
// at 12 cuts off 13, leaving 3 to 11, which is 9 long.
INSTANTIATE_TEST_SUITE_P(
    Runs, MaxContiguous,
    ::testing::Values(ArcCase{{}, 0}, ArcCase{{14, 15, 0, 1, 2}, 5},
                      ArcCase{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 32},
                      ArcCase{{0, 2, 4, 6, 8, 10, 12, 14}, 1}, ArcCase{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 15},
                      ArcCase{{3, 4, 5, 6, 7, 8, 9, 10, 11, 13}, 9}),
    case_names::by([](const ArcCase& c) { return "bits_" + case_names::dims(c.set); }));

TEST(GreyOnly, EveryAnalysisRoutineRefusesColour) {
  const auto rgb = Image<u8>::zeros(8, 8, PixelFormat::Rgb);
  const auto rgbf = Image<f32>::zeros(8, 8, PixelFormat::Rgb);
  // True only for an ImageError of the expected kind and text. A call that succeeds gives false,
  // as does an ImageError of another sort.
  auto refuses = [](auto&& call) {
    try {
      call();
    } catch (const ImageError& e) {
      return e.kind() == ImageError::Kind::UnsupportedChannels && std::string(e.what()) == "unsupported channel count: 3";
    }
    return false;
  };
  EXPECT_TRUE(refuses([&] { vd::hough::hough_lines(rgb, 1.0, 0.1, 1); }));
  EXPECT_TRUE(refuses([&] { vd::hough::hough_circles(rgb, 0, 1, 1); }));
  EXPECT_TRUE(refuses([&] { vd::features::harris_corners(rgbf, 3, 0.04f, 0.0f); }));
  EXPECT_TRUE(refuses([&] { vd::features::fast_features(rgb, 20, true); }));
  EXPECT_TRUE(refuses([&] { vd::orb::OrbDetector{}.detect_and_compute(rgb); }));
  EXPECT_TRUE(refuses([&] { vd::contour::find_contours(rgb, 1); }));
  EXPECT_TRUE(refuses([&] { vd::segment::connected_components(rgb, 1); }));
  EXPECT_TRUE(refuses([&] { vd::segment::region_growing(rgb, {}, 1); }));
}

TEST(Watershed, ChecksTheMarkersFormatThenSize) {
  const auto grey = Image<u8>::zeros(4, 3, PixelFormat::Gray);
  const auto colour_markers = Image<u32>::zeros(4, 3, PixelFormat::Rgb);
  const auto small_markers = Image<u32>::zeros(2, 3, PixelFormat::Gray);
  try {
    // These markers have the right size, so only their format can be refused.
    vd::segment::watershed(grey, colour_markers);
    FAIL();
  } catch (const ImageError& e) {
    EXPECT_STREQ(e.what(), "unsupported channel count: 3");
  }
  try {
    // Now the format is right and the width is 2 instead of 4; the message reports the size of the
    // markers, not of the image.
    vd::segment::watershed(grey, small_markers);
    FAIL();
  } catch (const ImageError& e) {
    EXPECT_STREQ(e.what(), "invalid dimensions: 2x3");
  }
  // A caller's boundary value seeds its neighbours but never spreads.
  auto m = Image<u32>::zeros(3, 1, PixelFormat::Gray);
  // The image is flat, so no intensity edge could hold a label back: the zeros to the right show
  // that the boundary value itself does not flood.
  m.samples_mut()[0] = vd::segment::kBoundary;
  const auto out = vd::segment::watershed(Image<u8>::zeros(3, 1, PixelFormat::Gray), m);
  EXPECT_EQ(std::vector<u32>(out.samples().begin(), out.samples().end()),
            (std::vector<u32>{vd::segment::kBoundary, 0, 0}));
}

// Grey test image whose samples repeat 0, 1/7, ... 6/7, so neighbours differ and a misplaced or
// altered pixel shows.
Image<f32> ramp(std::size_t w, std::size_t h) {
  std::vector<f32> v(w * h);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<f32>(i % 7) / 7.0f;
  return Image<f32>::from_raw(v, w, h, PixelFormat::Gray);
}

TEST(Augment, MixUpBlendsTowardGreyByTheMeanOfRoundedAlphaDraws) {
  const auto img = ramp(5, 4);
  for (double alpha : {-1.0, 0.4, 2.5, 3.0}) {
    // Both generators start from the same seed. The pipeline uses rng, while mirror replays the
    // same draws for the expected values.
    vd::augment::Rng rng(11), mirror(11);
    const auto out = vd::augment::AugmentPipeline{}.add(vd::augment::MixUp{alpha}).apply(img, rng);
    // Alpha -1 and 0.4 both give one draw, the latter because it rounds to 0 and is raised to 1.
    // 2.5 rounds away from zero to 3 draws, the same as 3.0.
    const int n = alpha > 0 ? std::max(1, static_cast<int>(std::round(alpha))) : 1;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += mirror.next_f64();
    // The blend is computed in double and narrowed to f32 at the end; the exact comparison below
    // depends on that order.
    const double lambda = sum / n, base = (1.0 - lambda) * 0.5;
    for (std::size_t i = 0; i < img.samples().size(); ++i)
      EXPECT_EQ(out.samples()[i], static_cast<f32>(img.samples()[i] * lambda + base));
    EXPECT_EQ(rng.next_u64(), mirror.next_u64());  // exactly n draws taken
  }
}

TEST(Augment, CutMixFillsOnePatchWithHalfGrey) {
  const auto img = ramp(6, 5);
  vd::augment::Rng rng(3), mirror(3);
  const auto out = vd::augment::AugmentPipeline{}.add(vd::augment::CutMix{1.0}).apply(img, rng);
  // Scaling both sides by sqrt(1 - lambda) gives the patch roughly a 1 - lambda share of the area.
  // With lambda 0.75, r is 0.5 and the 6x5 image gets a patch of 3x2.
  const double lambda = mirror.next_f64(), r = std::sqrt(1.0 - lambda);
  const auto side = [&](std::size_t n) {
    // Truncation could give 0, so a side is kept between one pixel and the full length.
    return std::min<std::size_t>(std::max<std::size_t>(static_cast<std::size_t>(std::trunc(n * r)), 1), n);
  };
  const std::size_t pw = side(6), ph = side(5);
  const auto offset = [&](std::size_t slack) {
    // A patch that fills the whole side takes no draw, which matters for keeping mirror in step.
    // Otherwise one draw picks among slack + 1 positions: slack 3 and a draw of 0.6 give
    // floor(2.4) = 2.
    return slack == 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(std::floor(mirror.next_f64() * (slack + 1))), slack);
  };
  // The order counts: x takes its draw before y, as the pipeline does.
  const std::size_t x0 = offset(6 - pw), y0 = offset(5 - ph);
  for (std::size_t y = 0; y < 5; ++y)
    for (std::size_t x = 0; x < 6; ++x) {
      const bool inside = x >= x0 && x < x0 + pw && y >= y0 && y < y0 + ph;
      // Pixels outside the patch must be untouched, hence exact equality.
      EXPECT_EQ(out.samples()[y * 6 + x], inside ? 0.5f : img.samples()[y * 6 + x]);
    }
}

}  // namespace
