#pragma once
// The aggregation functions shared by group-by, pivot and lazy aggregations.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ondrel_frame::groupby {

// The numeric values are part of the contract (0 to 6); never reorder.
enum class AggFunc : std::uint8_t {
  Sum = 0,
  Mean = 1,
  Min = 2,
  Max = 3,
  Count = 4,
  First = 5,
  Last = 6,
};

// The variant name ("Sum", "Mean", ...): the structural rendering.
std::string_view debug_name(AggFunc f) noexcept;
// The function a lower-case name ("sum", "mean", "min", "max", "count",
// "first", "last") names; nothing for any other text.
std::optional<AggFunc> agg_func_named(std::string_view name) noexcept;
// The same for the `agg_func` of a pivot, refusing any other text.
AggFunc parse_agg_func(std::string_view name);

}  // namespace ondrel_frame::groupby

namespace ondrel_frame {
using groupby::AggFunc;
}  // namespace ondrel_frame
