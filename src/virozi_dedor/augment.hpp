#pragma once
// Seeded data augmentation: an ordered list of randomised steps run on a
// single-precision image, every random decision taken from the caller's Rng
// so that equal images, steps and generator states give equal results.
#include <cstdint>
#include <variant>
#include <vector>

#include "virozi_dedor/image.hpp"
#include "voveve_zida/random/rng.hpp"

namespace virozi_dedor::augment {

using image::f32;
using voveve_zida::random::Rng;

struct RandomFlipH { double prob; };
struct RandomFlipV { double prob; };
struct RandomBrightness { double delta; };
struct GaussianNoise { double sigma; };
struct RandomCrop { std::uint64_t width, height; };
struct ColorJitter { double brightness, contrast, saturation, hue; };
struct RandomRotation { double max_angle; };  // degrees
struct Cutout { std::uint64_t width, height; };
struct Normalize { std::vector<double> mean, std; };
struct MixUp { double alpha; };
struct CutMix { double alpha; };

using AugmentStep = std::variant<RandomFlipH, RandomFlipV, RandomBrightness, GaussianNoise, RandomCrop, ColorJitter,
                                 RandomRotation, Cutout, Normalize, MixUp, CutMix>;

class AugmentPipeline {
 public:
  AugmentPipeline add(AugmentStep step) && {
    steps_.push_back(std::move(step));
    return std::move(*this);
  }
  const std::vector<AugmentStep>& steps() const noexcept { return steps_; }
  // The steps in order on a copy of img; the first step error ends the run
  // (the draws already made stay taken).
  Image<f32> apply(const Image<f32>& img, Rng& rng) const;

 private:
  std::vector<AugmentStep> steps_;
};

}  // namespace virozi_dedor::augment
