#pragma once
// The renderers that turn an element list into a text document.
#include <span>
#include <string>

#include "varodo_duz/element.hpp"

namespace varodo_duz::backend {

class Renderer {
 public:
  virtual ~Renderer() = default;
  // The document of the whole list for a canvas of that pixel size. May
  // throw VizError (the renderers here never do).
  virtual std::string render(std::span<const Element> elements, double width, double height) const = 0;
};

}  // namespace varodo_duz::backend
