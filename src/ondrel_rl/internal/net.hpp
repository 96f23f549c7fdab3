#pragma once
// What every agent does around its networks: one observation as a [1, n]
// input without gradient, tensor-core and network errors carried as the
// environment error, and the argmax with ties to the lowest index.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory.hpp"

#include "ondrel_nn/error.hpp"
#include "ondrel_nn/variable.hpp"
#include "ondrel_rl/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_rl::internal {

using ondrel_nn::Variable;
using Tensor = ondrel_nn::variable::Tensor;

// f() with a CoreError or NnError turned into RlError EnvironmentError
// carrying its display text.
template <class F>
decltype(auto) env_errors(F&& f) {
  try {
    return f();
  } catch (const voveve_zida::error::CoreError& e) {
    throw RlError::environment_error(e.what());
  } catch (const ondrel_nn::NnError& e) {
    throw RlError::environment_error(e.what());
  }
}

// The values as a [rows, cols] tensor in a variable without gradient; a
// length that does not fit is the core's invalid-shape text as an
// environment error.
inline Variable constant(std::vector<double> values, std::size_t rows, std::size_t cols) {
  return env_errors([&] { return Variable(Tensor::from_vec(std::move(values), {rows, cols}), false); });
}

inline Variable row(std::span<const double> obs, std::size_t dim) {
  return constant(std::vector<double>(obs.begin(), obs.end()), 1, dim);
}

// The weights and biases of a network of two hidden layers of `hidden` units
// from `in` inputs to `out` outputs, saturating at UINT64_MAX.
inline std::uint64_t network_parameters(std::uint64_t in, std::uint64_t out, std::uint64_t hidden = 64) noexcept {
  return base::bytes_plus(base::bytes_for(base::bytes_plus(in, 1), hidden),
                          base::bytes_plus(base::bytes_for(hidden + 1, hidden), base::bytes_for(hidden + 1, out)));
}

// Refuses (base::MemoryLimit) an agent whose networks, `parameters` values in
// all, cannot be held, before any weight is drawn.
inline void require_networks(std::uint64_t parameters, std::string_view agent) {
  base::require_memory(base::bytes_for(parameters, sizeof(double)),
                       std::string(agent) + " networks of " + std::to_string(parameters) + " parameters");
}

// The first index of the largest value: a later index wins only when strictly
// greater, so ties go low and NaN never wins.
inline std::size_t argmax(const double* v, std::size_t n) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

}  // namespace ondrel_rl::internal
