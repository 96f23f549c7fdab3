#pragma once
// Colours, the default colour cycle and colour maps.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varodo_duz::color {

// Red, green, blue and alpha bytes; alpha 255 is opaque, 0 fully transparent.
struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;

  // "#rrggbb", "rrggbb", "#rrggbbaa" or "rrggbbaa" (either case). Throws
  // VizError::InvalidParameter naming `parameter`, the argument the text
  // came in.
  static Color from_hex(std::string_view text, const char* parameter = "hex");
  // "rgb(r,g,b)" when opaque, else "rgba(r,g,b,a/255)" with three decimals.
  std::string to_svg_color() const;

  friend bool operator==(const Color&, const Color&) = default;
};

// Appends the colour's SVG text to `out`.
void append_svg_color(std::string& out, Color c);

// The ten colours of the default colour cycle.
std::vector<Color> default_palette();

// Colour stops spread evenly over [0, 1].
struct ColorMap {
  std::vector<Color> colors;

  // Dark purple through teal and green to yellow (8 stops).
  static ColorMap sequential();
  // Blue through light grey to red (7 stops).
  static ColorMap diverging();

  // The colour at t: linear between the neighbouring stops, t clamped to
  // [0, 1]; NaN gives transparent black on a map of two or more stops. A map
  // without stops gives transparent black.
  Color sample(double t) const;
};

}  // namespace varodo_duz::color

namespace varodo_duz {
using color::Color;
using color::ColorMap;
}  // namespace varodo_duz
