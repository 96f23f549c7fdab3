#pragma once
// A column of instants (nanoseconds since 1970-01-01 00:00:00 UTC). It is not a
// table column: it does not implement AnySeries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ondrel_frame/series/series.hpp"

namespace ondrel_frame::series {

class DateTimeSeries {
 public:
  std::string name;
  std::vector<std::int64_t> data;
  std::optional<Mask> null_mask;

  // Calendar fields of each instant in UTC, proleptic Gregorian; nothing for a
  // null row. Every 64-bit instant is valid.
  std::vector<std::optional<std::int32_t>> year() const;
  std::vector<std::optional<std::uint32_t>> month() const;
  std::vector<std::optional<std::uint32_t>> day() const;
  std::vector<std::optional<std::uint32_t>> hour() const;
  std::vector<std::optional<std::uint32_t>> minute() const;
  std::vector<std::optional<std::uint32_t>> second() const;
};

}  // namespace ondrel_frame::series
