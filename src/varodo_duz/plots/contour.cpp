#include "varodo_duz/plots/contour.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "varodo_duz/scale.hpp"

namespace varodo_duz::contour {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Galloping strides stop doubling here, far below the u64 range.
constexpr std::uint64_t kMaxStep = std::uint64_t{1} << 62;

// Levels sit at the middles of n equal slices of [zmin, zmin + span]. The
// level value is nondecreasing in its index, which every search relies on.
struct Levels {
  double zmin;
  double span;
  std::uint64_t n;

  double fraction(std::uint64_t l) const { return (static_cast<double>(l) + 0.5) / static_cast<double>(n); }
  double value(std::uint64_t l) const { return zmin + fraction(l) * span; }

  // The smallest level index whose value exceeds v (n when none does): a
  // guess from the inverse, then galloping and bisection on the exact values.
  std::uint64_t first_above(double v) const {
    if (v == -kInf) return 0;
    if (!(v < kInf)) return n;
    const double guess = std::floor((v - zmin) / span * static_cast<double>(n));
    std::uint64_t g = !(guess > 0.0) ? 0 : guess >= static_cast<double>(n) ? n - 1 : static_cast<std::uint64_t>(guess);
    std::uint64_t lo, hi;  // value(lo - 1) <= v (or lo = 0) and value(hi) > v (or hi = n)
    if (value(g) > v) {
      hi = g;
      std::uint64_t step = 1;
      lo = g;
      while (lo > 0) {
        const std::uint64_t cand = lo > step ? lo - step : 0;
        if (value(cand) > v) {
          hi = cand;
          lo = cand;
          if (step < kMaxStep) step *= 2;
        } else {
          lo = cand + 1;
          break;
        }
      }
    } else {
      lo = g + 1;
      std::uint64_t step = 1;
      hi = n;
      while (lo < n) {
        const std::uint64_t cand = n - lo > step ? lo + step : n;
        if (cand < n && !(value(cand) > v)) {
          lo = cand + 1;
          if (step < kMaxStep) step *= 2;
        } else {
          hi = cand;
          break;
        }
      }
    }
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (value(mid) > v)
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  }
  // Levels L with low < L <= high: [first_above(low), first_above(high)).
  std::uint64_t count(double low, double high) const {
    const std::uint64_t a = first_above(low), b = first_above(high);
    return b > a ? b - a : 0;
  }
};

// A corner that is not finite is drawn as missing: NaN.
double no_value(double v) { return std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN(); }
// NaN corners count as below every level.
double below(double v) { return std::isnan(v) ? -kInf : v; }
// The lower of two corners that must both be at or above a level.
double both_above(double u, double w) { return std::isnan(u) || std::isnan(w) ? -kInf : std::min(u, w); }

struct Cell {
  std::uint64_t i, j;
  double a, b, d, e;
  std::uint64_t first, end;  // levels crossing the cell: [first, end)
};

std::uint64_t saturating_add(std::uint64_t x, std::uint64_t y) {
  return x > std::numeric_limits<std::uint64_t>::max() - y ? std::numeric_limits<std::uint64_t>::max() : x + y;
}

double crossing(double u, double w, double level) {
  // A flat edge (scale::is_flat), a NaN corner or two equal infinities.
  if (std::isnan(w - u) || scale::is_flat(u, w)) return 0.5;
  return std::clamp((level - u) / (w - u), 0.0, 1.0);
}

}  // namespace

ContourPlot::ContourPlot(std::vector<std::vector<double>> z_, std::uint64_t n)
    : z(std::move(z_)), color_map(ColorMap::sequential()), n_levels(n) {}

plot::DataRange ContourPlot::data_range() const {
  plot::DataRange r;
  const std::size_t rows = z.size(), cols = z.empty() ? 0 : z[0].size();
  if (cols > 1) r.x = plot::Range{0.0, static_cast<double>(cols) - 1.0};
  if (rows > 1) r.y = plot::Range{0.0, static_cast<double>(rows) - 1.0};
  return r;
}

std::vector<Element> ContourPlot::build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const {
  std::vector<Element> out;
  const std::size_t rows = z.size(), cols = z.empty() ? 0 : z[0].size();
  if (rows < 2 || cols < 2 || n_levels == 0) return out;
  // The levels spread over the finite values; an infinite value, like NaN,
  // is no value (no_value).
  plot::FiniteExtent extent;
  for (const auto& row : z)
    for (double v : row) extent.add(v);
  const auto range = extent.range();
  const double zmin = range ? range->first : 0.0, zmax = range ? range->second : 1.0;
  // A field that does not spread (scale::is_flat) has no level between its
  // lowest and highest value, so nothing to draw.
  if (scale::is_flat(zmin, zmax)) return out;
  const Levels levels{zmin, zmax - zmin, n_levels};

  // Each cell is crossed by the levels above its lowest corner and not above
  // its highest one, a contiguous range of indices; a saddle doubles the
  // segments of the levels between its two diagonals.
  std::vector<Cell> cells;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i + 1 < rows; ++i) {
    base::check_cancel();
    const auto& r0 = z[i];
    const auto& r1 = z[i + 1];
    const std::size_t usable = std::min({cols, r0.size(), r1.size()});
    for (std::size_t j = 0; j + 1 < usable; ++j) {
      const double a = no_value(r0[j]), b = no_value(r0[j + 1]), d = no_value(r1[j]), e = no_value(r1[j + 1]);
      const double lowest = std::min({below(a), below(b), below(d), below(e)});
      const double highest = std::fmax(std::fmax(a, b), std::fmax(d, e));
      if (std::isnan(highest)) continue;
      const std::uint64_t first = levels.first_above(lowest), end = levels.first_above(highest);
      if (end <= first) continue;
      std::uint64_t segs = end - first;
      segs = saturating_add(segs, levels.count(std::max(below(b), below(d)), both_above(a, e)));
      segs = saturating_add(segs, levels.count(std::max(below(a), below(e)), both_above(b, d)));
      total = saturating_add(total, segs);
      cells.push_back(Cell{i, j, a, b, d, e, first, end});
    }
  }
  // One element per segment, with its text in the drawing, refused before any
  // is made.
  constexpr std::uint64_t kTextPerElement = 256;
  base::require_memory(base::bytes_for(total, sizeof(Element) + kTextPerElement),
                       "a contour drawing of " + std::to_string(total) + " segments");
  out.reserve(static_cast<std::size_t>(total));

  // Sweep the levels in order, holding the cells each level crosses in cell
  // order; levels that cross no cell are skipped over.
  std::vector<std::size_t> by_first(cells.size());
  for (std::size_t c = 0; c < cells.size(); ++c) by_first[c] = c;
  std::stable_sort(by_first.begin(), by_first.end(),
                   [&](std::size_t p, std::size_t q) { return cells[p].first < cells[q].first; });
  std::set<std::size_t> active;
  std::multiset<std::pair<std::uint64_t, std::size_t>> ending;
  std::size_t next = 0;
  std::uint64_t l = 0;
  auto X = [&](double u) { return plot::pixel_x(xs, area, u); };
  auto Y = [&](double u) { return plot::pixel_y(ys, area, u); };
  base::CancelCounter cancel;
  while (next < by_first.size() || !active.empty()) {
    cancel.add(active.size() + 1);
    if (active.empty()) l = std::max(l, cells[by_first[next]].first);
    while (next < by_first.size() && cells[by_first[next]].first <= l) {
      active.insert(by_first[next]);
      ending.emplace(cells[by_first[next]].end, by_first[next]);
      ++next;
    }
    while (!ending.empty() && ending.begin()->first <= l) {
      active.erase(ending.begin()->second);
      ending.erase(ending.begin());
    }
    if (active.empty()) continue;
    const double level = levels.value(l);
    const Stroke stroke{color_map.sample(levels.fraction(l)), line_width, std::nullopt};
    for (std::size_t c : active) {
      const Cell& k = cells[c];
      const double fi = static_cast<double>(k.i), fj = static_cast<double>(k.j);
      const int kase = 8 * (k.a >= level) + 4 * (k.b >= level) + 2 * (k.e >= level) + (k.d >= level);
      const std::pair<double, double> T{fj + crossing(k.a, k.b, level), fi};
      const std::pair<double, double> R{fj + 1.0, fi + crossing(k.b, k.e, level)};
      const std::pair<double, double> B{fj + crossing(k.d, k.e, level), fi + 1.0};
      const std::pair<double, double> P{fj, fi + crossing(k.a, k.d, level)};
      auto seg = [&](const std::pair<double, double>& p, const std::pair<double, double>& q) {
        out.emplace_back(element::Line{X(p.first), Y(p.second), X(q.first), Y(q.second), stroke});
      };
      switch (kase) {
        case 1: case 14: seg(P, B); break;
        case 2: case 13: seg(B, R); break;
        case 3: case 12: seg(P, R); break;
        case 4: case 11: seg(T, R); break;
        case 5: seg(T, P); seg(B, R); break;
        case 6: case 9: seg(T, B); break;
        case 7: case 8: seg(T, P); break;
        case 10: seg(T, R); seg(B, P); break;
        default: break;
      }
    }
    ++l;
  }
  return out;
}

}  // namespace varodo_duz::contour
