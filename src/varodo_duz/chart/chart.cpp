/*
 * Draws one chart from columns of numbers straight into SVG text. A Chart is filled by
 * from_columns and the chained encode calls; to_svg then validates it, reads one value per row for
 * each encoded field, derives the axis domains and projects the rows to pixels before writing the
 * first byte. Points, sizes and category numbers share the row index, so rows that cannot be drawn
 * are skipped by index and not removed. Output runs from back to front, since later SVG elements
 * cover earlier ones: background, grid, axes, marks, title, legend.
 */
#include "varodo_duz/chart/chart.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "base/cancel.hpp"
#include "base/escape.hpp"
#include "base/unicode.hpp"
#include "varodo_duz/color.hpp"
#include "varodo_duz/error.hpp"
#include "varodo_duz/internal/write_file.hpp"
#include "varodo_duz/plots/item_steps.hpp"
#include "varodo_duz/scale.hpp"

namespace varodo_duz::chart {

namespace {

constexpr double kEps = scale::kEpsilon;
// A tick step is at least about 1/7.5 of the span, so ordinary domains give eight ticks at most.
// The cap ends the loop when the step is so small beside the values that adding it changes
// nothing.
constexpr std::size_t kMaxTicks = 22;
constexpr double kTickSteps = 5.0;
constexpr double kLabelIntegerLimit = 1e9;
constexpr double kPadFraction = 0.05;
constexpr double kFlatPadFraction = 0.1;
// These margins are repeated as literals in to_svg: the 60.00 and 40.00 of the plot rectangle, the
// y tick and label positions at 55 and 52, and the 80 and 90 pixels of the error texts. Change
// them together.
constexpr double kLeft = 60, kTop = 40, kRightMargin = 20, kBottomMargin = 50;
constexpr double kRadius = 4, kCircleRadius = 6, kMinRadius = 2, kMaxRadius = 12;
constexpr double kBarFill = 0.8, kSingleBarFill = 0.4;
constexpr double kLegendX = 70, kLegendTop = 66, kLegendStep = 18;
constexpr std::size_t kPaletteSize = 10;

// A number with exactly two decimals, correctly rounded.
void put2(std::string& out, double v) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  out.append(buf, r.ptr);
}

void put_uint(std::string& out, std::size_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Min and max of the finite values (+inf and -inf without one): a domain
// spans what can be drawn.
std::pair<double, double> extent(const std::vector<double>& v) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double x : v) {
    if (!std::isfinite(x)) continue;
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  return {lo, hi};
}

// [lo - pad, hi + pad], kept within the finite doubles.
std::pair<double, double> padded(double lo, double hi, double pad) {
  constexpr double kMax = std::numeric_limits<double>::max();
  return {std::fmax(lo - pad, -kMax), std::fmin(hi + pad, kMax)};
}

// Without a finite value the range is 0 to 1. A flat range is widened by a tenth of its size, so
// 50 alone gives 45 to 55, and 0 alone gives -1 to 1. Linear and temporal scales gain 5 percent of
// the width on both sides, so 0 to 100 becomes -5 to 105, while log and ordinal ones keep the bare
// extent.
std::pair<double, double> domain(const std::vector<double>& v, MarkType mark, ScaleType scale) {
  auto [lo, hi] = extent(v);
  if (!(lo <= hi)) return {0.0, 1.0};
  // Bars need zero in range; since to_svg passes the same mark for both axes, this widens x as
  // well as y. Values from 20 to 50 become 0 to 50 before padding.
  if (mark == MarkType::Bar) {
    lo = std::min(lo, 0.0);
    hi = std::max(hi, 0.0);
  }
  // Flatness and padding are measured against the values themselves.
  if (scale::is_flat(lo, hi)) return padded(lo, hi, lo == 0.0 ? 1.0 : kFlatPadFraction * std::fabs(lo));
  if (scale == ScaleType::Linear || scale == ScaleType::Temporal) {
    const double width = hi - lo;
    // Ends further apart than the largest double still pad by their distance.
    return padded(lo, hi, std::isfinite(width) ? kPadFraction * width : kPadFraction * hi - kPadFraction * lo);
  }
  return {lo, hi};
}

struct Geometry {
  double pw, ph, bottom, right;
};

// The text after `<text ` up to the content, for the fixed label styles.
void text_line(std::string& out, double x, double y, const char* attrs, std::string_view content) {
  out += "  <text x=\"";
  put2(out, x);
  out += "\" y=\"";
  put2(out, y);
  out += "\" ";
  out += attrs;
  out += '>';
  out += content;
  out += "</text>\n";
}

void grid_or_tick_line(std::string& out, double x1, double y1, double x2, double y2, const char* style) {
  out += "  <line x1=\"";
  put2(out, x1);
  out += "\" y1=\"";
  put2(out, y1);
  out += "\" x2=\"";
  put2(out, x2);
  out += "\" y2=\"";
  put2(out, y2);
  out += "\" ";
  out += style;
  out += "/>\n";
}

const char kGrid[] = "stroke=\"#e0e0e0\" stroke-width=\"0.5\"";
const char kAxis[] = "stroke=\"black\" stroke-width=\"1\"";
const char kTickLabel[] = "font-family=\"sans-serif\" font-size=\"11\" fill=\"black\"";

// Category index of every row: a value joins the first listed category
// within EPS of it, else opens a new one. The categories are also kept by
// value, so a row looks at its neighbours only, not at every category.
std::pair<std::vector<std::size_t>, std::vector<double>> categories(const std::vector<double>& values) {
  // Categories stand in order of first appearance, and a value that joins one does not move it.
  // With a tolerance of e, the values 0, 1.2e and 0.6e give the indices 0, 1 and 0: the last lies
  // within reach of both and takes the lower number.
  std::vector<double> cats;
  std::map<double, std::size_t> by_value;
  std::vector<std::size_t> idx(values.size());
  base::CancelCounter cancel(std::uint64_t{1} << 12);
  for (std::size_t r = 0; r < values.size(); ++r) {
    cancel.add();
    const double v = values[r];
    // The current count stands for no match, so it is also the index a new category gets. NaN
    // compares equal to nothing: each such row opens its own category, and it stays out of the map
    // because it would break the key order.
    std::size_t k = cats.size();
    if (!std::isnan(v))
      for (auto it = by_value.lower_bound(v - kEps); it != by_value.end() && it->first <= v + kEps; ++it)
        if (std::fabs(v - it->first) < kEps) k = std::min(k, it->second);
    if (k == cats.size()) {
      cats.push_back(v);
      if (!std::isnan(v)) by_value.emplace(v, k);
    }
    idx[r] = k;
  }
  return {std::move(idx), std::move(cats)};
}

}  // namespace

// The first column sets the row count. Longer ones are cut to it, shorter ones stay short: lengths
// 5, 7 and 3 become 5, 5 and 3. A short column only matters once a field is read from it.
Chart Chart::from_columns(std::vector<Column> cols) {
  Chart c;
  c.n_rows = cols.empty() ? 0 : cols.front().second.size();
  for (auto& col : cols)
    if (col.second.size() > c.n_rows) col.second.resize(c.n_rows);
  c.columns = std::move(cols);
  return c;
}

// The encode calls work on an expiring Chart and move it on, so they chain after from_columns. The
// field name is not checked here; an unknown one makes to_svg throw.
Chart Chart::encode_x(std::string field, ScaleType s) && {
  x = Encoding{std::move(field), s};
  return std::move(*this);
}
Chart Chart::encode_y(std::string field, ScaleType s) && {
  y = Encoding{std::move(field), s};
  return std::move(*this);
}
Chart Chart::encode_color(std::string field, ScaleType s) && {
  color = Encoding{std::move(field), s};
  return std::move(*this);
}
Chart Chart::encode_size(std::string field, ScaleType s) && {
  size = Encoding{std::move(field), s};
  return std::move(*this);
}
Chart Chart::title(std::string text) && {
  title_text = std::move(text);
  return std::move(*this);
}

// Columns may share a name: each row takes its value from the first of them that is long enough.
// If two such columns hold 2 and 5 values in a chart of 5 rows, rows 0 and 1 come from the first
// and rows 2 to 4 from the second. One row without a value fails the whole call, so a gap has to
// be given as NaN.
std::vector<double> Chart::extract_field(const std::string& name) const {
  std::vector<const std::vector<double>*> named;
  for (const auto& col : columns)
    if (col.first == name) named.push_back(&col.second);
  std::vector<double> out;
  out.reserve(n_rows);
  base::CancelCounter cancel;
  for (std::size_t r = 0; r < n_rows; ++r) {
    cancel.add();
    const std::vector<double>* hit = nullptr;
    for (const auto* col : named)
      if (col->size() > r) {
        hit = col;
        break;
      }
    if (!hit) throw error::VizError::render("field '" + name + "' not found in data row");
    out.push_back((*hit)[r]);
  }
  return out;
}

ScaleType parse_scale_type(std::string_view text) {
  std::string lower;
  base::unicode::CaseMapper().append_lower(lower, text);
  if (lower == "log") return ScaleType::Log;
  if (lower == "ordinal") return ScaleType::Ordinal;
  if (lower == "temporal") return ScaleType::Temporal;
  return ScaleType::Linear;
}

std::string escape_xml(std::string_view text) {
  std::string out;
  base::escape::append_xml(out, text, base::escape::XmlApostrophe::Keep);
  return out;
}

// Rounds a fifth of the span to 1, 2, 5 or 10 times a power of ten and lists its multiples within
// the range. For -5 to 105 the raw step is 22, its power 10 and their ratio 2.2, so the step is 20
// and the ticks are 0, 20 and so on up to 100. An empty, reversed or NaN range gives none.
std::vector<double> nice_ticks(double lo, double hi) {
  std::vector<double> out;
  if (!(lo < hi)) return out;
  const double raw = (hi - lo) / kTickSteps;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  const double n = raw / mag;
  const double step = n < 1.5 ? mag : n < 3 ? 2 * mag : n < 7 ? 5 * mag : 10 * mag;
  if (!(step > 0) || !std::isfinite(step)) return out;
  // Ticks are snapped to multiples of the step, which keeps the rounding error gathered in v out
  // of the list.
  for (double v = std::ceil(lo / step) * step; v <= hi && out.size() < kMaxTicks; v = v + step)
    out.push_back(std::round(v / step) * step);
  return out;
}

// Near-integers lose their decimals: 3 gives 3, 2.5 gives 2.50, and 1e9 gives 1000000000.00, as
// the limit is exclusive. The limit also keeps the cast to a 64-bit integer in range.
std::string label_text(double v) {
  std::string out;
  const double r = std::round(v);
  if (std::fabs(v) < kLabelIntegerLimit && std::fabs(v - r) < kEps) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(r));
    out.append(buf, res.ptr);
  } else {
    put2(out, v);
  }
  return out;
}

std::string Chart::to_svg() const {
  if (n_rows == 0) throw error::VizError::empty_input();
  if (!x) throw error::VizError::invalid_parameter("x", "x encoding is required");
  if (!y) throw error::VizError::invalid_parameter("y", "y encoding is required");
  // The margins need these many pixels; a smaller document has no plot area.
  if (!(static_cast<double>(width) > kLeft + kRightMargin))
    throw error::VizError::invalid_parameter("width", "must be more than 80 pixels, the margins' width");
  if (!(static_cast<double>(height) > kTop + kBottomMargin))
    throw error::VizError::invalid_parameter("height", "must be more than 90 pixels, the margins' height");
  const std::vector<double> xs = extract_field(x->field);
  const std::vector<double> ys = extract_field(y->field);
  const auto [x_lo, x_hi] = domain(xs, mark, x->scale);
  const auto [y_lo, y_hi] = domain(ys, mark, y->scale);
  std::vector<std::size_t> cat_of;
  std::vector<double> cats;
  if (color) std::tie(cat_of, cats) = categories(extract_field(color->field));
  std::vector<double> sizes;
  if (size) sizes = extract_field(size->field);

  const double W = static_cast<double>(width), H = static_cast<double>(height);
  const double pw = (W - kLeft) - kRightMargin, ph = (H - kTop) - kBottomMargin;
  const double bottom = kTop + ph, right = kLeft + pw;
  const auto points =
      item_steps::project_points(xs, ys, item_steps::Projection{x_lo, x_hi, y_lo, y_hi, kLeft, pw, kTop, ph});

  const std::vector<Color> palette = color::default_palette();
  std::vector<std::string> palette_text;
  for (std::size_t k = 0; k < kPaletteSize && k < palette.size(); ++k) palette_text.push_back(palette[k].to_svg_color());
  auto colour_of = [&](std::size_t r) -> const std::string& {
    return palette_text[color ? cat_of[r] % kPaletteSize : 0];
  };
  const double base_r = mark == MarkType::Circle ? kCircleRadius : kRadius;
  double s_lo = 0, s_hi = 0;
  if (size) std::tie(s_lo, s_hi) = extent(sizes);
  // Sizes map linearly onto radii of 2 to 12: with sizes from 10 to 30, a 20 gives 7. A non-finite
  // size gives a non-finite radius, which the mark loop then skips.
  auto radius_of = [&](std::size_t r) {
    if (!size || scale::is_flat(s_lo, s_hi)) return base_r;
    return kMinRadius + (kMaxRadius - kMinRadius) * (sizes[r] - s_lo) / (s_hi - s_lo);
  };
  auto drawable = [&](std::size_t r) { return std::isfinite(points[r].first) && std::isfinite(points[r].second); };

  std::string out;
  out.reserve(4096 + n_rows * 96);
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ";
  put_uint(out, width);
  out += ' ';
  put_uint(out, height);
  out += "\" width=\"";
  put_uint(out, width);
  out += "\" height=\"";
  put_uint(out, height);
  out += "\">\n  <rect x=\"0\" y=\"0\" width=\"";
  put_uint(out, width);
  out += "\" height=\"";
  put_uint(out, height);
  out += "\" fill=\"white\"/>\n  <rect x=\"60.00\" y=\"40.00\" width=\"";
  put2(out, pw);
  out += "\" height=\"";
  put2(out, ph);
  out += "\" fill=\"#f9f9f9\" stroke=\"#cccccc\" stroke-width=\"0.5\"/>\n";

  const std::vector<double> y_ticks = nice_ticks(y_lo, y_hi);
  const std::vector<double> x_ticks = nice_ticks(x_lo, x_hi);
  const bool flat_x = scale::is_flat(x_lo, x_hi), flat_y = scale::is_flat(y_lo, y_hi);
  // An axis still flat after padding gets no grid lines, and its ticks are placed at the middle
  // below.
  if (!flat_y)
    for (double t : y_ticks) {
      const double py = bottom - scale::unit_fraction(t, y_lo, y_hi) * ph;
      grid_or_tick_line(out, kLeft, py, right, py, kGrid);
    }
  if (!flat_x)
    for (double t : x_ticks) {
      const double px = scale::unit_fraction(t, x_lo, x_hi) * pw + kLeft;
      grid_or_tick_line(out, px, kTop, px, bottom, kGrid);
    }
  grid_or_tick_line(out, kLeft, bottom, right, bottom, kAxis);
  grid_or_tick_line(out, kLeft, kTop, kLeft, bottom, kAxis);
  for (double t : x_ticks) {
    const double tx = flat_x ? 0.5 : scale::unit_fraction(t, x_lo, x_hi);
    const double px = kLeft + pw * tx;
    grid_or_tick_line(out, px, bottom, px, bottom + 5, kAxis);
    text_line(out, px, bottom + 18, "text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"11\" fill=\"black\"",
              label_text(t));
  }
  for (double t : y_ticks) {
    const double ty = flat_y ? 0.5 : scale::unit_fraction(t, y_lo, y_hi);
    const double py = bottom - ph * ty;
    grid_or_tick_line(out, 55, py, kLeft, py, kAxis);
    text_line(out, 52, py + 4, "text-anchor=\"end\" font-family=\"sans-serif\" font-size=\"11\" fill=\"black\"",
              label_text(t));
  }
  text_line(out, kLeft + pw * 0.5, bottom + 40,
            "text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"13\" fill=\"black\"", escape_xml(x->field));
  {
    // The label turns about its own anchor, so the 16.00 in the transform has to match the x given
    // to text_line.
    const double cy = kTop + ph * 0.5;
    std::string attrs = "text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"13\" fill=\"black\" "
                        "transform=\"rotate(-90,16.00,";
    put2(attrs, cy);
    attrs += ")\"";
    text_line(out, 16, cy, attrs.c_str(), escape_xml(y->field));
  }

  // ---- marks ----
  auto path_point = [&](char cmd, double px, double py) {
    out += cmd;
    put2(out, px);
    out += ',';
    put2(out, py);
  };
  // Counts the marks written: a chart can hold millions of rows.
  base::CancelCounter cancel(std::uint64_t{1} << 12);
  std::vector<std::size_t> drawn;
  drawn.reserve(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    cancel.add();
    if (drawable(r)) drawn.push_back(r);
  }
  // Pieces [first, last) of `drawn` holding two or more consecutive rows: the
  // stretches a line or an area joins.
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  // With rows 0, 1, 2, 4, 6 and 7 drawable, the pieces are the positions 0 to 3 and 4 to 6, ends
  // excluded. Row 4 has no neighbour and leaves no mark. The test relies on drawn being in rising
  // order.
  if (mark == MarkType::Line || mark == MarkType::Area)
    for (std::size_t i = 0; i < drawn.size();) {
      cancel.add();
      std::size_t j = i + 1;
      for (; j < drawn.size() && drawn[j] == drawn[j - 1] + 1; ++j) cancel.add();
      if (j - i >= 2) lines.emplace_back(i, j);
      i = j;
    }
  switch (mark) {
    case MarkType::Point:
    case MarkType::Circle:
      for (std::size_t r : drawn) {
        cancel.add();
        const double rad = radius_of(r);
        if (!std::isfinite(rad)) continue;
        out += "  <circle cx=\"";
        put2(out, points[r].first);
        out += "\" cy=\"";
        put2(out, points[r].second);
        out += "\" r=\"";
        put2(out, rad);
        out += "\" fill=\"";
        out += colour_of(r);
        out += "\" opacity=\"0.8\"/>\n";
      }
      break;
    case MarkType::Line:
      // One subpath per piece of two or more consecutive drawable rows: a
      // missing row leaves a gap.
      if (!lines.empty()) {
        out += "  <path d=\"";
        for (const auto& [first, last] : lines) {
          for (std::size_t i = first; i < last; ++i) {
            cancel.add();
            if (i != lines.front().first) out += ' ';
            path_point(i == first ? 'M' : 'L', points[drawn[i]].first, points[drawn[i]].second);
          }
        }
        out += "\" fill=\"none\" stroke=\"";
        // One path has one colour, taken from the first drawable row, even if that row belongs to
        // no piece. It exists because a piece needs two drawn rows.
        out += colour_of(drawn[0]);
        out += "\" stroke-width=\"2\"/>\n";
      }
      break;
    case MarkType::Bar: {
      // The width is shared by the row count, missing rows included, so gaps do not widen the
      // other bars. A plot 720 wide gives 57.6 for ten rows and 288 for a single one.
      const double bw = n_rows >= 2 ? kBarFill * pw / static_cast<double>(n_rows) : kSingleBarFill * pw;
      for (std::size_t r : drawn) {
        cancel.add();
        const auto [px, py] = points[r];
        out += "  <rect x=\"";
        put2(out, px - bw * 0.5);
        out += "\" y=\"";
        put2(out, py);
        out += "\" width=\"";
        put2(out, bw);
        out += "\" height=\"";
        put2(out, bottom - py);
        out += "\" fill=\"";
        out += colour_of(r);
        out += "\" opacity=\"0.85\" stroke=\"white\" stroke-width=\"0.5\"/>\n";
      }
      break;
    }
    case MarkType::Area:
      // One closed subpath down to the bottom edge per piece, as for lines.
      if (!lines.empty()) {
        out += "  <path d=\"";
        for (const auto& [first, last] : lines) {
          if (first != lines.front().first) out += ' ';
          // Starts below the first point, climbs through the piece and drops back to the bottom
          // edge, so that the closing Z runs along that edge.
          path_point('M', points[drawn[first]].first, bottom);
          for (std::size_t i = first; i < last; ++i) {
            cancel.add();
            out += ' ';
            path_point('L', points[drawn[i]].first, points[drawn[i]].second);
          }
          out += ' ';
          path_point('L', points[drawn[last - 1]].first, bottom);
          out += " Z";
        }
        out += "\" fill=\"";
        out += colour_of(drawn[0]);
        out += "\" opacity=\"0.4\" stroke=\"";
        out += colour_of(drawn[0]);
        out += "\" stroke-width=\"1.5\"/>\n";
      }
      break;
    case MarkType::Rule:
      for (std::size_t r : drawn) {
        cancel.add();
        std::string style = "stroke=\"" + colour_of(r) + "\" stroke-width=\"1.5\"";
        grid_or_tick_line(out, points[r].first, bottom, points[r].first, points[r].second, style.c_str());
      }
      break;
    case MarkType::Text:
      for (std::size_t r : drawn) {
        cancel.add();
        std::string attrs = "text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"11\" fill=\"" +
                            colour_of(r) + "\"";
        text_line(out, points[r].first, points[r].second - 4, attrs.c_str(), label_text(ys[r]));
      }
      break;
  }

  if (title_text)
    text_line(out, W * 0.5, 24,
              "text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"16\" font-weight=\"bold\" fill=\"black\"",
              escape_xml(*title_text));
  if (color) {
    out += "  <text x=\"70.00\" y=\"50.00\" font-family=\"sans-serif\" font-size=\"11\" font-weight=\"bold\" "
           "fill=\"black\">";
    out += escape_xml(color->field);
    out += "</text>\n";
    for (std::size_t k = 0; k < cats.size(); ++k) {
      cancel.add();
      // Baseline of entry k: the third, k = 2, stands at 102 with its swatch from 92 to 104.
      // Colours wrap exactly as in colour_of, so entries ten apart share one.
      const double yk = kLegendTop + kLegendStep * static_cast<double>(k);
      out += "  <rect x=\"70.00\" y=\"";
      put2(out, yk - 10);
      out += "\" width=\"12\" height=\"12\" fill=\"";
      out += palette_text[k % kPaletteSize];
      out += "\"/>\n";
      text_line(out, 86, yk, kTickLabel, label_text(cats[k]));
    }
  }
  out += "</svg>\n";
  return out;
}

void Chart::save_svg(const std::string& path) const {
  // The text is complete before the file is touched, so a chart that to_svg rejects leaves an
  // existing file as it was.
  const std::string text = to_svg();
  internal::write_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace varodo_duz::chart
