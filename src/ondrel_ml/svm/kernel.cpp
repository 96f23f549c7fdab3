#include "ondrel_ml/svm/kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "base/unicode.hpp"
#include "ondrel_ml/error.hpp"

namespace ondrel_ml::svm::kernel {

std::optional<Kernel> Kernel::named(std::string_view name, std::uint32_t degree, double gamma, double coef0) {
  std::string lower;
  base::unicode::CaseMapper().append_lower(lower, name);
  if (lower == "linear") return linear();
  if (lower == "rbf") return rbf(gamma);
  if (lower == "poly" || lower == "polynomial") return poly(degree, gamma, coef0);
  if (lower == "sigmoid") return sigmoid(gamma, coef0);
  return std::nullopt;
}

Kernel Kernel::parse(std::string_view name, std::uint32_t degree, double gamma, double coef0) {
  if (auto kernel = named(name, degree, gamma, coef0)) return *kernel;
  throw MlError::refused("kernel must be 'linear', 'rbf', 'poly', or 'sigmoid'");
}

namespace {

double dot(std::span<const double> a, std::span<const double> b, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Degrees up to this are multiplied out one factor at a time; larger ones by
// squaring, whose 2 log2(degree) products keep any degree cheap (a base near
// 1 would otherwise take one multiplication per unit of degree).
constexpr std::uint32_t kLoopDegree = 64;

double power(double base, std::uint32_t degree) noexcept {
  double v = 1.0, sq = base;
  for (std::uint32_t e = degree;; ) {
    if (e & 1u) v *= sq;
    e >>= 1;
    if (e == 0) return v;
    sq *= sq;
  }
}

}  // namespace

double Kernel::compute(std::span<const double> a, std::span<const double> b) const noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  switch (kind) {
    case Kind::Linear:
      return dot(a, b, n);
    case Kind::Rbf: {
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double d = a[i] - b[i];
        s += d * d;
      }
      return std::exp(-gamma * s);
    }
    case Kind::Poly: {
      const double base = dot(a, b, n) * gamma + coef0;
      if (degree > kLoopDegree) return power(base, degree);
      double v = 1.0;
      for (std::uint32_t k = 0; k < degree; ++k) {
        v *= base;
        // Once v is 0, infinite or NaN, or |base| is 1, every further
        // multiplication only flips the sign (for a negative base): skip them.
        if (v == 0.0 || !std::isfinite(v) || std::fabs(base) == 1.0) {
          const std::uint32_t left = degree - k - 1;
          if (std::signbit(base) && left % 2 == 1) v = -v;
          return v;
        }
      }
      return v;
    }
    case Kind::Sigmoid: {
      const double e = std::exp(2.0 * (coef0 + gamma * dot(a, b, n)));
      // (inf - 1) / (inf + 1) would be NaN where tanh is 1
      if (std::isinf(e)) return 1.0;
      return (e - 1.0) / (e + 1.0);
    }
  }
  return 0.0;  // every kind is handled above
}

}  // namespace ondrel_ml::svm::kernel
