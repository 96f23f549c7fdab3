#pragma once
// The cell grid shared by the two heat-map kinds.
#include <optional>
#include <string>
#include <vector>

#include "varodo_duz/element.hpp"
#include "varodo_duz/layout.hpp"
#include "varodo_duz/text/numtext.hpp"

namespace varodo_duz::internal {

// Rows walked over their own lengths, cell sizes from the first row (which
// must not be empty), row 0 at the top; each cell a rectangle coloured by
// `color_of`, followed by its value with `decimals` decimals when set.
template <class ColorOf>
std::vector<Element> cell_elements(const std::vector<std::vector<double>>& rows, const layout::Bounds& area,
                                   std::optional<int> decimals, ColorOf color_of) {
  std::vector<Element> out;
  const std::size_t cols = rows[0].size();
  const double cell_w = area.width / static_cast<double>(cols);
  const double cell_h = area.height / static_cast<double>(rows.size());
  out.reserve(rows.size() * cols * 2);
  const TextStyle style{"sans-serif", 10.0, Color{0, 0, 0, 255}, false, false};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double top = area.y + static_cast<double>(i) * cell_h;
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      const double v = rows[i][j];
      const double left = area.x + static_cast<double>(j) * cell_w;
      out.emplace_back(element::Rect{left, top, cell_w, cell_h, color_of(v), std::nullopt});
      if (decimals) {
        std::string text;
        numtext::append_fixed(text, v, *decimals);
        out.emplace_back(element::Text{left + cell_w / 2.0, top + cell_h / 2.0 + 4.0, std::move(text), style,
                                       TextAnchor::Middle});
      }
    }
  }
  return out;
}

}  // namespace varodo_duz::internal
