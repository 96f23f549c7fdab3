#pragma once
// The three initial-value solvers by name: one entry for callers that pick
// the method at run time.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ondrel_optim/ode/ode.hpp"

namespace ondrel_optim::ode {

enum class OdeMethod : std::uint8_t { Euler, Rk45, Bdf2 };

// "euler", "rk45", "bdf2" (or "bdf") in any case; nothing for any other name.
std::optional<OdeMethod> method_named(std::string_view name);
// The same, refusing any other name.
OdeMethod parse_method(std::string_view name);

// Runs euler::euler, rk45::rk45 or bdf::bdf2.
OdeResult solve(OdeMethod method, RhsFn f, std::pair<double, double> t_span, std::span<const double> y0,
                const OdeOptions& options);

}  // namespace ondrel_optim::ode
