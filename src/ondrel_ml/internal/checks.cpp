#include "ondrel_ml/internal/checks.hpp"


#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>
#include <set>
#include <string>

#include "base/memory.hpp"
#include "base/sort.hpp"
#include "ondrel_ml/internal/bits_map.hpp"

namespace ondrel_ml::internal {

std::vector<double> label_set(std::span<const double> labels) {
  // Kept labels lie at least the tolerance apart, so a label within the
  // tolerance of any kept one is within it of its nearest kept neighbour:
  // an ordered set answers what a scan of every kept label would, and the
  // exact-value cache skips even that for a label seen before.
  std::vector<double> kept;
  std::set<double> ordered;
  BitsMap seen;
  for (double a : labels) {
    if (std::isnan(a)) {
      kept.push_back(a);
      continue;
    }
    if (seen.find(a)) continue;
    seen.insert(a, 0);
    auto it = ordered.lower_bound(a);
    if (it != ordered.end() && same_label(*it, a)) continue;
    if (it != ordered.begin() && same_label(*std::prev(it), a)) continue;
    ordered.insert(it, a);
    kept.push_back(a);
  }
  const std::vector<std::size_t> order = base::sort::stable_order(kept, true);
  std::vector<double> classes;
  classes.reserve(kept.size());
  for (std::size_t i : order) classes.push_back(kept[i]);
  return classes;
}

std::size_t find_class(std::span<const double> classes, double x) noexcept {
  if (std::isnan(x)) return npos;
  const std::size_t k = classes.size();
  // Within the ordered prefix, the classes within the tolerance of x form one
  // run around x's insertion point; the first class of that run is the answer.
  const auto begin = classes.begin();
  const std::size_t at = static_cast<std::size_t>(std::lower_bound(begin, begin + static_cast<std::ptrdiff_t>(k), x) - begin);
  std::size_t j = at;
  while (j > 0 && same_label(classes[j - 1], x)) --j;
  if (j < at) return j;
  if (at < k && same_label(classes[at], x)) return at;
  return npos;
}

namespace {

// Which values a scan stops at.
enum class Stop : std::uint8_t { NaN, Infinity, NonFinite };

// Bit 63 of stop_bit<S>(a) is set exactly when a scan for S stops at a. The
// bits of |a| are compared with those of infinity (all below 2^63) by an
// unsigned subtraction that wraps past 0: integer steps only, which the
// compiler vectorises, where it leaves a loop of floating comparisons scalar.
template <Stop S>
inline std::uint64_t stop_bit(double a) noexcept {
  constexpr std::uint64_t kMagnitude = 0x7fffffffffffffffu, kInfinity = 0x7ff0000000000000u;
  const std::uint64_t m = std::bit_cast<std::uint64_t>(a) & kMagnitude;
  if constexpr (S == Stop::NaN) return kInfinity - m;  // m above infinity's bits
  if constexpr (S == Stop::Infinity) return (m ^ kInfinity) - 1;  // m equal to them
  return (kInfinity - 1) - m;  // m at or above them
}

// The position of the first value of v the scan stops at, or npos. Blocks are
// tested with a branch-free reduction; only a block that holds such a value
// is searched for its first one.
template <Stop S>
std::size_t first_stop(std::span<const double> v) {
  constexpr std::size_t kBlock = 4096;
  base::CancelCounter cancel;
  for (std::size_t b = 0; b < v.size(); b += kBlock) {
    const std::size_t e = std::min(v.size(), b + kBlock);
    cancel.add(e - b);
    std::uint64_t any = 0;
    for (std::size_t i = b; i < e; ++i) any |= stop_bit<S>(v[i]);
    if (!(any >> 63)) continue;
    std::size_t i = b;
    while (!(stop_bit<S>(v[i]) >> 63)) ++i;
    return i;
  }
  return npos;
}

std::size_t first_stop(std::span<const double> v, Stop stop) {
  switch (stop) {
    case Stop::NaN:
      return first_stop<Stop::NaN>(v);
    case Stop::Infinity:
      return first_stop<Stop::Infinity>(v);
    case Stop::NonFinite:
      break;
  }
  return first_stop<Stop::NonFinite>(v);
}

std::size_t width_of(const Tensor<double>& x) noexcept {
  return x.ndim() >= 2 && x.shape()[1] > 0 ? x.shape()[1] : 1;
}

[[noreturn]] void refuse_x(const Tensor<double>& x, std::size_t at) {
  const std::size_t p = width_of(x);
  throw MlError::non_finite_x(!std::isnan(x.data()[at]), at / p, at % p);
}

void refuse_x_at_first(const Tensor<double>& x, Stop stop) {
  const std::size_t at = first_stop(x.data(), stop);
  if (at != npos) refuse_x(x, at);
}

}  // namespace

void require_finite(const Tensor<double>& x) { refuse_x_at_first(x, Stop::NonFinite); }

void require_no_infinity(const Tensor<double>& x) { refuse_x_at_first(x, Stop::Infinity); }

void require_finite_targets(std::span<const double> v) {
  const std::size_t at = first_stop(v, Stop::NonFinite);
  if (at != npos) throw MlError::non_finite_y(!std::isnan(v[at]), at);
}

void report_in_callers_x(const MlError& e, const Tensor<double>& x) {
  const MlError::NonFinite* refused = e.as<MlError::NonFinite>();
  if (!refused || refused->targets || !refused->source.empty()) return;
  std::size_t at = first_stop(x.data(), refused->infinite ? Stop::Infinity : Stop::NaN);
  if (at == npos) at = first_stop(x.data(), Stop::NonFinite);
  if (at != npos) refuse_x(x, at);
}

void refuse_target_shape(std::span<const std::size_t> shape) {
  std::string text = "y must be one-dimensional or one column, got shape [";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  throw MlError::refused(text + "]");
}

void report_as_made(const MlError& e, std::string source) {
  const MlError::NonFinite* refused = e.as<MlError::NonFinite>();
  if (!refused || refused->targets || !refused->source.empty()) return;
  throw MlError::non_finite_in(std::move(source), refused->infinite, refused->row, refused->column);
}

std::size_t holdable_limit(std::size_t elem_size) noexcept {
  if (elem_size == 0) elem_size = 1;
  return static_cast<std::size_t>(base::memory_budget() / elem_size);
}

void require_holdable(std::size_t count, std::size_t elem_size) {
  base::require_memory(base::bytes_for(count, elem_size), "an array of " + std::to_string(count) + " items");
}

void require_rounds_held(std::uint64_t rounds, std::uint64_t trees_per_round, std::uint64_t min_tree_bytes) {
  base::require_memory(base::bytes_for(rounds, base::bytes_for(trees_per_round, min_tree_bytes)),
                       "a boosted model of " + std::to_string(rounds) + " rounds of " + std::to_string(trees_per_round) +
                           (trees_per_round == 1 ? " tree" : " trees"));
}

}  // namespace ondrel_ml::internal
