#pragma once
// Per-group sums of one numeric column, shared by SQL SUM and AVG and by the
// group-by's sum and mean. Floats add in their own type, in row order.
// Integers (booleans are u8 columns of 0 and 1) add exactly: a group's sum is
// a 64-bit integer of the column's signedness, and a sum beyond it is refused
// with "integer overflow", never wrapped. A mean divides the exact sum.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "base/cancel.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/series.hpp"

namespace ondrel_frame::dataframe::group_sums {

// What the sums are kept in: floats their own type; integers 128 bits, which
// no column that fits in memory can overflow.
template <class T>
struct Wide {
  using type = T;
};
template <std::signed_integral T>
struct Wide<T> {
  using type = __int128;
};
template <std::unsigned_integral T>
struct Wide<T> {
  using type = unsigned __int128;
};
template <class T>
using Acc = typename Wide<T>::type;

// The type a sum is returned in: an integer column sums to a 64-bit integer
// of its signedness.
template <class T>
using Result = std::conditional_t<std::is_floating_point_v<T>, T,
                                  std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>;

namespace detail {

// Adds the first n rows of the column, nulls skipped, into the sums of their
// groups; false when a 64-bit sum would overflow (it is then left wrapped).
template <class A, class T>
bool add_rows(std::vector<A>& sums, const series::Series<T>& s, const std::uint32_t* code, std::size_t n) {
  const T* v = s.data.data();
  A* a = sums.data();
  bool overflow = false;
  const auto add = [&](std::size_t i) {
    if constexpr (std::is_same_v<A, std::int64_t> || std::is_same_v<A, std::uint64_t>)
      overflow |= __builtin_add_overflow(a[code[i]], v[i], &a[code[i]]);
    else
      a[code[i]] += v[i];
  };
  const bool has_nulls = s.null_count() > 0;
  base::in_runs(n, std::size_t{1} << 18, [&](std::size_t i0, std::size_t i1) {
    if (!has_nulls) {
      for (std::size_t i = i0; i < i1; ++i) add(i);
    } else {
      for (std::size_t i = i0; i < i1; ++i)
        if (!s.is_null(i)) add(i);
    }
  });
  return !overflow;
}

}  // namespace detail

// The sums of the first n rows of `s` (at most its length) per group, nulls
// skipped; `code` gives each row's group, below `ngroups`.
template <class T>
std::vector<Acc<T>> by_group(const series::Series<T>& s, const std::uint32_t* code, std::size_t n,
                             std::size_t ngroups) {
  std::vector<Acc<T>> sums(ngroups, Acc<T>(0));
  if constexpr (std::is_integral_v<T>) {
    // 64-bit sums scatter several times faster than 128-bit ones; only a
    // column whose partial sums leave 64 bits is added again in 128.
    std::vector<Result<T>> narrow(ngroups, 0);
    if (detail::add_rows(narrow, s, code, n)) {
      for (std::size_t g = 0; g < ngroups; ++g) sums[g] = narrow[g];
    } else {
      detail::add_rows(sums, s, code, n);
    }
  } else {
    detail::add_rows(sums, s, code, n);
  }
  return sums;
}

// A group's sum as returned: FrameError InvalidValue "integer overflow" when
// an integer sum leaves 64 bits.
template <class T>
Result<T> checked(Acc<T> sum) {
  using R = Result<T>;
  if constexpr (std::is_integral_v<T>) {
    if (sum > std::numeric_limits<R>::max()) throw FrameError::invalid_value("integer overflow");
    if constexpr (std::is_signed_v<T>)
      if (sum < std::numeric_limits<R>::min()) throw FrameError::invalid_value("integer overflow");
  }
  return static_cast<R>(sum);
}

// The mean of `count` (> 0) values whose sum is `sum`, in the column's type:
// a float divides in its type; an integer mean truncates toward zero and lies
// between two of the values, so it is one itself.
template <class T>
T mean(Acc<T> sum, std::size_t count) {
  if constexpr (std::is_floating_point_v<T>) return sum / static_cast<T>(count);
  else return static_cast<T>(sum / static_cast<Acc<T>>(count));
}

}  // namespace ondrel_frame::dataframe::group_sums
