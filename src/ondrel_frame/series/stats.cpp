#include "ondrel_frame/series/stats.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/sort.hpp"
#include "ondrel_frame/error.hpp"

namespace ondrel_frame::series::stats {

namespace {

// The running mean after value x: a value equal to the mean shown last leaves
// it as it is, so that a run of equal values shows that value exactly rather
// than the ratio of the weighted sums, which rounding can move by an ulp.
double shown_mean(double num, double den, double x, double last) noexcept {
  return x == last ? x : num / den;
}

}  // namespace

Series<double> ewm_mean(const Series<double>& s, double alpha) {
  // Written so that NaN fails it too.
  if (!(alpha > 0.0 && alpha <= 1.0)) throw error::FrameError::invalid_argument("alpha must be in (0, 1]");
  const double d = 1.0 - alpha;
  const std::size_t n = s.data.size();
  std::vector<double> out(n, 0.0);
  if (!s.null_mask) {
    if (n > 0) {
      double num = s.data[0], den = 1.0;
      out[0] = num;
      for (std::size_t i = 1; i < n; ++i) {
        num = num * d + s.data[i];
        den = den * d + 1.0;
        out[i] = shown_mean(num, den, s.data[i], out[i - 1]);
      }
    }
    return Series<double>(s.name(), std::move(out));
  }
  Mask nulls(n, 1);
  bool started = false;
  double num = 0.0, den = 0.0;
  double shown = 0.0;  // the mean shown last
  for (std::size_t i = 0; i < n; ++i) {
    const bool null = s.is_null(i);
    if (!started) {
      if (null) continue;
      started = true;
      num = s.data[i];
      den = 1.0;
      out[i] = num;
      shown = num;
      nulls[i] = 0;
      continue;
    }
    nulls[i] = 0;
    if (null) {
      // A null row shows the mean shown last, then ages every earlier value
      // by one step. Aging leaves the ratio of the weighted sums as it was,
      // but for rounding, and can bring the weights to zero (at once for
      // alpha 1, by underflow for a small 1 - alpha), where 0 / 0 would show.
      out[i] = shown;
      num *= d;
      den *= d;
    } else {
      num = num * d + s.data[i];
      den = den * d + 1.0;
      out[i] = shown_mean(num, den, s.data[i], shown);
    }
    shown = out[i];
  }
  if (std::find(nulls.begin(), nulls.end(), 1) == nulls.end()) return Series<double>(s.name(), std::move(out));
  return Series<double>::with_nulls(s.name(), std::move(out), std::move(nulls));
}

double sum(const Series<double>& s) noexcept {
  double total = 0.0;
  if (!s.null_mask) {
    for (double v : s.data) total += v;
    return total;
  }
  for (std::size_t i = 0; i < s.data.size(); ++i)
    if (!s.is_null(i)) total += s.data[i];
  return total;
}

double mean(const Series<double>& s) noexcept {
  const double k = static_cast<double>(s.len() - s.null_count());
  return k == 0 ? std::nan("") : sum(s) / k;
}

namespace {

template <class Better>
std::optional<double> extreme(const Series<double>& s, Better better) noexcept {
  std::optional<double> best;
  for (std::size_t i = 0; i < s.data.size(); ++i) {
    if (s.is_null(i)) continue;
    const double v = s.data[i];
    // Comparisons with NaN are false: a NaN never replaces the running value.
    if (!best || better(v, *best)) best = v;
  }
  return best;
}

}  // namespace

std::optional<double> min(const Series<double>& s) noexcept {
  return extreme(s, [](double v, double b) { return v < b; });
}

std::optional<double> max(const Series<double>& s) noexcept {
  return extreme(s, [](double v, double b) { return v > b; });
}

// A comparison that calls NaN equal to every number is no order at all once
// NaN is mixed with numbers; so NaN rows go last, in input order, and the
// others are sorted stably by a proper order.
Series<double> sorted(const Series<double>& s, bool ascending) {
  return s.take(base::sort::stable_order(s.data, ascending));
}

}  // namespace ondrel_frame::series::stats
