// The `image` submodule: the class Image, holding one 8-bit image, and the
// module functions over it. Floating-point routines run on a single-precision
// copy (each sample ÷ 255) and come back through the clamping conversion. An
// ImageError reaches Python as ValueError with its display text (errors.cpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dizidoda/tensor.hpp"
#include "virozi_dedor/augment.hpp"
#include "virozi_dedor/color.hpp"
#include "virozi_dedor/contour.hpp"
#include "virozi_dedor/features.hpp"
#include "virozi_dedor/hough.hpp"
#include "virozi_dedor/matching.hpp"
#include "virozi_dedor/morphology.hpp"
#include "virozi_dedor/optical_flow.hpp"
#include "virozi_dedor/orb.hpp"
#include "virozi_dedor/segment.hpp"
#include "virozi_dedor/draw.hpp"
#include "virozi_dedor/filter.hpp"
#include "virozi_dedor/histogram.hpp"
#include "virozi_dedor/image.hpp"
#include "virozi_dedor/io/io.hpp"
#include "virozi_dedor/lanczos.hpp"
#include "virozi_dedor/transform.hpp"

namespace dizidoda::image {

namespace vd = virozi_dedor;
using vd::Image;
using vd::PixelFormat;
using u8 = std::uint8_t;

// The C++ side of the Python class Image. Functions that take it as const return their results as
// new Python objects. set_pixel and the four drawing functions take it as non-const and change the
// held image in place, so other Python references to the same object see the change.
struct PyImage {
  // Width, height, channel count and format are read from this member when asked for, so there is
  // no second record of them to keep in step.
  Image<u8> image;
};

// Steps collected by the builder methods, applied with a fresh generator per call.
struct PyAugmentPipeline {
  // Kept in the order the builder methods were called. apply reads the list without changing it,
  // so one pipeline can serve many images and can still be extended between calls.
  std::vector<vd::augment::AugmentStep> steps;
};

// Sample values: any sequence of integers 0..255. bytes, bytearray and
// contiguous one-axis buffers of unsigned bytes (memoryview, numpy uint8
// arrays) are copied in one step: their items are exactly those values.
struct Bytes {
  // An owned copy, so the Python object it came from may change or go away afterwards without
  // affecting it.
  std::vector<u8> values;
};

// A (row, col) position: a 2-tuple of non-negative integers.
struct Point {
  // Row comes first, as in get_pixel and set_pixel. The crop and drawing functions take x, the
  // column, first.
  std::uint64_t row, col;
};

// The library's (row, col) pairs of converted points.
std::vector<vd::contour::Point> positions(const std::vector<Point>& points) {
  // Sized up front and filled by index, so the order of the points is kept, and an empty input
  // gives an empty result. The contour functions depend on that order, because neighbouring
  // entries form the edges.
  std::vector<vd::contour::Point> out(points.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {points[i].row, points[i].col};
  return out;
}

// A descriptor: its first 32 values, zero-padded to 32 bytes.
struct Descriptor {
  // The empty braces zero the array, which is what pads a short input: the conversion overwrites
  // just the bytes it was given.
  vd::matching::Descriptor bytes{};
};

}  // namespace dizidoda::image

namespace dizidoda::py {

// Tries the forms that can be copied as a block first, then falls back to converting a sequence
// item by item. The order matters for speed: bytes and bytearray are sequences of integers too,
// and would otherwise take the slow path.
template <>
struct From<image::Bytes> {
  static image::Bytes convert(PyObject* o) {
    if (PyBytes_Check(o)) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
      return {std::vector<std::uint8_t>(p, p + PyBytes_GET_SIZE(o))};
    }
    if (PyByteArray_Check(o)) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
      return {std::vector<std::uint8_t>(p, p + PyByteArray_GET_SIZE(o))};
    }
    // PyBUF_FORMAT asks the exporter to state its item type; without it the format may be left out
    // and the test for "B" (unsigned byte) would have nothing to compare. An object that gives no
    // such view, or one whose items have another type, such as a numpy int64 array, goes on to the
    // item-by-item conversion below. The check on b has to come before b is used.
    if (const auto b = Buffer::one_axis(o, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT); b && b->holds<std::uint8_t>("B")) {
      const auto* p = b->contiguous<std::uint8_t>();
      return {std::vector<std::uint8_t>(p, p + b->size())};
    }
    // The general route, for lists, tuples and whatever else the vector conversion accepts. Here
    // each item is converted to an unsigned byte by itself.
    return {From<std::vector<std::uint8_t>>::convert(o)};
  }
};

template <>
struct From<image::Point> {
  static image::Point convert(PyObject* o) {
    // The type test must come first, since PyTuple_GET_SIZE does no checking of its own.
    // Subclasses such as named tuples pass, while a list [3, 4] is refused. The next line relies
    // on conversion_error not returning, because it reads both items without a bounds check.
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) conversion_error(o, "PyTuple");
    // PyTuple_GET_ITEM gives borrowed references, which stay valid because the tuple holds them
    // during the conversion. Braces evaluate left to right, so if both items are bad the row is
    // the one reported.
    return {From<std::uint64_t>::convert(PyTuple_GET_ITEM(o, 0)), From<std::uint64_t>::convert(PyTuple_GET_ITEM(o, 1))};
  }
};

// Goes through Bytes, so a descriptor may be given in the same forms as pixel data, including the
// bytes object that orb_features puts under "descriptor".
template <>
struct From<image::Descriptor> {
  static image::Descriptor convert(PyObject* o) {
    const image::Bytes b = From<image::Bytes>::convert(o);
    image::Descriptor d;
    // The minimum bounds the copy on both sides. With 40 values the last 8 are ignored; with 5
    // values 5 are copied and the other 27 bytes stay zero. No length is refused here.
    std::memcpy(d.bytes.data(), b.values.data(), std::min<std::size_t>(b.values.size(), 32));
    return d;
  }
};

}  // namespace dizidoda::py

namespace dizidoda::image {

namespace {

// The usual last step of functions that produce an image: the result is moved into a PyImage and
// handed over as a new Python object, so the samples are not copied here.
py::Ref wrap(Image<u8> image) { return py::wrap(PyImage{std::move(image)}); }

// PyBytes_FromStringAndSize copies the samples and returns a new reference, which steal takes over
// without adding another. Because of the copy, the span needs to stay valid just until this
// function returns.
py::Ref bytes(std::span<const u8> s) {
  return py::Ref::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.data()), static_cast<Py_ssize_t>(s.size())));
}

// A floating-point routine on the 8-bit image, its result brought back to 8 bits.
template <class F>
py::Ref through_f32(const PyImage& img, F&& f) {
  // f receives a temporary float image and its result is converted at once, so the source image is
  // left as it was. A source sample of 128 reaches f as 128 / 255, about 0.502, so f must work on
  // the 0 to 1 scale and return values on it.
  return wrap(vd::image::to_u8(f(vd::image::to_f32(img.image))));
}

// ---- the class ----

PyImage make(Bytes data, std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
  // The channel count alone decides the pixel format, which from_raw needs along with the sizes.
  // The samples were already copied out of the Python object, so they are moved on from here.
  const PixelFormat format = vd::image::format_for_channels(channels);
  return PyImage{Image<u8>::from_raw(std::move(data.values), width, height, format)};
}

// Chooses its format with blank_format_for_channels, where make uses format_for_channels. A change
// to the channel counts accepted by one therefore does not carry over to the other.
py::Ref zeros(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
  return wrap(Image<u8>::zeros(width, height, vd::image::blank_format_for_channels(channels)));
}

py::Ref open(const std::string& path) { return wrap(vd::io::load(path)); }
void save(const PyImage& img, const std::string& path) { vd::io::save(img.image, path); }

std::uint64_t width(const PyImage& img) { return img.image.width(); }
std::uint64_t height(const PyImage& img) { return img.image.height(); }
std::uint64_t channels(const PyImage& img) { return img.image.channels(); }
std::string format(const PyImage& img) { return std::string(vd::image::format_name(img.image.format())); }

// Width first, the reverse of shape. An image 640 wide and 480 high with 3 channels gives (640,
// 480) here and [480, 640, 3] from shape.
std::pair<std::uint64_t, std::uint64_t> dimensions(const PyImage& img) {
  return {img.image.width(), img.image.height()};
}
std::vector<std::uint64_t> shape(const PyImage& img) {
  return {img.image.height(), img.image.width(), img.image.channels()};
}
// The result is a Python bytes object, which indexes and iterates as integers 0..255. It is a
// copy, so later drawing on the image does not show in it.
py::Ref to_list(const PyImage& img) { return bytes(img.image.samples()); }

py::Ref to_tensor(const PyImage& img) { return tensor::wrap(vd::image::to_f64_tensor(img.image)); }

// Returns a bytes object with the samples of one pixel. It is a snapshot: changing the pixel takes
// a call to set_pixel.
py::Ref get_pixel(const PyImage& img, std::uint64_t row, std::uint64_t col) {
  return bytes(img.image.get_pixel(row, col));
}
void set_pixel(PyImage& img, std::uint64_t row, std::uint64_t col, Bytes values) {
  img.image.set_pixel(row, col, values.values);
}

py::Ref to_grayscale(const PyImage& img) { return wrap(vd::color::to_grayscale(img.image)); }
py::Ref to_rgb(const PyImage& img) { return wrap(vd::color::to_rgb(img.image)); }
py::Ref invert(const PyImage& img) { return wrap(vd::color::invert(img.image)); }

py::Ref resize(const PyImage& img, std::uint64_t new_width, std::uint64_t new_height, const std::string& method) {
  // The method name is parsed before any pixel work, so resize itself deals with a parsed value
  // and never with text.
  const auto m = vd::transform::parse_resize_method(method);
  return wrap(vd::transform::resize(img.image, new_width, new_height, m));
}

py::Ref crop(const PyImage& img, std::uint64_t x, std::uint64_t y, std::uint64_t width, std::uint64_t height) {
  return wrap(vd::transform::crop(img.image, x, y, width, height));
}

// The operation is a template argument, so each flip or rotation becomes a separate function with
// its own address. The class binding needs that, as it takes functions as template arguments too.
// An operation fits here if it takes one image and returns a new one.
template <Image<u8> (*Op)(const Image<u8>&)>
py::Ref moved(const PyImage& img) {
  return wrap(Op(img.image));
}

// Takes a single sample value for the border, not one value per channel as the drawing functions
// do.
py::Ref pad(const PyImage& img, std::uint64_t top, std::uint64_t bottom, std::uint64_t left, std::uint64_t right,
            u8 value) {
  return wrap(vd::transform::pad(img.image, top, bottom, left, right, value));
}

// Coordinates are signed, so an end point may lie left of or above the image. x, the column, comes
// before y, the row.
void draw_line(PyImage& img, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Bytes color) {
  vd::draw::draw_line(img.image, x0, y0, x1, y1, color.values);
}
void draw_rect(PyImage& img, std::int64_t x, std::int64_t y, std::uint64_t w, std::uint64_t h, Bytes color) {
  vd::draw::draw_rect(img.image, x, y, w, h, color.values);
}
// The origin is unsigned here but signed in draw_rect, so a filled rectangle cannot be asked to
// start at a negative position, while an outlined one can.
void fill_rect(PyImage& img, std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h, Bytes color) {
  vd::draw::fill_rect(img.image, x, y, w, h, color.values);
}
// The library takes a signed radius, so large unsigned values are capped before the cast. A plain
// cast would turn 2^64 - 1 into -1; with the cap it becomes INT64_MAX, still a huge radius.
void draw_circle(PyImage& img, std::int64_t cx, std::int64_t cy, std::uint64_t radius, Bytes color) {
  // Radii beyond the signed range reach past every image on all sides.
  const std::int64_t r = radius > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(radius);
  vd::draw::draw_circle(img.image, cx, cy, r, color.values);
}

// The bins are cast to double because the Python tensor is built from doubles, as in to_tensor.
py::Ref histogram(const PyImage& img) {
  return tensor::wrap(vd::histogram::histogram(img.image).cast<double>());
}
py::Ref equalize(const PyImage& img) { return wrap(vd::histogram::equalize(img.image)); }

std::string repr(const PyImage& s) {
  const Image<u8>& im = s.image;
  return "Image(width=" + std::to_string(im.width()) + ", height=" + std::to_string(im.height()) +
         ", channels=" + std::to_string(im.channels()) + ", format='" +
         std::string(vd::image::format_name(im.format())) + "')";
}

// ---- module functions ----

py::Ref rgb_to_hsv(const PyImage& img) { return through_f32(img, vd::color::rgb_to_hsv); }
// The input is an 8-bit HSV image, such as rgb_to_hsv returns. That image has already been reduced
// to 256 levels per channel, so going to HSV and back need not restore the exact RGB samples.
py::Ref hsv_to_rgb(const PyImage& img) { return through_f32(img, vd::color::hsv_to_rgb); }

// The linear filters and Lanczos run on the single-precision copy; their
// 8-bit forms give exactly the clamped 8-bit result of that.
py::Ref gaussian_blur(const PyImage& img, float sigma) { return wrap(vd::filter::gaussian_blur_u8(img.image, sigma)); }
py::Ref box_blur(const PyImage& img, std::uint64_t radius) { return wrap(vd::filter::box_blur_u8(img.image, radius)); }
template <Image<u8> (*Op)(const Image<u8>&)>
py::Ref fixed_filter(const PyImage& img) {
  return wrap(Op(img.image));
}
py::Ref median_filter(const PyImage& img, std::uint64_t radius) {
  return wrap(vd::filter::median_filter(img.image, radius));
}
py::Ref resize_lanczos(const PyImage& img, std::uint64_t new_width, std::uint64_t new_height, std::uint64_t a) {
  return wrap(vd::lanczos::resize_lanczos_u8(img.image, new_width, new_height, a));
}


// ---- morphology ----

template <Image<u8> (*Op)(const Image<u8>&, const vd::morphology::StructuringElement&)>
py::Ref morph(const PyImage& img, const std::string& kind, std::uint64_t size) {
  // The element is built once from its name and size, then passed to the operation. Opening and
  // closing consist of two passes, and both work from this one element.
  const auto element = vd::morphology::StructuringElement::parse(kind, size);
  return wrap(Op(img.image, element));
}

// ---- analysis results ----

using py::GcPause;

// Converts the items before creating the tuple, so if a conversion throws, the Refs already made
// clean up after themselves and no half-filled tuple exists. At least one item is required, since
// the array cannot have length zero.
template <class... T>
py::Ref tuple(const T&... items) {
  py::Ref refs[] = {py::to_py(items)...};
  py::Ref t = py::Ref::steal(PyTuple_New(sizeof...(T)));
  // PyTuple_SET_ITEM takes over the reference it is given, so release must give up ownership; with
  // get instead, the object would be released twice.
  for (std::size_t i = 0; i < sizeof...(T); ++i) PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), refs[i].release());
  return t;
}

py::Ref corners(const std::vector<vd::features::Corner>& cs) {
  // Lives until the list is complete. Each tuple is an object tracked by Python's garbage
  // collector, and creating thousands of them would otherwise set off collection passes that find
  // nothing to free.
  const GcPause pause;
  return py::list_of(cs.size(), [&](std::size_t i) { return tuple(cs[i].row, cs[i].col, cs[i].response); });
}

py::Ref harris_corners(const PyImage& img, float k, float threshold, std::uint64_t block_size) {
  // Greyscale conversion happens on the 8-bit samples, and the float copy is made from that single
  // channel. The detector therefore sees values from 0 to 1, and the response and threshold are on
  // the scale that follows from this.
  const Image<float> gray = vd::image::to_f32(vd::color::to_grayscale(img.image));
  // The library wants block_size first, while the Python signature has it last. k and threshold
  // are both floats, so swapping them here would still compile.
  return corners(vd::features::harris_corners(gray, block_size, k, threshold));
}

// Runs on the 8-bit greyscale image without a float copy, so the threshold is a difference in
// levels from 0 to 255.
py::Ref fast_corners(const PyImage& img, u8 threshold, bool nonmax) {
  return corners(vd::features::fast_features(vd::color::to_grayscale(img.image), threshold, nonmax));
}

// Each keypoint becomes a dict with five keys. The descriptor is stored as bytes and can go into
// match_features unchanged; the other entries tell where the keypoint lies and how it is oriented.
py::Ref orb_features(const PyImage& img, std::uint64_t n_features, u8 fast_threshold) {
  const vd::orb::OrbDetector detector{n_features, fast_threshold};
  const auto fs = detector.detect_and_compute(vd::color::to_grayscale(img.image));
  return py::list_of(fs.size(), [&](std::size_t i) {
    const auto& f = fs[i];
    return py::Dict()
        .set("row", f.row)
        .set("col", f.col)
        .set("response", f.response)
        .set("angle", f.angle)
        .set("descriptor", bytes(f.descriptor))
        .release();
  });
}

py::Ref match_features(std::vector<Descriptor> query, std::vector<Descriptor> train, std::optional<double> ratio) {
  std::vector<vd::matching::Descriptor> q(query.size()), t(train.size());
  // Unwraps the descriptors without reordering them, so the query_idx and train_idx in the result
  // are positions in the caller's own lists.
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = query[i].bytes;
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = train[i].bytes;
  const vd::matching::BruteForceMatcher matcher;
  // The test is whether a ratio was given, not whether it is non-zero: ratio=0.0 still selects the
  // ratio test, and None alone selects plain matching.
  const auto ms = ratio ? matcher.match_with_ratio_test(q, t, *ratio) : matcher.match_descriptors(q, t);
  const GcPause pause;
  return py::list_of(ms.size(), [&](std::size_t i) { return tuple(ms[i].query_idx, ms[i].train_idx, ms[i].distance); });
}

py::Ref hough_lines(const PyImage& img, double rho_resolution, double theta_resolution, std::uint64_t threshold) {
  const auto ls = vd::hough::hough_lines(vd::color::to_grayscale(img.image), rho_resolution, theta_resolution, threshold);
  const GcPause pause;
  return py::list_of(ls.size(), [&](std::size_t i) { return tuple(ls[i].rho, ls[i].theta, ls[i].votes); });
}

py::Ref hough_circles(const PyImage& img, std::uint64_t min_radius, std::uint64_t max_radius, std::uint64_t threshold) {
  const auto cs = vd::hough::hough_circles(vd::color::to_grayscale(img.image), min_radius, max_radius, threshold);
  const GcPause pause;
  return py::list_of(cs.size(), [&](std::size_t i) {
    // The centre is given as row, then column. To draw a found circle with draw_circle, which
    // takes cx first, the two must be swapped: centre (40, 100) is cx=100, cy=40.
    return tuple(cs[i].center_row, cs[i].center_col, cs[i].radius, cs[i].votes);
  });
}

py::Ref find_contours(const PyImage& img, u8 threshold) {
  // Kept in a variable because its sizes are needed again below, for the cache of integers.
  const Image<u8> gray = vd::color::to_grayscale(img.image);
  const auto cs = vd::contour::find_contours(gray, threshold);
  // Coordinates repeat across a million points: one int object per value.
  const py::IntCache ints(std::max(gray.width(), gray.height()));
  const GcPause pause;
  // The outer list has one entry per contour, the inner one per point. The single pause above
  // covers both levels.
  return py::list_of(cs.size(), [&](std::size_t i) {
    const auto& pts = cs[i].points;
    return py::list_of(pts.size(), [&](std::size_t j) {
      // PyTuple_Pack adds its own references to the two integers, unlike PyTuple_SET_ITEM. The
      // cache keeps its references, and the tuples stay valid after the cache is destroyed on
      // return.
      return py::Ref::steal(PyTuple_Pack(2, ints[pts[j].first], ints[pts[j].second]));
    });
  });
}

// The points must be listed in order along the contour; the same points shuffled describe another
// outline and can give another area.
double contour_area(std::vector<Point> points) { return vd::contour::area(positions(points)); }
double contour_perimeter(std::vector<Point> points) { return vd::contour::perimeter(positions(points)); }

py::Ref lucas_kanade(const PyImage& prev, const PyImage& next, std::uint64_t window_size) {
  // Both frames go in as float copies with the channels they have; unlike in the corner functions,
  // there is no greyscale step here.
  const auto r = vd::optical_flow::lucas_kanade(vd::image::to_f32(prev.image), vd::image::to_f32(next.image), window_size);
  return py::Dict()
      .set("flow_x", r.flow_x)
      .set("flow_y", r.flow_y)
      .set("width", r.width)
      .set("height", r.height)
      .release();
}

// Label images hold long runs of one value: each run shares one int object.
py::Ref labels_list(std::span<const std::uint32_t> labels) {
  // Holds the object for the current run. It lives outside the lambda so that it carries over from
  // one element to the next.
  py::Ref last;
  std::uint32_t last_value = 0;
  return py::list_of(labels.size(), [&](std::size_t i) {
    // The test for an empty last covers the first element. Without it a list starting with label 0
    // would match the initial last_value and return an empty Ref. For 0, 0, 7, 7, 0 three objects
    // are requested: one for the first 0, one for 7 and one for the final 0, since just the latest
    // value is remembered.
    if (!last || labels[i] != last_value) {
      last = py::to_py(labels[i]);
      last_value = labels[i];
    }
    // Returns a copy, because last is captured by reference and so is not moved from. Each list
    // slot gets its own reference, and last stays usable for the next element.
    return last;
  });
}

py::Ref watershed(const PyImage& img, std::vector<std::uint32_t> markers, std::uint64_t width, std::uint64_t height) {
  const Image<u8> gray = vd::color::to_grayscale(img.image);
  // A marker count that does not fill the shape reports the tensor's own text.
  auto tensor = voveve_zida::Tensor<std::uint32_t>::from_vec(std::move(markers), {height, width, 1});
  const auto m = Image<std::uint32_t>::from_tensor(std::move(tensor), PixelFormat::Gray);
  // The label image is a temporary that lives until the end of this full expression, so the span
  // from samples() stays valid while labels_list runs. Storing the span in a variable first would
  // leave it dangling.
  return labels_list(vd::segment::watershed(gray, m).samples());
}

// Works on the image as it is, without a greyscale step. Seeds are (row, col) positions, and the
// resulting mask is returned as one flat bytes object, without its width and height.
py::Ref region_growing(const PyImage& img, std::vector<Point> seeds, u8 tolerance) {
  return bytes(vd::segment::region_growing(img.image, positions(seeds), tolerance).samples());
}

py::Ref connected_components(const PyImage& img, u8 threshold) {
  // The label image is bound to a name here, so its samples outlive the call below. The Python
  // result is a pair: the flat list of labels, then the count.
  const auto [labels, count] = vd::segment::connected_components(img.image, threshold);
  return tuple(labels_list(labels.samples()), count);
}

// ---- augmentation ----

PyAugmentPipeline make_pipeline() { return {}; }

// Builds the step by brace initialisation, so the arguments must come in the order of the step's
// fields. Two fields of the same type, such as width and height, could be swapped without a
// compile error, whereas a narrowing conversion is rejected.
template <class Step, class... A>
void append(PyAugmentPipeline& p, A... fields) {
  p.steps.push_back(Step{fields...});
}
void random_flip_h(PyAugmentPipeline& p, double prob) { append<vd::augment::RandomFlipH>(p, prob); }
void random_flip_v(PyAugmentPipeline& p, double prob) { append<vd::augment::RandomFlipV>(p, prob); }
void random_brightness(PyAugmentPipeline& p, double delta) { append<vd::augment::RandomBrightness>(p, delta); }
void gaussian_noise(PyAugmentPipeline& p, double sigma) { append<vd::augment::GaussianNoise>(p, sigma); }
void random_crop(PyAugmentPipeline& p, std::uint64_t width, std::uint64_t height) {
  append<vd::augment::RandomCrop>(p, width, height);
}
void color_jitter(PyAugmentPipeline& p, double brightness, double contrast, double saturation, double hue) {
  append<vd::augment::ColorJitter>(p, brightness, contrast, saturation, hue);
}
void random_rotation(PyAugmentPipeline& p, double max_angle) { append<vd::augment::RandomRotation>(p, max_angle); }
void cutout(PyAugmentPipeline& p, std::uint64_t width, std::uint64_t height) {
  append<vd::augment::Cutout>(p, width, height);
}
// Does not use append, which would copy its arguments into the step; here both vectors are moved.
void normalize(PyAugmentPipeline& p, std::vector<double> mean, std::vector<double> std) {
  p.steps.push_back(vd::augment::Normalize{std::move(mean), std::move(std)});
}

// The stored steps are copied into a new library pipeline on each call, and the generator starts
// again from the seed. The seed defaults to 42 in the Python signature, so repeated calls without
// one make the same random choices; varied results need a different seed per call.
py::Ref apply(const PyAugmentPipeline& p, const PyImage& img, std::uint64_t seed) {
  vd::augment::AugmentPipeline pipeline;
  // add is called on a moved-from pipeline and its result assigned back, so the pipeline is handed
  // along instead of copied. The step itself stays in the list because p is const.
  for (const auto& step : p.steps) pipeline = std::move(pipeline).add(step);
  // One generator serves all the steps, so the order of the steps and what they draw from it
  // affect the random values later steps get.
  voveve_zida::random::Rng rng(seed);
  // Steps work on samples scaled to 0 to 1, and the final conversion clamps whatever lies outside.
  // With mean 0.5 and std 0.5, a sample of 51 becomes 0.2, then -0.6 after normalisation, and ends
  // as 0 in the returned image.
  return wrap(vd::image::to_u8(pipeline.apply(vd::image::to_f32(img.image), rng)));
}

std::string pipeline_repr(const PyAugmentPipeline& s) {
  return "AugmentPipeline(steps=" + std::to_string(s.steps.size()) + ")";
}
}  // namespace

// Fills the submodule completely before attaching it to the parent; the attach moves m away, so
// additions must come before it. The C++ functions have no default arguments: the defaults stand
// in the signature texts, whose parameters must therefore keep the order of the C++ ones.
void register_module(py::Module& parent) {
  auto m = py::Module::submodule("image");
  m.add_class<PyImage>();
  m.add_class<PyAugmentPipeline>();
  m.add_function<&rgb_to_hsv>("rgb_to_hsv", "(img)", "Convert RGB image to HSV (works on f32 images internally).");
  m.add_function<&hsv_to_rgb>("hsv_to_rgb", "(img)", "Convert HSV image to RGB.");
  m.add_function<&gaussian_blur>("gaussian_blur", "(img, sigma)",
                                 "Apply Gaussian blur with the given sigma (standard deviation).");
  m.add_function<&box_blur>("box_blur", "(img, radius)", "Apply box blur (uniform averaging) with the given radius.");
  m.add_function<&fixed_filter<&vd::filter::sharpen_u8>>("sharpen", "(img)",
                                                      "Apply a sharpening filter to enhance edges and details.");
  m.add_function<&fixed_filter<&vd::filter::sobel_u8>>(
      "sobel", "(img)", "Apply the Sobel edge detection filter (combined X and Y gradients).");
  m.add_function<&fixed_filter<&vd::filter::sobel_x_u8>>("sobel_x", "(img)",
                                                      "Apply the Sobel filter in the horizontal (X) direction.");
  m.add_function<&fixed_filter<&vd::filter::sobel_y_u8>>("sobel_y", "(img)",
                                                      "Apply the Sobel filter in the vertical (Y) direction.");
  m.add_function<&median_filter>("median_filter", "(img, radius)",
                                 "Apply a median filter with the given radius for noise reduction.");
  m.add_function<&resize_lanczos>(
      "resize_lanczos", "(img, new_width, new_height, a=3)",
      "Resize the image using Lanczos interpolation. Parameter `a` controls the kernel size (default 3).");
  m.add_function<&harris_corners>(
      "harris_corners", "(img, k=0.04, threshold=1000000.0, block_size=3)",
      "Detect corners using the Harris corner detector. Returns list of (row, col, response) tuples.");
  m.add_function<&fast_corners>(
      "fast_corners", "(img, threshold=20, nonmax=True)",
      "Detect corners using the FAST feature detector. Returns list of (row, col, response) tuples.");
  m.add_function<&orb_features>("orb_features", "(img, n_features=500, fast_threshold=20)",
                                "Detect ORB keypoints and compute binary descriptors. Returns list of dicts with row, "
                                "col, response, angle, descriptor.");
  // The default None becomes an empty optional, which is what selects plain matching.
  m.add_function<&match_features>("match_features", "(query, train, ratio=None)",
                                  "Match binary feature descriptors using brute-force Hamming distance. Returns list "
                                  "of (query_idx, train_idx, distance).");
  m.add_function<&hough_lines>(
      "hough_lines", "(img, rho_resolution=1.0, theta_resolution=0.01745329, threshold=50)",
      "Detect lines using the Hough transform. Returns list of (rho, theta, votes) tuples.");
  m.add_function<&hough_circles>(
      "hough_circles", "(img, min_radius, max_radius, threshold=50)",
      "Detect circles using the Hough transform. Returns list of (center_row, center_col, radius, votes).");
  m.add_function<&find_contours>(
      "find_contours", "(img, threshold=128)",
      "Find contours in the image after binarization at the given threshold. Returns list of point lists.");
  m.add_function<&contour_area>("contour_area", "(points)",
                                "Compute the area enclosed by a contour (list of (row, col) points).");
  m.add_function<&contour_perimeter>("contour_perimeter", "(points)",
                                     "Compute the perimeter of a contour (list of (row, col) points).");
  m.add_function<&lucas_kanade>("lucas_kanade", "(prev, next, window_size=5)",
                                "Compute sparse optical flow between two frames using the Lucas-Kanade method. "
                                "Returns dict with flow_x, flow_y, width, height.");
  m.add_function<&watershed>("watershed", "(img, markers, width, height)",
                             "Apply watershed segmentation using marker-based regions. Returns flat label array.");
  parent.attach(std::move(m));
}

}  // namespace dizidoda::image

namespace di = dizidoda::image;

// Binds the functions above as the Python class. Those given without a signature text take the
// image and nothing else. In the others, $self stands for the PyImage argument, and the remaining
// names follow the C++ parameters in order.
template <>
void dizidoda::py::define_class<di::PyImage>(ClassBuilder<di::PyImage>& c) {
  c.name("Image");
  // This text is also where the constructor's default of 3 channels is stated; zeros repeats it in
  // its own signature, so the two have to be changed together.
  c.doc("(data, width, height, channels=3)", "");
  c.constructor<&di::make>();
  c.static_method<&di::zeros>("zeros", "(width, height, channels=3)", "Create a zero-filled image.");
  c.static_method<&di::open>("open", "(path)", "Load image from file (auto-detects format: ppm/pgm/bmp/png/jpeg).");
  c.method<&di::save>("save", "($self, path)", "Save image to file (auto-detects format from extension).");
  c.property<&di::width>("width", "Width in pixels.");
  c.property<&di::height>("height", "Height in pixels.");
  c.property<&di::channels>("channels", "Number of channels.");
  c.property<&di::format>("format", "Pixel format string.");
  c.method<&di::dimensions>("dimensions", "(width, height) tuple.");
  c.method<&di::shape>("shape", "Shape as [height, width, channels].");
  c.method<&di::to_list>("to_list", "Get flat pixel data as list.");
  c.method<&di::to_tensor>("to_tensor", "Convert to Tensor [height, width, channels].");
  c.method<&di::get_pixel>("get_pixel", "($self, row, col)", "Get pixel at (row, col) as list of channel values.");
  c.method<&di::set_pixel>("set_pixel", "($self, row, col, values)", "Set pixel at (row, col).");
  c.method<&di::to_grayscale>("to_grayscale", "Convert the image to grayscale (single channel).");
  c.method<&di::to_rgb>("to_rgb", "Convert the image to RGB (three channels).");
  c.method<&di::invert>("invert", "Invert all pixel values (255 - value for each channel).");
  c.method<&di::resize>("resize", "($self, new_width, new_height, method=\"nearest\")",
                        "Resize the image to (new_width, new_height) using the given method (\"nearest\" or "
                        "\"bilinear\").");
  c.method<&di::crop>("crop", "($self, x, y, width, height)",
                      "Crop a rectangular region starting at (x, y) with the given width and height.");
  // The library namespace is spelled out here because the alias vd belongs to dizidoda::image and
  // is not visible by its short name at this point.
  c.method<&di::moved<&virozi_dedor::transform::flip_horizontal>>("flip_horizontal",
                                                                  "Flip the image horizontally (mirror left-right).");
  c.method<&di::moved<&virozi_dedor::transform::flip_vertical>>("flip_vertical",
                                                                "Flip the image vertically (mirror top-bottom).");
  c.method<&di::moved<&virozi_dedor::transform::rotate90>>("rotate90", "Rotate the image 90 degrees clockwise.");
  c.method<&di::moved<&virozi_dedor::transform::rotate180>>("rotate180", "Rotate the image 180 degrees.");
  c.method<&di::moved<&virozi_dedor::transform::rotate270>>(
      "rotate270", "Rotate the image 270 degrees clockwise (90 degrees counter-clockwise).");
  c.method<&di::pad>("pad", "($self, top, bottom, left, right, value=0)",
                     "Pad the image with the given number of pixels on each side, filled with `value`.");
  // The four morphology methods are instances of one template, so they share the parameters kind
  // and size; the defaults are written separately in each signature.
  c.method<&di::morph<&virozi_dedor::morphology::erode>>(
      "erode", "($self, kind=\"rect\", size=3)",
      "Apply morphological erosion with the given structuring element (\"rect\", \"cross\", or \"disk\").");
  c.method<&di::morph<&virozi_dedor::morphology::dilate>>(
      "dilate", "($self, kind=\"rect\", size=3)",
      "Apply morphological dilation with the given structuring element (\"rect\", \"cross\", or \"disk\").");
  c.method<&di::morph<&virozi_dedor::morphology::opening>>("opening", "($self, kind=\"rect\", size=3)",
                                                           "Apply morphological opening (erosion followed by dilation).");
  c.method<&di::morph<&virozi_dedor::morphology::closing>>("closing", "($self, kind=\"rect\", size=3)",
                                                           "Apply morphological closing (dilation followed by erosion).");
  c.method<&di::draw_line>("draw_line", "($self, x0, y0, x1, y1, color)",
                           "Draw a line from (x0, y0) to (x1, y1) with the given color (list of channel values).");
  c.method<&di::draw_rect>("draw_rect", "($self, x, y, w, h, color)",
                           "Draw an unfilled rectangle at (x, y) with width w and height h.");
  c.method<&di::fill_rect>("fill_rect", "($self, x, y, w, h, color)",
                           "Draw a filled rectangle at (x, y) with width w and height h.");
  c.method<&di::draw_circle>("draw_circle", "($self, cx, cy, radius, color)",
                             "Draw a circle centered at (cx, cy) with the given radius and color.");
  c.method<&di::histogram>("histogram", "Compute the pixel intensity histogram as a Tensor.");
  c.method<&di::equalize>("equalize", "Apply histogram equalization to improve contrast.");
  c.method<&di::connected_components>(
      "connected_components", "($self, threshold)",
      "Find connected components using the given binarization threshold. Returns (labels, count).");
  c.method<&di::region_growing>(
      "region_growing", "($self, seeds, tolerance)",
      "Segment the image by region growing from seed points with the given intensity tolerance.");
  c.repr<&di::repr>();
}

// The step methods take the pipeline as non-const and add to it in place. apply takes it as const,
// so applying a pipeline does not use it up.
template <>
void dizidoda::py::define_class<di::PyAugmentPipeline>(ClassBuilder<di::PyAugmentPipeline>& c) {
  c.name("AugmentPipeline");
  c.doc("()", "");
  c.constructor<&di::make_pipeline>();
  c.method<&di::random_flip_h>("random_flip_h", "($self, prob)",
                               "Add a random horizontal flip step with the given probability.");
  c.method<&di::random_flip_v>("random_flip_v", "($self, prob)",
                               "Add a random vertical flip step with the given probability.");
  c.method<&di::random_brightness>("random_brightness", "($self, delta)",
                                   "Add a random brightness adjustment step with the given delta range.");
  c.method<&di::gaussian_noise>("gaussian_noise", "($self, sigma)",
                                "Add Gaussian noise with the given standard deviation (sigma).");
  c.method<&di::random_crop>("random_crop", "($self, width, height)",
                             "Add a random crop step that extracts a region of the given width and height.");
  c.method<&di::color_jitter>(
      "color_jitter", "($self, brightness=0.0, contrast=0.0, saturation=0.0, hue=0.0)",
      "Add color jitter augmentation with adjustable brightness, contrast, saturation, and hue.");
  c.method<&di::random_rotation>("random_rotation", "($self, max_angle)",
                                 "Add a random rotation step up to `max_angle` degrees.");
  c.method<&di::cutout>("cutout", "($self, width, height)",
                        "Add a cutout (random erasing) step that zeros out a region of the given size.");
  // mean and std refer to samples on the 0 to 1 scale that apply feeds into the steps, not to
  // levels from 0 to 255.
  c.method<&di::normalize>("normalize", "($self, mean, std)",
                           "Add a normalization step that subtracts `mean` and divides by `std` per channel.");
  c.method<&di::apply>("apply", "($self, img, seed=42)", "Apply augmentation pipeline to an image.");
  c.repr<&di::pipeline_repr>();
}
