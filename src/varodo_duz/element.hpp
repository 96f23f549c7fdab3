#pragma once
// The drawing elements: plain geometry with style in canvas pixels (origin at
// the top-left corner, y growing downward), painted in list order.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel.hpp"
#include "varodo_duz/color.hpp"

namespace varodo_duz::element {

struct Stroke {
  Color color;
  double width = 1.0;
  // Alternating dash and gap lengths; absent draws a solid line.
  std::optional<std::vector<double>> dash;

  friend bool operator==(const Stroke&, const Stroke&) = default;
};

struct TextStyle {
  std::string font_family;
  double font_size = 12.0;
  Color color;
  bool bold = false;
  bool italic = false;

  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// Where the anchor point lies on the text's horizontal extent.
enum class TextAnchor : std::uint8_t { Start, Middle, End };

struct Element;

struct Line {
  double x1, y1, x2, y2;
  Stroke stroke;
};
struct Rect {
  double x, y, width, height;
  std::optional<Color> fill;
  std::optional<Stroke> stroke;
};
struct Circle {
  double cx, cy, r;
  std::optional<Color> fill;
  std::optional<Stroke> stroke;
};
struct Text {
  double x, y;
  std::string text;
  TextStyle style;
  TextAnchor anchor = TextAnchor::Start;
};
// Open: a fill closes the outline from the last point to the first, the
// stroke does not.
struct Polyline {
  std::vector<std::pair<double, double>> points;
  Stroke stroke;
  std::optional<Color> fill;
};
struct Group {
  std::vector<Element> children;
};

struct Element {
  // Alternatives in variant-index order.
  using Variant = std::variant<Line, Rect, Circle, Text, Polyline, Group>;
  Variant v;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  Element(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: elements convert implicitly

  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&v);
  }
};

// Elements moved or destroyed between two questions to the host: a plot can
// make millions of elements.
inline constexpr std::size_t kElementRun = std::size_t{1} << 16;

// Destroys the elements, from the back, in runs with the host asked between them.
inline void release(std::vector<Element>& elements) {
  while (!elements.empty()) {
    base::check_cancel();
    elements.erase(elements.end() - static_cast<std::ptrdiff_t>(std::min(elements.size(), kElementRun)),
                   elements.end());
  }
}

// Moves the elements of `from` to the end of `to` and empties `from`, in runs
// with the host asked between them.
inline void append_moved(std::vector<Element>& to, std::vector<Element>& from) {
  constexpr std::size_t kRun = kElementRun;
  if (to.capacity() - to.size() < from.size()) to.reserve(std::max(to.size() + from.size(), 2 * to.capacity()));
  for (std::size_t i = 0; i < from.size(); i += kRun) {
    base::check_cancel();
    const auto first = from.begin() + static_cast<std::ptrdiff_t>(i);
    const auto last = from.begin() + static_cast<std::ptrdiff_t>(std::min(from.size(), i + kRun));
    to.insert(to.end(), std::make_move_iterator(first), std::make_move_iterator(last));
  }
  release(from);
}

}  // namespace varodo_duz::element

namespace varodo_duz {
using element::Element;
using element::Stroke;
using element::TextAnchor;
using element::TextStyle;
}  // namespace varodo_duz
