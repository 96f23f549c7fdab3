/*
 * Turns hex text into RGBA bytes and those bytes into SVG colour text, and blends the stops of a
 * colour map. Parsing goes pair by pair through parse_pair, and from_hex raises the error when a
 * pair is refused. Sampling picks two neighbouring stops and leaves rounding and NaN to
 * mix_channel. The functions share no state.
 */
#include "varodo_duz/color.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "varodo_duz/error.hpp"
#include "varodo_duz/text/numtext.hpp"

namespace varodo_duz::color {

namespace {

// The narrowing casts keep only the low byte, so 0x1f77b4 splits into 31, 119 and 180.
constexpr Color opaque(std::uint32_t rgb) {
  return Color{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
               static_cast<std::uint8_t>(rgb), 255};
}

// One pair read as the standard unsigned base-16 parse reads it: an optional
// plus sign, then hex digits that must fill the pair.
bool parse_pair(std::string_view pair, std::uint8_t& out) {
  const char* first = pair.data();
  const char* last = first + pair.size();
  // std::from_chars accepts no plus sign, so it is skipped here: "+f" reads as 15, while "+" alone
  // is refused below.
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(first, last, v, 16);
  if (ec != std::errc{} || end != last || v > 255) return false;
  out = static_cast<std::uint8_t>(v);
  return true;
}

// Weighs the two ends by 1 - f and f: 68 and 72 at f = 0.25 give 51 + 18 = 69.
std::uint8_t mix_channel(std::uint8_t lo, std::uint8_t hi, double f) {
  const double c = static_cast<double>(lo) * (1.0 - f) + static_cast<double>(hi) * f;
  // std::round rounds halves away from zero; a NaN c (from a NaN f) gives 0.
  const double r = std::round(c);
  if (!(r > 0.0)) return 0;
  if (r >= 255.0) return 255;
  return static_cast<std::uint8_t>(r);
}

}  // namespace

// Only one leading '#' is dropped before the length is checked. Six digits fill three channels and
// leave alpha at its default of 255; "1f77b480" also sets alpha to 128.
Color Color::from_hex(std::string_view text, const char* parameter) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6 && text.size() != 8)
    throw VizError::invalid_parameter(parameter, "expected 6 or 8 hex digits");
  Color c;
  std::uint8_t* channels[4] = {&c.r, &c.g, &c.b, &c.a};
  for (std::size_t i = 0; i * 2 < text.size(); ++i) {
    if (!parse_pair(text.substr(i * 2, 2), *channels[i]))
      throw VizError::invalid_parameter(parameter, "invalid hex color string");
  }
  return c;
}

void append_svg_color(std::string& out, Color c) {
  out += c.a == 255 ? "rgb(" : "rgba(";
  numtext::append_uint(out, c.r);
  out += ',';
  numtext::append_uint(out, c.g);
  out += ',';
  numtext::append_uint(out, c.b);
  if (c.a != 255) {
    out += ',';
    // Alpha is written as a fraction of 1, so 128 becomes 0.502.
    numtext::append_fixed(out, static_cast<double>(c.a) / 255.0, 3);
  }
  out += ')';
}

std::string Color::to_svg_color() const {
  std::string out;
  append_svg_color(out, *this);
  return out;
}

std::vector<Color> default_palette() {
  return {opaque(0x1f77b4), opaque(0xff7f0e), opaque(0x2ca02c), opaque(0xd62728), opaque(0x9467bd),
          opaque(0x8c564b), opaque(0xe377c2), opaque(0x7f7f7f), opaque(0xbcbd22), opaque(0x17becf)};
}

ColorMap ColorMap::sequential() {
  return ColorMap{{opaque(0x440154), opaque(0x482475), opaque(0x38588c), opaque(0x27828e),
                   opaque(0x1f9e89), opaque(0x4ec36b), opaque(0xa3db3a), opaque(0xfde725)}};
}

ColorMap ColorMap::diverging() {
  return ColorMap{{opaque(0x3b4cc0), opaque(0x7c9fe6), opaque(0xc4d2f0), opaque(0xebebeb),
                   opaque(0xf0c4b3), opaque(0xdd846d), opaque(0xb40426)}};
}

Color ColorMap::sample(double t) const {
  const std::size_t n = colors.size();
  if (n == 0) return Color{0, 0, 0, 0};
  if (n == 1) return colors[0];
  // Written as comparisons so that a NaN t passes through unchanged.
  if (t < 0.0) t = 0.0;
  if (t > 1.0) t = 1.0;
  // Position measured in stops: with 8 stops, t = 0.5 gives s = 3.5, halfway between stops 3 and
  // 4.
  const double s = t * static_cast<double>(n - 1);
  const double fl = std::floor(s);
  std::size_t i = fl > 0.0 ? static_cast<std::size_t>(fl) : 0;  // NaN and negatives give 0
  // At t = 1 the floor is n - 1, and colors[i + 1] would lie past the end. Held to n - 2, f
  // becomes 1 and the last stop comes out exactly. The early returns above keep n - 2 from
  // wrapping.
  i = std::min(i, n - 2);
  double f = s - static_cast<double>(i);
  if (f < 0.0) f = 0.0;
  if (f > 1.0) f = 1.0;
  const Color& lo = colors[i];
  const Color& hi = colors[i + 1];
  return Color{mix_channel(lo.r, hi.r, f), mix_channel(lo.g, hi.g, f), mix_channel(lo.b, hi.b, f),
               mix_channel(lo.a, hi.a, f)};
}

}  // namespace varodo_duz::color
