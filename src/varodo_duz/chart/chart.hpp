#pragma once
// A declarative chart: named numeric columns, one mark kind and channels bound
// to fields by name, written by its own SVG writer (two-decimal numbers, its
// own ticks and escaping), independent of the figure machinery.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varodo_duz::chart {

enum class ScaleType : std::uint8_t { Linear, Log, Ordinal, Temporal };
enum class MarkType : std::uint8_t { Point, Line, Bar, Area, Circle, Rule, Text };

struct Encoding {
  std::string field;
  ScaleType scale = ScaleType::Linear;
};

using Column = std::pair<std::string, std::vector<double>>;

class Chart {
 public:
  // Rows are observations; row i holds, in column order, the value i of every
  // column longer than i. Stored by column: the row count is the first
  // column's length and longer columns are cut to it.
  std::vector<Column> columns;
  std::size_t n_rows = 0;
  MarkType mark = MarkType::Point;
  std::optional<Encoding> x, y, color, size;
  std::optional<std::string> title_text;
  std::size_t width = 600;
  std::size_t height = 400;

  static Chart from_columns(std::vector<Column> columns);

  Chart encode_x(std::string field, ScaleType scale) &&;
  Chart encode_y(std::string field, ScaleType scale) &&;
  Chart encode_color(std::string field, ScaleType scale) &&;
  Chart encode_size(std::string field, ScaleType scale) &&;
  Chart title(std::string text) &&;

  // The SVG document. Throws VizError: EmptyInput without rows, then
  // InvalidParameter without an x or a y encoding, then InvalidParameter for
  // a width of 80 pixels or less or a height of 90 or less (the margins
  // leave no plot area), then RenderError for an encoded field that some row
  // lacks. The x and y domains span the finite values. Rows whose point (or
  // radius) is not finite draw no mark and break line and area paths: each
  // stretch of two or more consecutive drawn rows is one subpath.
  std::string to_svg() const;
  // to_svg written to `path`; VizError::IoError when the file cannot be
  // written, nothing written when rendering fails.
  void save_svg(const std::string& path) const;

  // The value of `name` in every row: per row the first column of that name
  // that reaches the row. RenderError "field '{}' not found in data row" when
  // a row has none.
  std::vector<double> extract_field(const std::string& name) const;
};

// "log", "ordinal" and "temporal" in any case (full Unicode lower-casing);
// every other text, "linear" included, is Linear.
ScaleType parse_scale_type(std::string_view text);

// "&", "<", ">" and the double quote escaped, the apostrophe left alone;
// characters that XML cannot hold and ill-formed UTF-8 become U+FFFD.
std::string escape_xml(std::string_view text);
// Ticks at 1, 2 or 5 times a power of ten over about five steps; at most 22.
std::vector<double> nice_ticks(double lo, double hi);
// An integral value below 1e9 as an integer, anything else with two decimals.
std::string label_text(double v);

}  // namespace varodo_duz::chart
