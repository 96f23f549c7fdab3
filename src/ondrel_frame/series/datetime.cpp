/*
 * Splits nanosecond instants into calendar and clock fields. Each getter hands a small function to
 * per_row, which skips null rows and applies it to the others. Date getters go through days_of and
 * civil_from_days, clock getters through time_of_day; nothing is cached between calls.
 */
#include "ondrel_frame/series/datetime.hpp"

namespace ondrel_frame::series {
namespace {

constexpr std::int64_t kNsPerDay = 86'400'000'000'000;
constexpr std::int64_t kNsPerHour = 3'600'000'000'000;
constexpr std::int64_t kNsPerMinute = 60'000'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// Both round toward the past, so 0 <= time_of_day < one day also before 1970.
// Written with % rather than days * D so that no product can overflow.
std::int64_t days_of(std::int64_t ns) noexcept { return ns / kNsPerDay - (ns % kNsPerDay < 0 ? 1 : 0); }
// One nanosecond before 1970 gives day -1 and the last nanosecond of that day, so it reads as
// 23:59:59 on 31 December 1969.
std::int64_t time_of_day(std::int64_t ns) noexcept {
  const std::int64_t r = ns % kNsPerDay;
  return r < 0 ? r + kNsPerDay : r;
}

struct Civil {
  std::int32_t year;
  std::uint32_t month, day;
};

// Civil date from days since 1970-01-01, with 400-year eras that begin on
// 1 March; every 64-bit instant gives a positive z, so all divisions truncate
// on non-negative numbers.
Civil civil_from_days(std::int64_t days) noexcept {
  // Day 0 gives z = 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which comes out as 1
  // January 1970.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections remove leap days before dividing by 365. The last one keeps the final day of
  // an era (146096) in year 399 instead of 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February, which belong to the next
  // civil year.
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + 400 * era + (m <= 2 ? 1 : 0);
  return {static_cast<std::int32_t>(y), static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(d)};
}

template <class R, class F>
std::vector<std::optional<R>> per_row(const DateTimeSeries& s, F field) {
  std::vector<std::optional<R>> out(s.data.size());
  const Mask* mask = s.null_mask ? &*s.null_mask : nullptr;
  for (std::size_t i = 0; i < s.data.size(); ++i) {
    // Skipped rows keep the empty optional they started with. Rows beyond the end of a short mask
    // count as present.
    if (mask && i < mask->size() && (*mask)[i]) continue;
    out[i] = field(s.data[i]);
  }
  return out;
}

}  // namespace

std::vector<std::optional<std::int32_t>> DateTimeSeries::year() const {
  return per_row<std::int32_t>(*this, [](std::int64_t ns) { return civil_from_days(days_of(ns)).year; });
}

std::vector<std::optional<std::uint32_t>> DateTimeSeries::month() const {
  return per_row<std::uint32_t>(*this, [](std::int64_t ns) { return civil_from_days(days_of(ns)).month; });
}

std::vector<std::optional<std::uint32_t>> DateTimeSeries::day() const {
  return per_row<std::uint32_t>(*this, [](std::int64_t ns) { return civil_from_days(days_of(ns)).day; });
}

std::vector<std::optional<std::uint32_t>> DateTimeSeries::hour() const {
  return per_row<std::uint32_t>(
      *this, [](std::int64_t ns) { return static_cast<std::uint32_t>(time_of_day(ns) / kNsPerHour); });
}

std::vector<std::optional<std::uint32_t>> DateTimeSeries::minute() const {
  return per_row<std::uint32_t>(*this, [](std::int64_t ns) {
    return static_cast<std::uint32_t>(time_of_day(ns) % kNsPerHour / kNsPerMinute);
  });
}

std::vector<std::optional<std::uint32_t>> DateTimeSeries::second() const {
  return per_row<std::uint32_t>(*this, [](std::int64_t ns) {
    return static_cast<std::uint32_t>(time_of_day(ns) % kNsPerMinute / kNsPerSecond);
  });
}

}  // namespace ondrel_frame::series
