#include "varodo_duz/plots/plot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "varodo_duz/plots/item_steps.hpp"

namespace varodo_duz::plot {

namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

std::vector<Run> finite_runs(std::initializer_list<std::span<const double>> columns) {
  std::size_t n = columns.size() == 0 ? 0 : SIZE_MAX;
  for (const auto& c : columns) n = std::min(n, c.size());
  auto drawable = [&](std::size_t i) {
    for (const auto& c : columns)
      if (!std::isfinite(c[i])) return false;
    return true;
  };
  std::vector<Run> runs;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n;) {
    cancel.add();
    if (!drawable(i)) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < n && drawable(i)) {
      cancel.add();
      ++i;
    }
    runs.push_back(Run{begin, i});
  }
  return runs;
}

std::vector<std::pair<double, double>> pixel_points(std::span<const double> x, std::span<const double> y, Run run,
                                                    const Scale& xs, const Scale& ys, const Bounds& area) {
  std::vector<std::pair<double, double>> pts;
  pts.reserve(run.end - run.begin);
  base::CancelCounter cancel;
  for (std::size_t i = run.begin; i < run.end; ++i) {
    cancel.add();
    pts.emplace_back(pixel_x(xs, area, x[i]), pixel_y(ys, area, y[i]));
  }
  return pts;
}

std::optional<Range> finite_extent(std::span<const double> values) {
  FiniteExtent e;
  // In runs with the host asked between them: a plot can hold tens of
  // millions of values.
  constexpr std::size_t kRun = std::size_t{1} << 20;
  for (std::size_t i0 = 0; i0 < values.size(); i0 += kRun) {
    base::check_cancel();
    for (double v : values.subspan(i0, std::min(kRun, values.size() - i0))) e.add(v);
  }
  return e.range();
}

// ---- LinePlot ----

LinePlot::LinePlot(std::vector<double> x_, std::vector<double> y_)
    : x(std::move(x_)), y(std::move(y_)), stroke{kFirstPaletteColor, 1.5, std::nullopt} {}

LinePlot LinePlot::label(std::string text) && {
  label_text = std::move(text);
  return std::move(*this);
}
LinePlot LinePlot::color(Color c) && {
  stroke.color = c;
  return std::move(*this);
}
LinePlot LinePlot::width(double w) && {
  stroke.width = w;
  return std::move(*this);
}

DataRange LinePlot::data_range() const { return {finite_extent(x), finite_extent(y)}; }

std::vector<Element> LinePlot::build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const {
  const std::vector<Run> runs = finite_runs({x, y});
  std::vector<Element> out;
  out.reserve(std::max<std::size_t>(runs.size(), 1));
  for (const Run& r : runs) out.emplace_back(element::Polyline{pixel_points(x, y, r, xs, ys, area), stroke, std::nullopt});
  // A line without a point to draw is still one (empty) polyline.
  if (runs.empty()) out.emplace_back(element::Polyline{{}, stroke, std::nullopt});
  return out;
}

std::optional<std::string_view> LinePlot::label() const { return view_of(label_text); }

// ---- ScatterPlot ----

ScatterPlot::ScatterPlot(std::vector<double> x_, std::vector<double> y_) : x(std::move(x_)), y(std::move(y_)) {}

ScatterPlot ScatterPlot::label(std::string text) && {
  label_text = std::move(text);
  return std::move(*this);
}
ScatterPlot ScatterPlot::color(Color c) && {
  fill = c;
  return std::move(*this);
}
ScatterPlot ScatterPlot::size(double r) && {
  size_px = r;
  return std::move(*this);
}

DataRange ScatterPlot::data_range() const { return {finite_extent(x), finite_extent(y)}; }

std::vector<Element> ScatterPlot::build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const {
  std::vector<Element> out;
  const std::size_t n = std::min(x.size(), y.size());
  out.reserve(n);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add();
    out.emplace_back(element::Circle{pixel_x(xs, area, x[i]), pixel_y(ys, area, y[i]), size_px, fill, std::nullopt});
  }
  return out;
}

std::optional<std::string_view> ScatterPlot::label() const { return view_of(label_text); }

// ---- BarPlot ----

BarPlot::BarPlot(std::vector<std::string> categories_, std::vector<double> values_)
    : categories(std::move(categories_)), values(std::move(values_)) {}

BarPlot BarPlot::label(std::string text) && {
  label_text = std::move(text);
  return std::move(*this);
}
BarPlot BarPlot::color(Color c) && {
  fill = c;
  return std::move(*this);
}

DataRange BarPlot::data_range() const {
  DataRange r;
  if (!categories.empty()) r.x = Range{-0.5, static_cast<double>(categories.size()) - 0.5};
  // Bars stand on 0: the range spans 0 and every finite bar top, so negative
  // bars hang below the base inside the plot area.
  if (auto e = finite_extent(values)) r.y = Range{std::fmin(0.0, e->first), std::fmax(0.0, e->second)};
  return r;
}

std::vector<Element> BarPlot::build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const {
  std::vector<Element> out;
  if (categories.empty()) return out;
  const double wp = (xs.transform(bar_width * 0.5) - xs.transform(bar_width * -0.5)) * area.width;
  const item_steps::RectStyle style{fill, &stroke};
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    out.emplace_back(item_steps::bar_step(xs, ys, area, wp, style, i, values[i]));
  return out;
}

std::optional<std::string_view> BarPlot::label() const { return view_of(label_text); }

// ---- Histogram ----

Histogram::Histogram(std::vector<double> data_, std::uint64_t bins_) : data(std::move(data_)), bins(bins_) {}

Histogram Histogram::label(std::string text) && {
  label_text = std::move(text);
  return std::move(*this);
}
Histogram Histogram::color(Color c) && {
  fill = c;
  return std::move(*this);
}

namespace {

// One element per bin, and its text (about 120 bytes) in the drawing, in the
// larger buffer the drawing moves to as it grows, and in the caller's copy of
// it, refused before any of it is made.
void require_room_to_draw(std::uint64_t bins) {
  constexpr std::uint64_t kTextPerElement = 1024;
  base::require_memory(base::bytes_for(bins, sizeof(Element) + kTextPerElement),
                       "a histogram drawing of " + std::to_string(bins) + " bins");
}

}  // namespace

Bins Histogram::compute_bins() const {
  Bins out;
  if (data.empty() || bins == 0) return out;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  // Only finite values count: infinities and NaN fall into no bin and leave
  // both bounds alone. Written as selects, the loop vectorises. The passes
  // over the values run in runs of kRun, with the host asked between them.
  constexpr std::size_t kRun = std::size_t{1} << 20;
  for (std::size_t i0 = 0; i0 < data.size(); i0 += kRun) {
    base::check_cancel();
    const std::size_t i1 = std::min(data.size(), i0 + kRun);
    for (std::size_t i = i0; i < i1; ++i) {
      const double v = data[i];
      const bool finite = std::isfinite(v);
      lo = finite && v < lo ? v : lo;
      hi = finite && v > hi ? v : hi;
    }
  }
  if (!(lo <= hi)) return out;  // no finite value
  // bins + 1 edges and bins counts, refused up front when memory cannot hold them.
  base::require_memory(base::bytes_for(bins, 2 * sizeof(double) + 1), "a histogram of " + std::to_string(bins) + " bins");
  const double w = scale::is_flat(lo, hi) ? 1.0 : (hi - lo) / static_cast<double>(bins);
  out.edges.reserve(bins + 1);
  for (std::uint64_t k = 0; k <= bins; ++k) out.edges.push_back(lo + static_cast<double>(k) * w);
  out.counts.assign(bins, 0);
  const double top = static_cast<double>(bins - 1);
  // The bin is q truncated toward zero: negative and NaN quotients count in
  // bin 0, and the comparison with the integral `top` saturates before the
  // conversion (which truncates) so that no quotient is out of the u64 range.
  auto bin_of = [&](double v) -> std::uint64_t {
    const double q = (v - lo) / w;
    return !(q > 0.0) ? 0 : q >= top ? bins - 1 : static_cast<std::uint64_t>(q);
  };
  // The same for the few bins of the tallied loop, where every quotient below
  // `top` fits the signed conversion, a single instruction.
  auto small_bin_of = [&](double v) -> std::uint64_t {
    const double q = (v - lo) / w;
    return !(q > 0.0) ? 0 : q >= top ? bins - 1 : static_cast<std::uint64_t>(static_cast<std::int64_t>(q));
  };
  // Neighbouring values mostly fall into one bin; counting them into separate
  // tallies keeps each increment off the previous one's store.
  constexpr std::size_t kLanes = 4;
  // Only for a few bins: the extra tallies are allocated on every call.
  constexpr std::uint64_t kLaneBins = 1024;
  std::vector<std::uint64_t> lanes(bins <= kLaneBins ? (kLanes - 1) * bins : 0, 0);
  std::size_t i = 0;
  const std::size_t n = data.size();
  if (!lanes.empty()) {
    std::uint64_t* c0 = out.counts.data();
    std::uint64_t* c1 = lanes.data();
    std::uint64_t* c2 = c1 + bins;
    std::uint64_t* c3 = c2 + bins;
    static_assert(kRun % kLanes == 0);
    while (i + kLanes <= n) {
      base::check_cancel();
      const std::size_t stop = i + std::min(kRun, (n - i) / kLanes * kLanes);
      for (; i < stop; i += kLanes) {
        const double v0 = data[i], v1 = data[i + 1], v2 = data[i + 2], v3 = data[i + 3];
        if (std::isfinite(v0)) ++c0[small_bin_of(v0)];
        if (std::isfinite(v1)) ++c1[small_bin_of(v1)];
        if (std::isfinite(v2)) ++c2[small_bin_of(v2)];
        if (std::isfinite(v3)) ++c3[small_bin_of(v3)];
      }
    }
    for (std::uint64_t k = 0; k < bins; ++k) c0[k] += c1[k] + c2[k] + c3[k];
  }
  for (; i < n; ++i) {
    if (i % kRun == 0) base::check_cancel();
    if (std::isfinite(data[i])) ++out.counts[bin_of(data[i])];
  }
  return out;
}

DataRange Histogram::data_range() const {
  // A range is asked for only to draw: a drawing that cannot fit is refused
  // before the bins are counted.
  require_room_to_draw(bins);
  const Bins b = compute_bins();
  DataRange r;
  if (b.edges.size() >= 2 && std::isfinite(b.edges.front()) && std::isfinite(b.edges.back()))
    r.x = Range{b.edges.front(), b.edges.back()};
  const std::uint64_t most = b.counts.empty() ? 0 : *std::max_element(b.counts.begin(), b.counts.end());
  if (most > 0) r.y = Range{0.0, static_cast<double>(most)};
  return r;
}

std::vector<Element> Histogram::build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const {
  require_room_to_draw(bins);
  const Bins b = compute_bins();
  std::vector<Element> out;
  if (b.edges.size() < 2) return out;
  const item_steps::RectStyle style{fill, &stroke};
  out.reserve(b.counts.size());
  for (std::size_t k = 0; k < b.counts.size(); ++k)
    out.emplace_back(item_steps::bin_step(xs, ys, area, b.edges, style, k, b.counts[k]));
  return out;
}

std::optional<std::string_view> Histogram::label() const { return view_of(label_text); }

}  // namespace varodo_duz::plot
