#pragma once
// Element lists as SVG documents: one line per element, nested groups
// indented, coordinates with two decimals, texts escaped for XML.
#include <string>
#include <string_view>

#include "varodo_duz/backend/renderer.hpp"

namespace varodo_duz::backend {

class SvgBackend final : public Renderer {
 public:
  // Elements with a non-finite coordinate, size or stroke width are left
  // out, as are a polyline's non-finite points: a reader takes "NaN" for 0
  // and would draw a stray mark at the canvas edge.
  std::string render(std::span<const Element> elements, double width, double height) const override;

  // & < > " ' replaced by their XML entities, characters that XML cannot
  // hold and ill-formed UTF-8 by U+FFFD; everything else unchanged.
  static std::string xml_escape(std::string_view text);
};

}  // namespace varodo_duz::backend
