/*
 * Fits a smooth surface through grid values and evaluates it. The constructor checks the grid,
 * estimates slopes at the nodes, scales them to each cell and multiplies them by kPatchMatrix,
 * storing one coefficient set per cell. Neighbouring cells read the same node estimates, so values
 * and first derivatives agree along a shared edge up to rounding. eval needs only the axes and the
 * stored coefficients, so zs is not kept.
 */
#include "ondrel_optim/interpolate/bicubic.hpp"

namespace ondrel_optim::interpolate::bicubic {

namespace {

// The cubic on [0, 1] with values f0, f1 and slopes d0, d1 at its ends has the
// coefficients H·(f0, f1, d0, d1) for t⁰ … t³.
constexpr int kHermite[4][4] = {{1, 0, 0, 0}, {0, 0, 1, 0}, {-3, 3, -2, -1}, {2, -2, 1, 1}};

// The bicubic form is the product of two such cubics: a_ab = Σ H[a][m]·H[b][n]·G[m][n],
// where G holds, along each axis, the two end values then the two end slopes.
constexpr std::array<std::array<double, 16>, 16> patch_matrix() {
  std::array<std::array<double, 16>, 16> b{};
  for (int a = 0; a < 4; ++a)
    for (int bb = 0; bb < 4; ++bb)
      for (int q = 0; q < 16; ++q) {
        const int group = q / 4, corner = q % 4;
        // Groups 1 and 3 take the slope along x, groups 2 and 3 the slope along y. For q = 6,
        // group 1 and corner 2 give m = 2 and n = 1: the x-slope at t = 0, u = 1.
        const int m = corner % 2 + (group == 1 || group == 3 ? 2 : 0);
        const int n = corner / 2 + (group == 2 || group == 3 ? 2 : 0);
        b[a + 4 * bb][q] = kHermite[a][m] * kHermite[bb][n];
      }
  return b;
}

}  // namespace

const std::array<std::array<double, 16>, 16> kPatchMatrix = patch_matrix();

Grid Bicubic2d::compute_dx(std::span<const double> xs, const Grid& zs) {
  const std::size_t nx = xs.size(), ny = zs.empty() ? 0 : zs[0].size();
  Grid dx(nx, std::vector<double>(ny));
  for (std::size_t j = 0; j < ny; ++j) {
    // The end differences read two rows, so xs needs at least two nodes.
    dx[0][j] = (zs[1][j] - zs[0][j]) / (xs[1] - xs[0]);
    for (std::size_t i = 1; i + 1 < nx; ++i) dx[i][j] = (zs[i + 1][j] - zs[i - 1][j]) / (xs[i + 1] - xs[i - 1]);
    dx[nx - 1][j] = (zs[nx - 1][j] - zs[nx - 2][j]) / (xs[nx - 1] - xs[nx - 2]);
  }
  return dx;
}

Grid Bicubic2d::compute_dy(std::span<const double> ys, const Grid& zs) {
  const std::size_t ny = ys.size();
  Grid dy(zs.size(), std::vector<double>(ny));
  for (std::size_t i = 0; i < zs.size(); ++i) {
    const std::vector<double>& z = zs[i];
    std::vector<double>& d = dy[i];
    d[0] = (z[1] - z[0]) / (ys[1] - ys[0]);
    for (std::size_t j = 1; j + 1 < ny; ++j) d[j] = (z[j + 1] - z[j - 1]) / (ys[j + 1] - ys[j - 1]);
    d[ny - 1] = (z[ny - 1] - z[ny - 2]) / (ys[ny - 1] - ys[ny - 2]);
  }
  return dy;
}

Bicubic2d::Bicubic2d(std::vector<double> xs, std::vector<double> ys, const Grid& zs, ExtrapolateMode extrapolate)
    : mode_(extrapolate) {
  check_grid(xs, ys, zs);
  xs_ = std::move(xs);
  ys_ = std::move(ys);
  // The axes come from the members because the parameters were moved from; dy must precede dxy,
  // which differentiates it along x.
  const Grid dx = compute_dx(xs_, zs), dy = compute_dy(ys_, zs), dxy = compute_dxy(xs_, dy);

  const std::size_t nx = xs_.size(), ny = ys_.size();
  patches_.resize((nx - 1) * (ny - 1));
  for (std::size_t i = 0; i + 1 < nx; ++i) {
    const double hx = xs_[i + 1] - xs_[i];
    for (std::size_t j = 0; j + 1 < ny; ++j) {
      const double hy = ys_[j + 1] - ys_[j];
      const std::size_t ci[4] = {i, i + 1, i, i + 1}, cj[4] = {j, j, j + 1, j + 1};
      double v[16];
      for (int c = 0; c < 4; ++c) {
        v[c] = zs[ci[c]][cj[c]];
        // A slope per unit of x becomes one per unit of t: slope 3 on a cell of width 2 gives 6.
        v[4 + c] = dx[ci[c]][cj[c]] * hx;
        v[8 + c] = dy[ci[c]][cj[c]] * hy;
        v[12 + c] = dxy[ci[c]][cj[c]] * hx * hy;
      }
      // Must match the index in patch(): with ny = 4, cell (1, 2) is at 1·3 + 2 = 5.
      Patch& alpha = patches_[i * (ny - 1) + j];
      for (int r = 0; r < 16; ++r) {
        double acc = 0.0;
        for (int q = 0; q < 16; ++q) acc += kPatchMatrix[r][q] * v[q];
        alpha[r] = acc;
      }
    }
  }
}

double Bicubic2d::eval(double x, double y) const {
  const Cell c = find_cell(xs_, ys_, x, y, mode_);
  const Patch& alpha = patch(c.i, c.j);
  const double tp[4] = {1.0, c.t, c.t * c.t, c.t * c.t * c.t};
  const double up[4] = {1.0, c.u, c.u * c.u, c.u * c.u * c.u};
  double acc = 0.0;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) acc += alpha[a + 4 * b] * tp[a] * up[b];
  return acc;
}

}  // namespace ondrel_optim::interpolate::bicubic
