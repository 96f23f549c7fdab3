#pragma once
// Grey-scale erosion and dilation of single-channel 8-bit images over a
// structuring element, and opening and closing as their compositions.
// Window positions outside the image are ignored (neither 0 nor 255).
#include <cstdint>
#include <optional>
#include <string_view>

#include "virozi_dedor/image.hpp"

namespace virozi_dedor::morphology {

using image::u8;

struct StructuringElement {
  enum class Kind : std::uint8_t { Rect, Cross, Disk };
  Kind kind;
  // Rect: height and width; Cross and Disk: radius in `height` (the window's
  // side is 2·radius + 1, which may exceed 64 bits).
  std::uint64_t height = 0, width = 0;

  static StructuringElement rect(std::uint64_t height, std::uint64_t width) { return {Kind::Rect, height, width}; }
  static StructuringElement cross(std::uint64_t radius) { return {Kind::Cross, radius, radius}; }
  static StructuringElement disk(std::uint64_t radius) { return {Kind::Disk, radius, radius}; }
  // "rect" (size × size), "cross" or "disk" (radius size) in any case;
  // nothing for any other name.
  static std::optional<StructuringElement> named(std::string_view kind, std::uint64_t size);
  // The same, refusing any other name.
  static StructuringElement parse(std::string_view kind, std::uint64_t size);
};

// The window is anchored at (rows ÷ 2, columns ÷ 2) and never mirrored.
Image<u8> erode(const Image<u8>& image, const StructuringElement& element);
Image<u8> dilate(const Image<u8>& image, const StructuringElement& element);
// dilate(erode(image)) and erode(dilate(image)).
Image<u8> opening(const Image<u8>& image, const StructuringElement& element);
Image<u8> closing(const Image<u8>& image, const StructuringElement& element);

}  // namespace virozi_dedor::morphology
