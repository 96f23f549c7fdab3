#pragma once
// Support-vector kernels over the common prefix of two vectors, sums in index
// order. They never fail.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ondrel_ml::svm::kernel {

struct Kernel {
  // The order of the variants.
  enum class Kind : std::uint8_t { Linear, Rbf, Poly, Sigmoid };

  Kind kind = Kind::Linear;
  double gamma = 0.0;
  double coef0 = 0.0;
  std::uint32_t degree = 0;

  static Kernel linear() { return {}; }
  static Kernel rbf(double gamma) { return {Kind::Rbf, gamma, 0.0, 0}; }
  static Kernel poly(std::uint32_t degree, double gamma, double coef0) { return {Kind::Poly, gamma, coef0, degree}; }
  static Kernel sigmoid(double gamma, double coef0) { return {Kind::Sigmoid, gamma, coef0, 0}; }
  // The kernel named "linear", "rbf", "poly" (or "polynomial") or "sigmoid" in
  // any case, taking the parameters it uses; nothing for any other name.
  static std::optional<Kernel> named(std::string_view name, std::uint32_t degree, double gamma, double coef0);
  // The same, refusing any other name.
  static Kernel parse(std::string_view name, std::uint32_t degree, double gamma, double coef0);

  // Linear: a.b. Rbf: exp(-gamma * sum (a_i - b_i)^2). Poly: (a.b * gamma +
  // coef0) multiplied `degree` times starting from 1.0 (degree 0: exactly
  // 1.0) up to degree 64, raised by repeated squaring above. Sigmoid: tanh(coef0 + gamma * a.b) as (e - 1) / (e + 1) with
  // e = exp(2 z), and 1.0 where e overflows.
  double compute(std::span<const double> a, std::span<const double> b) const noexcept;
};

}  // namespace ondrel_ml::svm::kernel

namespace ondrel_ml::svm {
using kernel::Kernel;
}  // namespace ondrel_ml::svm
