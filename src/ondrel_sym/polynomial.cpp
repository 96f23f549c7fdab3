#include "ondrel_sym/polynomial.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/cpu.hpp"
#include "ondrel_sym/error.hpp"

namespace ondrel_sym::polynomial {

namespace {

constexpr std::string_view kDegreeTooHigh = "root finding for degree > 2 is not yet supported";

void normalise(std::vector<double>& c) {
  while (c.size() > 1 && c.back() == 0.0) c.pop_back();
}

// r[i + j] = b[j] * a[i] + r[i + j] over i, then j: every output sums its
// products in ascending i, and the loop over j, whose outputs are distinct,
// is the one vectorised.
[[gnu::always_inline]] inline void multiply_into(const double* a, std::size_t n, const double* __restrict b,
                                                 std::size_t m, double* __restrict r) {
  for (std::size_t i = 0; i < n; ++i) {
    const double ai = a[i];
    double* __restrict row = r + i;
    for (std::size_t j = 0; j < m; ++j) row[j] = b[j] * ai + row[j];
  }
}

using MultiplyFn = void (*)(const double*, std::size_t, const double*, std::size_t, double*);

void multiply_baseline(const double* a, std::size_t n, const double* b, std::size_t m, double* r) {
  multiply_into(a, n, b, m, r);
}
__attribute__((target("avx2"))) void multiply_avx2(const double* a, std::size_t n, const double* b, std::size_t m,
                                                   double* r) {
  multiply_into(a, n, b, m, r);
}

MultiplyFn best_multiply() {
  static const MultiplyFn fn = base::cpu::has_avx2() ? &multiply_avx2 : &multiply_baseline;
  return fn;
}

}  // namespace

Polynomial::Polynomial(std::vector<double> coeffs) : coeffs_(std::move(coeffs)) { normalise(coeffs_); }

double Polynomial::eval(double x) const noexcept {
  double value = 0.0;
  for (auto c = coeffs_.rbegin(); c != coeffs_.rend(); ++c) value = value * x + *c;
  return value;
}

Polynomial Polynomial::add(const Polynomial& other) const {
  const std::vector<double>& a = coeffs_;
  const std::vector<double>& b = other.coeffs_;
  std::vector<double> sum(std::max(a.size(), b.size()));
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) sum[i] = a[i] + b[i];
  // Beyond the shorter polynomial the missing coefficient is 0, and c + 0 is
  // c except for -0, which becomes +0.
  for (std::size_t i = common; i < a.size(); ++i) sum[i] = a[i] + 0.0;
  for (std::size_t i = common; i < b.size(); ++i) sum[i] = 0.0 + b[i];
  return Polynomial(std::move(sum));
}

Polynomial Polynomial::mul(const Polynomial& other) const {
  if (coeffs_.empty() || other.coeffs_.empty()) return Polynomial({0.0});
  const std::size_t n = coeffs_.size(), m = other.coeffs_.size();
  std::vector<double> product(n + m - 1, 0.0);
  best_multiply()(coeffs_.data(), n, other.coeffs_.data(), m, product.data());
  return Polynomial(std::move(product));
}

std::vector<double> Polynomial::roots() const {
  const std::vector<double>& c = coeffs_;
  switch (c.size()) {
    case 0:
    case 1:
      return {};
    case 2:
      if (c[1] == 0.0) return {};
      return {0.0 - c[0] / c[1]};
    case 3: {
      const double discriminant = ((-4.0 * c[2]) * c[0]) + c[1] * c[1];
      if (discriminant < 0.0) return {};
      if (discriminant == 0.0) return {(0.0 - c[1]) / (c[2] + c[2])};
      // D > 0 or NaN.
      const double s = std::sqrt(discriminant);
      const double m = 0.0 - c[1];
      double first = (m + s) / (c[2] + c[2]), second = (m - s) / (c[2] + c[2]);
      if (first > second) std::swap(first, second);
      return {first, second};
    }
    default:
      throw SymError::unsupported_operation(kDegreeTooHigh);
  }
}

Expr Polynomial::to_expr(const std::string& var_name) const {
  const Expr x = Expr::variable(var_name);
  std::optional<Expr> sum;
  for (std::size_t j = 0; j < coeffs_.size(); ++j) {
    const double c = coeffs_[j];
    if (c == 0.0) continue;
    Expr term = Expr::constant(c);
    if (j >= 1) {
      Expr power = j == 1 ? x : Expr::pow(x, Expr::constant(static_cast<double>(j)));
      term = c == 1.0 ? std::move(power) : Expr::mul(std::move(term), std::move(power));
    }
    sum = sum ? Expr::add(std::move(*sum), std::move(term)) : std::move(term);
  }
  return sum ? std::move(*sum) : Expr::constant(0.0);
}

}  // namespace ondrel_sym::polynomial
