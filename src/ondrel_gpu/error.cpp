/*
 * Formats a shape with the text writer that error messages use.
 */
#include "ondrel_gpu/error.hpp"

namespace ondrel_gpu::error {

std::string shape_text(const ShapeList& shape) {
  std::string out;
  base::error::Text(out) << shape;
  return out;
}

}  // namespace ondrel_gpu::error
