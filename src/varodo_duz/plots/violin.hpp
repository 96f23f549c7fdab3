#pragma once
// Violin plots: a mirrored Gaussian kernel density of each data set.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "varodo_duz/plots/plot.hpp"

namespace varodo_duz::violin {

// factor × Σ_d exp(-0.5 ((x - d) × inv_bandwidth)²) at every grid point x,
// the data in their given order.
std::vector<double> gaussian_kde(std::span<const double> grid, std::span<const double> data, double inv_bandwidth,
                                 double factor);

class ViolinPlot final : public plot::PlotBuilder {
 public:
  explicit ViolinPlot(std::vector<std::vector<double>> datasets);

  plot::DataRange data_range() const override;
  // Per non-empty data set k, centred on x = k: the closed body (or a
  // 10-pixel tick for constant data), then the inner quartile box and median.
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override { return std::nullopt; }

  std::vector<std::vector<double>> datasets;
  Stroke stroke{Color{0, 0, 0, 255}, 1.0, std::nullopt};
  // Kernel standard deviation in data units.
  double bandwidth = 0.5;
  std::uint64_t n_points = 50;
  bool show_box = true;
  std::optional<Color> fill = plot::kFirstPaletteColor;
};

}  // namespace varodo_duz::violin

namespace varodo_duz {
using violin::ViolinPlot;
}  // namespace varodo_duz
