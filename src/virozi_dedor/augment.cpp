/*
 * Runs a pipeline's steps in order, each taking the current image and returning the one the next
 * step receives. The steps share the caller's generator, so the number and order of draws are part
 * of the result: adding, removing or swapping a draw shifts what later steps get. Samples are
 * interleaved, with channel k of pixel (x, y) at (y * w + x) * c + k, and the index arithmetic
 * throughout relies on that. Results are not clamped to a range.
 */
#include "virozi_dedor/augment.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/cancel.hpp"
#include "base/narrow.hpp"

namespace virozi_dedor::augment {

namespace {

using image::u8;

constexpr double kSqrt3 = 1.7320508075688772;

struct Dims {
  std::size_t w, h, c;
};
Dims dims(const Image<f32>& im) { return {im.width(), im.height(), im.channels()}; }

// Wraps new samples in the size and format of `like`; `data` must hold exactly as many samples as
// that image.
Image<f32> rebuilt(std::vector<f32> data, const Image<f32>& like) {
  return Image<f32>::assemble(std::move(data), like.width(), like.height(), like.format(), "dimensions unchanged");
}
std::vector<f32> copy(const Image<f32>& im) {
  const auto s = im.samples();
  return std::vector<f32>(s.begin(), s.end());
}

// 0 without a draw for no slack, else one uniform scaled to 0 … slack.
std::size_t offset(Rng& rng, std::size_t slack) {
  if (slack == 0) return 0;
  const double u = rng.next_f64();
  // Splits the draw into slack + 1 equal shares: with slack 3, 0.2 gives 0 and 0.8 gives
  // floor(3.2) = 3. The cap below keeps the result within the slack if the product rounds up to
  // slack + 1.
  const double v = std::floor(u * (static_cast<double>(slack) + 1.0));
  return v >= static_cast<double>(slack) ? slack : static_cast<std::size_t>(v);
}

// MixUp and CutMix: the mean of round(alpha) uniforms (at least one).
double mix_lambda(Rng& rng, double alpha) {
  double n = alpha > 0.0 ? std::round(alpha) : 0.0;  // NaN and negatives count as 0
  if (n < 1.0) n = 1.0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such counts, infinity
  // included, are capped first.
  const std::uint64_t count = n >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(n);
  double sum = 0.0;
  base::CancelCounter cancel;
  // Uses one draw per count, so alpha 2.5 rounds to 3 and takes three draws, while 0.2 still takes
  // one. The counter lets a very long run be cancelled.
  for (std::uint64_t i = 0; i < count; ++i) {
    cancel.add();
    sum += rng.next_f64();
  }
  return sum / static_cast<double>(count);
}

// Mirrors each row by copying whole pixels, which keeps the channel order within a pixel.
Image<f32> flip_h(const Image<f32>& im, Rng& rng, double prob) {
  // The draw is made before the decision, so a skipped flip advances the generator just as a
  // performed one does.
  const double u = rng.next_f64();
  // Written as a negated comparison so that a NaN probability leaves the image unflipped.
  if (!(prob > u)) return im;
  const auto [w, h, c] = dims(im);
  const f32* in = im.samples().data();
  std::vector<f32> out(w * h * c);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      std::memcpy(&out[(y * w + x) * c], in + (y * w + (w - 1 - x)) * c, c * sizeof(f32));
  return rebuilt(std::move(out), im);
}

// Takes one draw whether or not it flips, like the horizontal flip, but can copy entire rows
// because only their order changes.
Image<f32> flip_v(const Image<f32>& im, Rng& rng, double prob) {
  const double u = rng.next_f64();
  if (!(prob > u)) return im;
  const auto [w, h, c] = dims(im);
  const f32* in = im.samples().data();
  std::vector<f32> out(w * h * c);
  for (std::size_t y = 0; y < h; ++y) std::memcpy(&out[y * w * c], in + (h - 1 - y) * w * c, w * c * sizeof(f32));
  return rebuilt(std::move(out), im);
}

void add_all(std::vector<f32>& s, f32 d) {
  for (f32& v : s) v = v + d;
}

Image<f32> brightness(const Image<f32>& im, Rng& rng, double delta) {
  // Maps the uniform draw to -1 … 1 and scales it: delta 0.2 with a draw of 0.75 adds 0.1. The one
  // offset serves every sample, alpha included.
  const f32 d = base::narrow_to_f32((2.0 * rng.next_f64() - 1.0) * delta);
  std::vector<f32> s = copy(im);
  add_all(s, d);
  return rebuilt(std::move(s), im);
}

Image<f32> noise(const Image<f32>& im, Rng& rng, double sigma) {
  std::vector<f32> s = copy(im);
  base::CancelCounter cancel;  // a normal draw per sample
  // Each channel of each pixel gets its own normal draw in storage order, so the number of draws
  // depends on the image size.
  for (f32& v : s) {
    cancel.add(8);
    v = v + base::narrow_to_f32(rng.next_normal_f64() * sigma);
  }
  return rebuilt(std::move(s), im);
}

Image<f32> crop(const Image<f32>& im, Rng& rng, const RandomCrop& step) {
  const auto [w, h, c] = dims(im);
  // Must come before the subtractions below, which are unsigned and would wrap for a crop larger
  // than the image. It also precedes the draws, so a rejected crop leaves the generator untouched.
  if (step.width > w || step.height > h)
    throw ImageError::invalid_parameter("crop size", "crop dimensions exceed image dimensions");
  const std::size_t cw = static_cast<std::size_t>(step.width), ch = static_cast<std::size_t>(step.height);
  // Horizontal offset first, then vertical; a dimension the crop fills completely takes no draw.
  const std::size_t x0 = offset(rng, w - cw);
  const std::size_t y0 = offset(rng, h - ch);
  const f32* in = im.samples().data();
  std::vector<f32> out(cw * ch * c);
  // an empty crop copies nothing (and has no buffer to copy into)
  if (!out.empty())
    for (std::size_t y = 0; y < ch; ++y)
      std::memcpy(out.data() + y * cw * c, in + ((y0 + y) * w + x0) * c, cw * c * sizeof(f32));
  return Image<f32>::from_raw(std::move(out), cw, ch, im.format());
}

// Applies brightness, contrast, saturation and hue in that order, one draw each. Images with fewer
// than three channels stop after contrast and take two draws instead of four. A fourth channel
// gets brightness and contrast but not saturation or hue.
Image<f32> jitter(const Image<f32>& im, Rng& rng, const ColorJitter& step) {
  const auto [w, h, c] = dims(im);
  std::vector<f32> s = copy(im);
  const std::size_t n = w * h;
  add_all(s, base::narrow_to_f32((2.0 * rng.next_f64() - 1.0) * step.brightness));
  const double f = 1.0 + (2.0 * rng.next_f64() - 1.0) * step.contrast;
  // The channel means are taken after the brightness shift, so contrast spreads samples around the
  // shifted mean: with mean 0.4 and factor 1.5, a sample of 0.6 becomes 0.7.
  std::vector<double> mean(c, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < c; ++k) mean[k] += s[i * c + k];
  for (double& m : mean) m /= static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < c; ++k) s[i * c + k] = base::narrow_to_f32((s[i * c + k] - mean[k]) * f + mean[k]);
  if (c >= 3) {
    const double g = 1.0 + (2.0 * rng.next_f64() - 1.0) * step.saturation;
    for (std::size_t i = 0; i < n; ++i) {
      f32* p = &s[i * c];
      // Grey is the plain average of the three channels, computed before any of them is
      // overwritten; a factor of 0 would collapse the pixel onto it.
      const double grey = (static_cast<double>(p[0]) + p[1] + p[2]) / 3.0;
      for (int k = 0; k < 3; ++k) p[k] = base::narrow_to_f32((p[k] - grey) * g + grey);
    }
    const double theta = (2.0 * rng.next_f64() - 1.0) * step.hue * std::numbers::pi / 180.0;
    const double co = std::cos(theta), si = std::sin(theta);
    const double k = (1.0 - co) / 3.0, q = si * kSqrt3 / 3.0;
    // Coefficients of a rotation about the grey axis. They sum to 1, so a pixel with equal
    // channels keeps its value. At 120 degrees A and B are 0 and D is 1, which turns red into
    // green, green into blue and blue into red.
    const double A = co + k, B = k - q, D = k + q;
    for (std::size_t i = 0; i < n; ++i) {
      f32* p = &s[i * c];
      // All three inputs are saved first, because each output mixes them all and the writes go to
      // the same pixel.
      const double r = p[0], gg = p[1], b = p[2];
      p[0] = base::narrow_to_f32(A * r + B * gg + D * b);
      p[1] = base::narrow_to_f32(D * r + A * gg + B * b);
      p[2] = base::narrow_to_f32(B * r + D * gg + A * b);
    }
  }
  return rebuilt(std::move(s), im);
}

// Works backwards: for each output pixel it finds the source position and blends the four pixels
// around it, so the output has no holes. Neighbours outside the image add nothing, which darkens
// the uncovered corners to zero.
Image<f32> rotate(const Image<f32>& im, Rng& rng, double max_angle) {
  const double theta = (2.0 * rng.next_f64() - 1.0) * max_angle * std::numbers::pi / 180.0;
  const auto [w, h, c] = dims(im);
  const double cx = static_cast<double>(w) / 2.0, cy = static_cast<double>(h) / 2.0;
  const double co = std::cos(theta), si = std::sin(theta);
  const f32* in = im.samples().data();
  std::vector<f32> out(w * h * c);
  std::vector<double> acc(c);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      if (x == 0 && (y & 15) == 0) base::check_cancel();
      const double dx = static_cast<double>(x) - cx, dy = static_cast<double>(y) - cy;
      // The inverse rotation about the centre; with rows running downwards, a positive angle turns
      // the content clockwise.
      const double sx = co * dx + si * dy + cx, sy = -si * dx + co * dy + cy;
      const double fx0 = std::floor(sx), fy0 = std::floor(sy);
      const double fx = sx - fx0, fy = sy - fy0;
      std::fill(acc.begin(), acc.end(), 0.0);
      const double nx[4] = {fx0, fx0 + 1, fx0, fx0 + 1}, ny[4] = {fy0, fy0, fy0 + 1, fy0 + 1};
      // Weights pair up with the neighbours in the line above and sum to 1: a source at x = 2.25
      // on a whole row takes 0.75 of column 2 and 0.25 of column 3.
      const double wx[4] = {1 - fx, fx, 1 - fx, fx}, wy[4] = {1 - fy, 1 - fy, fy, fy};
      for (int k = 0; k < 4; ++k) {
        // Positions come from finite sizes; a NaN angle gives NaN positions, which lie nowhere.
        if (!(nx[k] >= 0 && ny[k] >= 0 && nx[k] < static_cast<double>(w) && ny[k] < static_cast<double>(h))) continue;
        // The casts rely on the bounds test above, since converting a negative or NaN position to
        // an unsigned index is undefined.
        const f32* p = in + (static_cast<std::size_t>(ny[k]) * w + static_cast<std::size_t>(nx[k])) * c;
        for (std::size_t ch = 0; ch < c; ++ch) acc[ch] += (static_cast<double>(p[ch]) * wx[k]) * wy[k];
      }
      for (std::size_t ch = 0; ch < c; ++ch) out[(y * w + x) * c + ch] = base::narrow_to_f32(acc[ch]);
    }
  return rebuilt(std::move(out), im);
}

// Every sample of the w × h patch at (x0, y0) set to `value`.
Image<f32> fill_patch(const Image<f32>& im, std::size_t x0, std::size_t y0, std::size_t pw, std::size_t ph, f32 value) {
  const auto [w, h, c] = dims(im);
  std::vector<f32> s = copy(im);
  // Fills row by row across all channels, alpha included; callers must keep the patch inside the
  // image.
  for (std::size_t y = y0; y < y0 + ph; ++y) std::fill_n(s.begin() + static_cast<std::ptrdiff_t>((y * w + x0) * c), pw * c, value);
  return rebuilt(std::move(s), im);
}

Image<f32> cutout(const Image<f32>& im, Rng& rng, const Cutout& step) {
  const auto [w, h, c] = dims(im);
  // An oversized patch shrinks to the image instead of failing as a crop does, and a side that
  // then fills the image takes no draw.
  const std::size_t pw = static_cast<std::size_t>(std::min<std::uint64_t>(step.width, w));
  const std::size_t ph = static_cast<std::size_t>(std::min<std::uint64_t>(step.height, h));
  const std::size_t x0 = offset(rng, w - pw);
  const std::size_t y0 = offset(rng, h - ph);
  return fill_patch(im, x0, y0, pw, ph, 0.0f);
}

Image<f32> normalize(const Image<f32>& im, const Normalize& step) {
  const std::size_t c = im.channels();
  // The loop below indexes both vectors by channel, so their lengths must match before it runs.
  if (step.mean.size() != c || step.std.size() != c)
    throw ImageError::invalid_parameter("normalize mean/std", "mean and std vectors must have one element per channel");
  std::vector<f32> s = copy(im);
  // Because samples are interleaved, `i % c` is the channel of sample i. This step takes no draws.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = base::narrow_to_f32((s[i] - step.mean[i % c]) / step.std[i % c]);
  return rebuilt(std::move(s), im);
}

// One weight serves the whole image: with lambda 0.8, a sample of 1.0 becomes 0.8 + 0.1 = 0.9.
Image<f32> mixup(const Image<f32>& im, Rng& rng, double alpha) {
  const double lambda = mix_lambda(rng, alpha);
  // Mixed with a mid-grey image.
  const double grey_part = (1.0 - lambda) * 0.5;
  std::vector<f32> s = copy(im);
  for (f32& v : s) v = base::narrow_to_f32(v * lambda + grey_part);
  return rebuilt(std::move(s), im);
}

Image<f32> cutmix(const Image<f32>& im, Rng& rng, double alpha) {
  const double lambda = mix_lambda(rng, alpha);
  // The square root makes the patch area, not its side, about 1 - lambda: lambda 0.75 gives r =
  // 0.5, so a 100 × 60 image gets a 50 × 30 patch.
  const double r = std::sqrt(1.0 - lambda);
  const auto [w, h, c] = dims(im);
  auto side = [&](std::size_t n) {
    const double t = std::trunc(static_cast<double>(n) * r);
    return t < 1.0 ? std::size_t{1} : std::min(n, static_cast<std::size_t>(t));
  };
  const std::size_t pw = side(w), ph = side(h);
  const std::size_t x0 = offset(rng, w - pw);
  const std::size_t y0 = offset(rng, h - ph);
  return fill_patch(im, x0, y0, pw, ph, 0.5f);
}

// Merges the lambdas into one visitor, so a step type added to the variant without a matching
// lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang before 17 does not deduce aggregate template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Image<f32> AugmentPipeline::apply(const Image<f32>& img, Rng& rng) const {
  Image<f32> cur = img;
  for (const AugmentStep& step : steps_) {
    base::check_cancel();
    // The lambdas read `cur` by reference and return a new image, assigned only once the step has
    // finished. A step that throws ends the run without a result, and `img` itself is never
    // changed.
    cur = std::visit(Overloaded{
                         [&](const RandomFlipH& s) { return flip_h(cur, rng, s.prob); },
                         [&](const RandomFlipV& s) { return flip_v(cur, rng, s.prob); },
                         [&](const RandomBrightness& s) { return brightness(cur, rng, s.delta); },
                         [&](const GaussianNoise& s) { return noise(cur, rng, s.sigma); },
                         [&](const RandomCrop& s) { return crop(cur, rng, s); },
                         [&](const ColorJitter& s) { return jitter(cur, rng, s); },
                         [&](const RandomRotation& s) { return rotate(cur, rng, s.max_angle); },
                         [&](const Cutout& s) { return cutout(cur, rng, s); },
                         [&](const Normalize& s) { return normalize(cur, s); },
                         [&](const MixUp& s) { return mixup(cur, rng, s.alpha); },
                         [&](const CutMix& s) { return cutmix(cur, rng, s.alpha); },
                     },
                     step);
  }
  return cur;
}

}  // namespace virozi_dedor::augment
