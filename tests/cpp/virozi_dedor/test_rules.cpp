// The channel counts that name formats, resizing by method name, the
// structuring-element names and the contour measures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "virozi_dedor/contour.hpp"
#include "virozi_dedor/error.hpp"
#include "virozi_dedor/image.hpp"
#include "virozi_dedor/morphology.hpp"
#include "virozi_dedor/transform.hpp"
#include "../refusals.hpp"

namespace {

namespace vd = virozi_dedor;
using vd::Image;
using vd::ImageError;
using vd::PixelFormat;
using vd::image::u8;

// Turns a refusal into its message. Exceptions other than ImageError are not caught and end the
// test as a failure.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const ImageError& e) {
    return e.what();
  }
  return "no error";
}

TEST(Formats, ChannelCounts) {
  EXPECT_EQ(vd::image::format_for_channels(2), PixelFormat::GrayAlpha);
  EXPECT_EQ(failure([] { vd::image::format_for_channels(0); }), "unsupported channel count: 0");
  EXPECT_EQ(failure([] { vd::image::format_for_channels(5); }), "unsupported channel count: 5");
  // A blank image has no two-channel form.
  EXPECT_EQ(vd::image::blank_format_for_channels(4), PixelFormat::Rgba);
  EXPECT_EQ(failure([] { vd::image::blank_format_for_channels(2); }), "unsupported channel count: 2");
}

TEST(Resize, MethodNamesAndTheirChecks) {
  namespace tr = vd::transform;
  // Names match whatever their case. An unknown name comes back as an empty optional here, whereas
  // parse_resize_method, tested at the end, throws.
  EXPECT_EQ(tr::resize_method_named("NEAREST"), tr::ResizeMethod::Nearest);
  EXPECT_EQ(tr::resize_method_named("BiLinear"), tr::ResizeMethod::Bilinear);
  EXPECT_EQ(tr::resize_method_named("bicubic"), std::nullopt);

  const Image<u8> img = Image<u8>::from_raw({1, 2, 3, 4}, 2, 2, PixelFormat::Gray);
  // The size is checked before the method is refused.
  EXPECT_EQ(failure([&] { tr::resize(img, 0, 2, tr::ResizeMethod::Bilinear); }), "invalid dimensions: 0x2");
  // The size is valid this time, so the refusal comes from the method. Bilinear can be looked up
  // by name, yet resize does not carry it out and points the caller to resize_lanczos.
  EXPECT_EQ(failure([&] { tr::resize(img, 4, 4, tr::ResizeMethod::Bilinear); }),
            "invalid parameter `method`: call resize_lanczos(img, new_width, new_height) instead");
  const Image<u8> up = tr::resize(img, 4, 4, tr::ResizeMethod::Nearest);
  const Image<u8> nearest = tr::resize_nearest(img, 4, 4);
  EXPECT_EQ(up.width(), 4u);
  // Choosing the method through resize must give the same samples as calling resize_nearest
  // directly.
  EXPECT_TRUE(std::ranges::equal(up.samples(), nearest.samples()));
}

TEST(Morphology, ElementNames) {
  using vd::morphology::StructuringElement;
  const auto rect = StructuringElement::named("RECT", 3);
  // An assertion that stops the test, because the lines below dereference the optional and that is
  // undefined when it is empty.
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->kind, StructuringElement::Kind::Rect);
  // For a rectangle the size argument is the side length: 3 gives 3 x 3, not a radius that would
  // give 7 x 7.
  EXPECT_EQ(rect->height, 3u);
  EXPECT_EQ(rect->width, 3u);
  EXPECT_EQ(StructuringElement::named("Disk", 2)->kind, StructuringElement::Kind::Disk);
  EXPECT_FALSE(StructuringElement::named("ellipse", 2));
}

TEST(Contour, AreaAndPerimeterOfClosedPolygons) {
  using vd::contour::Point;
  // A 3 x 4 rectangle traced either way round, and a right triangle.
  const std::vector<Point> rect{{0, 0}, {0, 4}, {3, 4}, {3, 0}};
  // The signed shoelace sum changes sign with the direction of travel, so equal areas for both
  // orders require its absolute value.
  const std::vector<Point> reversed(rect.rbegin(), rect.rend());
  EXPECT_EQ(vd::contour::area(rect), 12.0);
  EXPECT_EQ(vd::contour::area(reversed), 12.0);
  EXPECT_EQ(vd::contour::perimeter(rect), 14.0);
  const std::vector<Point> tri{{0, 0}, {0, 4}, {3, 0}};
  // Half of 3 * 4. The values are small integers and exact in double, so equality is compared
  // without a tolerance.
  EXPECT_EQ(vd::contour::area(tri), 6.0);
  EXPECT_EQ(vd::contour::perimeter(tri), 12.0);  // the closing edge is the 5 of a 3-4-5 triangle
  // Too few points for an area; a segment's perimeter goes there and back.
  const std::vector<Point> seg{{1, 1}, {1, 3}};
  EXPECT_EQ(vd::contour::area(seg), 0.0);
  // The closing edge counts even for two points: 2 out and 2 back make 4. For a single point it
  // runs from the point to itself and adds 0.
  EXPECT_EQ(vd::contour::perimeter(seg), 4.0);
  EXPECT_EQ(vd::contour::perimeter(std::vector<Point>{{2, 2}}), 0.0);
}

TEST(ImageRefusals, OptionNames) {
  // Each entry pairs a call with the exact message of its refusal. The message repeats the
  // caller's own spelling, capital letter included, and Lanczos is not among the names accepted by
  // parse_resize_method.
  const refusals::Cases cases = {
      {[] { vd::transform::parse_resize_method("Lanczos"); }, "unknown resize method: Lanczos"},
      {[] { vd::morphology::StructuringElement::parse("ellipse", 2); },
       "unknown structuring element: ellipse (use rect/cross/disk)"},
  };
  refusals::expect_refused<ImageError>(cases);
}

}  // namespace
