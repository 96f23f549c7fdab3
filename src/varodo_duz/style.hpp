#pragma once
// Themes: the look shared by a figure and its axes.
#include <vector>

#include "varodo_duz/color.hpp"
#include "varodo_duz/element.hpp"

namespace varodo_duz::style {

struct Theme {
  std::vector<Color> palette;
  TextStyle font;
  double grid_width = 0.5;
  // Fill of the canvas and of each plot area.
  Color background;
  // Axis frames, tick marks and tick labels.
  Color foreground;
  Color grid_color;

  static Theme default_light();
  static Theme default_dark();
  static Theme default_theme() { return default_light(); }
};

}  // namespace varodo_duz::style

namespace varodo_duz {
using style::Theme;
}  // namespace varodo_duz
