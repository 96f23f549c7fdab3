/*
 * Turns a method name into an enumerator and an enumerator into one solver call, keeping no state,
 * so a name parsed once can serve many runs.
 */
#include "ondrel_optim/ode/method.hpp"

#include <string>

#include "base/unicode.hpp"
#include "ondrel_optim/error.hpp"
#include "ondrel_optim/ode/bdf.hpp"
#include "ondrel_optim/ode/euler.hpp"
#include "ondrel_optim/ode/rk45.hpp"

namespace ondrel_optim::ode {

std::optional<OdeMethod> method_named(std::string_view name) {
  std::string lower;
  // The whole name must match after lowering: "RK45" gives Rk45, while "rk4" gives nothing.
  base::unicode::CaseMapper().append_lower(lower, name);
  if (lower == "euler") return OdeMethod::Euler;
  if (lower == "rk45") return OdeMethod::Rk45;
  if (lower == "bdf2" || lower == "bdf") return OdeMethod::Bdf2;
  return std::nullopt;
}

OdeMethod parse_method(std::string_view name) {
  if (auto method = method_named(name)) return *method;
  // This list is separate from the comparisons in method_named, so a new name must be added to
  // both.
  throw OptimError::refused("method must be 'euler', 'rk45', or 'bdf2'");
}

OdeResult solve(OdeMethod method, RhsFn f, std::pair<double, double> t_span, std::span<const double> y0,
                const OdeOptions& options) {
  switch (method) {
    case OdeMethod::Euler:
      return euler::euler(f, t_span, y0, options);
    case OdeMethod::Rk45:
      return rk45::rk45(f, t_span, y0, options);
    case OdeMethod::Bdf2:
      break;
  }
  // Bdf2 breaks to here, and so would a value outside the enumerators, so every path returns a
  // result.
  return bdf::bdf2(f, t_span, y0, options);
}

}  // namespace ondrel_optim::ode
