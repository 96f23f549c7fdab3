/*
 * Builds the light and dark themes as fresh values. Both take the same palette, 12-unit sans-serif
 * font and 0.5 grid width, and differ only in their text, background, foreground and grid colours.
 */
#include "varodo_duz/style.hpp"

namespace varodo_duz::style {

Theme Theme::default_light() {
  return Theme{color::default_palette(),
               TextStyle{"sans-serif", 12.0, Color{0, 0, 0, 255}, false, false},
               0.5,
               Color{255, 255, 255, 255},
               Color{0, 0, 0, 255},
               Color{211, 211, 211, 255}};
}

Theme Theme::default_dark() {
  return Theme{color::default_palette(),
               TextStyle{"sans-serif", 12.0, Color{220, 220, 220, 255}, false, false},
               0.5,
               Color{32, 32, 32, 255},
               Color{220, 220, 220, 255},
               Color{64, 64, 64, 255}};
}

}  // namespace varodo_duz::style
