/*
 * Counts, tests, inverts and prints row masks, and raises the out-of-range fault for the gather
 * templates.
 */
#include "ondrel_frame/series/select.hpp"

#include <string>

namespace ondrel_frame::series::select {

std::size_t count_true(MaskView m) noexcept {
  std::size_t c = 0;
  // Adds the comparison, not the byte, so {1, 0, 7} counts 2.
  for (const std::uint8_t b : m) c += b != 0;
  return c;
}

bool any_true(MaskView m) noexcept {
  return std::any_of(m.begin(), m.end(), [](std::uint8_t b) { return b != 0; });
}

Mask negate(MaskView m) {
  Mask out(m.size());
  // Results are exactly 0 or 1: {0, 7} becomes {1, 0}.
  for (std::size_t i = 0; i < m.size(); ++i) out[i] = m[i] == 0;
  return out;
}

void append_mask_debug(std::string& out, const std::optional<Mask>& m) {
  if (!m) {
    out += "None";
    return;
  }
  out += "Some([";
  for (std::size_t i = 0; i < m->size(); ++i) {
    if (i) out += ", ";
    out += (*m)[i] ? "true" : "false";
  }
  out += "])";
}

// The gathers rely on this not returning: the element read follows right after their bounds check.
void index_fault(std::size_t len, std::size_t index) {
  voveve_zida::fault("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                     std::to_string(index));
}

}  // namespace ondrel_frame::series::select
