#include "rovezi_rador/ts_anomaly.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/internal/sums.hpp"
#include "rovezi_rador/internal/window_units.hpp"
#include "rovezi_rador/timeseries/basics.hpp"

namespace rovezi_rador::ts_anomaly {

namespace {

double as_f64(std::size_t n) noexcept { return static_cast<double>(n); }

constexpr double kEulerGamma = 0.5772156649;
// The EWMA score of a change while the running variance is still 0.
constexpr double kUnseenChangeScore = 1e12;
// A feature spreading less than this, relative to its own magnitude, cannot
// be split (see min_spreads).
constexpr double kMinSpread = 1e-15;
constexpr std::size_t kMaxSubsample = 256;

AnomalyResult flag_above(std::vector<double> scores, double threshold) {
  AnomalyResult r;
  for (std::size_t i = 0; i < scores.size(); ++i)
    if (scores[i] > threshold) r.anomaly_indices.push_back(i);
  r.scores = std::move(scores);
  r.threshold = threshold;
  return r;
}

constexpr double kPlainHigh = 0x1.0p256, kPlainLow = 0x1.0p-256;

// Below these squared deviations a window of f values takes the careful path
// (score_near_constant): `sliver` times its squared mean, the most that the
// rounding of the mean of f equal values leaves (internal::rounding_sliver),
// and `floor`, above the most that f values of magnitudes below 2^-256 can
// spread (f 2^-510).
struct Floors {
  double sliver, floor;
  explicit Floors(std::size_t f) : sliver(internal::rounding_sliver(f)), floor(as_f64(f) * 0x1.0p-508) {}
};

// The z-score of a window with (nearly) no spread: 0 where its values are all
// equal or there is no spread to divide by. `far` is set where its largest
// magnitude lies in (0, 2^-256): in the unit 1 it would lose its spread.
[[gnu::noinline]] double score_near_constant(double x, const double* w, std::size_t f, double mean, double sum_sq,
                                             bool& far) noexcept {
  double big = 0.0;
  for (std::size_t j = 0; j < f; ++j) big = std::max(big, std::abs(w[j]));  // NaN enters as nothing
  if (big > 0.0 && big < kPlainLow) far = true;
  if (f <= 1) return 0.0;
  const double var = sum_sq / as_f64(f - 1);
  if (!(var > 0.0) || internal::all_equal({w, f})) return 0.0;
  return std::abs(x - mean) / std::sqrt(var);
}

// The z-score of x in a window of f values starting at w, with mean `mean`
// and squared deviations `sum_sq`; `floors` are those of f.
inline double zscore_of(double x, const double* w, std::size_t f, double mean, double sum_sq, const Floors& floors,
                        bool& far) noexcept {
  if (sum_sq > std::max(floors.sliver * (mean * mean), floors.floor))
    return std::abs(x - mean) / std::sqrt(sum_sq / as_f64(f - 1));
  return score_near_constant(x, w, f, mean, sum_sq, far);
}

// The z-score of point i over the values [lo, hi), summed in order.
double zscore_at(std::span<const double> x, std::size_t i, std::size_t lo, std::size_t hi, bool& far) noexcept {
  const std::size_t f = hi - lo;
  double s = 0.0;
  for (std::size_t j = lo; j < hi; ++j) s += x[j];
  const double mean = s / as_f64(f);
  double ss = 0.0;
  for (std::size_t j = lo; j < hi; ++j) {
    const double dv = x[j] - mean;
    ss += dv * dv;
  }
  return zscore_of(x[i], x.data() + lo, f, mean, ss, Floors(f), far);
}

// Full windows of `len` values for kLanes neighbouring points side by side:
// each lane sums its own window in order, so the result is that of one window
// at a time.
constexpr std::size_t kLanes = 8;
void zscore_block(const double* x, std::size_t first, std::size_t h, std::size_t len, const Floors& floors,
                  double* out, bool& far) noexcept {
  const double* w0 = x + first - h;  // lane k's window starts at w0 + k
  double s[kLanes] = {};
  for (std::size_t j = 0; j < len; ++j)
    for (std::size_t k = 0; k < kLanes; ++k) s[k] += w0[j + k];
  double mean[kLanes], ss[kLanes] = {};
  for (std::size_t k = 0; k < kLanes; ++k) mean[k] = s[k] / as_f64(len);
  for (std::size_t j = 0; j < len; ++j)
    for (std::size_t k = 0; k < kLanes; ++k) {
      const double dv = w0[j + k] - mean[k];
      ss[k] += dv * dv;
    }
  // Lanes whose spread lies above both floors (all of them, in most blocks)
  // are scored side by side; the others on the careful path.
  bool spread[kLanes];
  bool all = true;
  for (std::size_t k = 0; k < kLanes; ++k) {
    spread[k] = ss[k] > std::max(floors.sliver * (mean[k] * mean[k]), floors.floor);
    all &= spread[k];
  }
  const double steps = as_f64(len - 1);
  if (all) {
    for (std::size_t k = 0; k < kLanes; ++k) out[k] = std::abs(x[first + k] - mean[k]) / std::sqrt(ss[k] / steps);
    return;
  }
  for (std::size_t k = 0; k < kLanes; ++k)
    out[k] = spread[k] ? std::abs(x[first + k] - mean[k]) / std::sqrt(ss[k] / steps)
                       : score_near_constant(x[first + k], w0 + k, len, mean[k], ss[k], far);
}

// The z-scores of points [p0, p1) of a series of n values, whose windows hold
// the values within h of them; x[j] is value a + j. Points whose window is cut
// by an end are scored one at a time; those whose window holds 2h + 1 values,
// a block at a time. Returns whether a window's largest magnitude lies in
// (0, 2^-256).
bool score_range(const double* x, std::size_t a, std::size_t n, std::size_t h, std::size_t p0, std::size_t p1,
                 double* scores) {
  const std::span<const double> held(x, internal::window_around(p1 - 1, h, h, n).second - a);
  const std::size_t interior_end = std::min(p1, n > h ? n - h : 0);  // past the last point with a whole window
  const Floors floors(2 * h + 1);
  bool far = false;
  base::CancelCounter cancel;
  for (std::size_t i = p0; i < p1;) {
    if (i >= h && i + kLanes <= interior_end) {
      cancel.add(kLanes * (2 * h + 1));
      zscore_block(x, i - a, h, 2 * h + 1, floors, scores + i, far);
      i += kLanes;
    } else {
      const auto [lo, hi] = internal::window_around(i, h, h, n);
      cancel.add(hi - lo);
      scores[i] = zscore_at(held, i - a, lo - a, hi - a, far);
      ++i;
    }
  }
  return far;
}

// The z-scores of points [p0, p1). z-scores do not depend on the unit of the
// series: in that of the largest magnitude those windows hold, their squares
// stay inside the double range. Windows far below that unit (ordinary values
// beside one huge value) would lose their spread there, so their runs of
// points are scored again in a unit of their own; each such unit lies more
// than 2^256 below the last.
void score_points(std::span<const double> given, std::size_t h, std::size_t p0, std::size_t p1, double* scores) {
  const std::size_t n = given.size();
  const std::size_t a = internal::window_around(p0, h, h, n).first;
  int e = 0;
  {
    const internal::InUnit unit =
        internal::in_own_unit(given.subspan(a, internal::window_around(p1 - 1, h, h, n).second - a));
    e = unit.e;
    score_range(unit.values.data(), a, n, h, p0, p1, scores);  // the far windows are found below
  }
  for (const auto& [r0, r1] : internal::runs_far_below(given, p0, p1, h, h, e)) score_points(given, h, r0, r1, scores);
}

// Whether no value reaches 2^256 in magnitude (NaN counts as below): two
// values at a time side by side.
bool below_plain_high(const double* v, std::size_t count) {
  typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
  typedef double PairU __attribute__((vector_size(2 * sizeof(double)), aligned(sizeof(double)), may_alias));
  typedef std::int64_t Bits __attribute__((vector_size(2 * sizeof(double))));
  const Bits magnitude = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()};
  Pair big[2] = {{0.0, 0.0}, {0.0, 0.0}};
  double b = 0.0;
  base::in_runs(count, internal::kCancelBlock, [&](std::size_t i0, std::size_t i1) {
    std::size_t i = i0;
    for (; i + 4 <= i1; i += 4)
      for (std::size_t k = 0; k < 2; ++k) {
        const Pair m = std::bit_cast<Pair>(std::bit_cast<Bits>(Pair(*reinterpret_cast<const PairU*>(v + i + 2 * k))) &
                                           magnitude);
        big[k] = m > big[k] ? m : big[k];
      }
    for (; i < i1; ++i) b = std::max(b, std::abs(v[i]));
  });
  for (std::size_t k = 0; k < 2; ++k) b = std::max({b, big[k][0], big[k][1]});
  return b < kPlainHigh;
}

// The running mean and variance of the EWMA detector are held in a unit 2^e
// that follows the series: the mean as mean * 2^e, the variance as
// var * 2^(2e). The scores are free of units, so every step is the same
// whatever the unit, and the unit moves only where the magnitude of the step
// (the new value, the mean, the standard deviation) leaves the 2^±256 around
// it: the squares of deviations then stay far inside the double range, before
// and after one huge value alike. Ordinary series stay in the unit 1 (e = 0),
// where the values are taken as they are. The exponent e is held beside it.
struct EwmaState {
  double mean = 0.0, var = 0.0;
};

// The score of x (in the unit) against the standard deviation sd (in the unit
// `moved` powers of two above it), then the state updated with x; a value
// equal to the mean leaves it where it is (as on the plain path).
double ewma_update(EwmaState& s, double x, double alpha, double sd, int moved) noexcept {
  const double d = x - s.mean;
  const double ad = std::abs(d);
  double score = ad > 0.0 ? kUnseenChangeScore : 0.0;
  if (sd > 0.0) score = moved == 0 ? ad / sd : std::ldexp(ad / sd, -moved);
  if (d != 0.0) s.mean = s.mean * (1.0 - alpha) + x * alpha;
  s.var = s.var * (1.0 - alpha) + (alpha * d) * d;
  return score;
}

// Takes the unit of the largest magnitude of the step where that lies outside
// 2^±256 of the current unit: 1 when it lies within 2^±256 of 1, otherwise its
// own power of two. Zeros, NaN and infinities have no magnitude to follow.
void move_to_unit(EwmaState& s, int& e, double given) noexcept {
  constexpr int kNone = std::numeric_limits<int>::min(), kReach = internal::kPlainReach;
  int top = kNone;
  if (given != 0.0 && std::isfinite(given)) top = std::ilogb(given);
  if (s.mean != 0.0 && std::isfinite(s.mean)) top = std::max(top, std::ilogb(s.mean) + e);
  if (s.var > 0.0 && std::isfinite(s.var)) top = std::max(top, std::ilogb(s.var) / 2 + e);
  if (top == kNone || (top - e >= -kReach && top - e < kReach)) return;
  const int to = top >= -kReach && top < kReach ? 0 : top;
  s.mean = std::ldexp(s.mean, e - to);
  s.var = std::ldexp(s.var, 2 * (e - to));
  e = to;
}

// A step in the unit 2^e, which moves first where the step needs it. The
// standard deviation is taken in the unit before a move (the variance brought
// over could lose its digits), the deviation in the new one.
EwmaState step_in_units(EwmaState s, int& e, double given, double alpha, double& score) noexcept {
  const double sd = s.var > 0.0 ? std::sqrt(s.var) : 0.0;
  const int before = e;
  move_to_unit(s, e, given);
  score = ewma_update(s, e == 0 ? given : std::ldexp(given, -e), alpha, sd, before - e);
  return s;
}

// Largest window score over the windows holding each point: point p lies in
// windows max(0, p - w + 1) .. min(p, m - 1).
std::vector<double> point_maxima(const std::vector<double>& window_scores, std::size_t n, std::size_t w) {
  const std::size_t m = window_scores.size();
  std::vector<double> out(n, 0.0);
  std::deque<std::size_t> best;  // window indices, scores decreasing
  std::size_t next = 0;
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t last = std::min(p, m - 1);
    for (; next <= last; ++next) {
      while (!best.empty() && window_scores[best.back()] <= window_scores[next]) best.pop_back();
      best.push_back(next);
    }
    const std::size_t first = p + 1 >= w ? p + 1 - w : 0;
    while (best.front() < first) best.pop_front();
    out[p] = std::max(0.0, window_scores[best.front()]);
  }
  return out;
}

std::size_t ceil_log2(std::size_t m) noexcept {
  std::size_t k = 0;
  while (k < 64 && (std::size_t{1} << k) < m) ++k;
  return k;
}

struct TreeBuilder {
  voveve_zida::random::Rng& rng;
  std::span<const FeatureVector> features;
  std::size_t depth_limit;
  std::span<const double> min_spread;
  IsoTree tree;

  std::uint32_t add_node() {
    const auto i = static_cast<std::uint32_t>(tree.nodes.size());
    tree.nodes.push_back({0.0, 0, {i, i}});
    tree.path.push_back(0.0);
    tree.size.push_back(0);
    return i;
  }

  std::uint32_t leaf(std::uint32_t node, std::size_t size, std::size_t depth) {
    tree.size[node] = size;
    tree.path[node] = as_f64(depth) + average_path_length(size);
    tree.depth = std::max(tree.depth, depth);
    return node;
  }

  std::uint32_t build(const std::vector<std::size_t>& entries, std::size_t depth) {
    const std::uint32_t node = add_node();
    if (entries.size() <= 1 || depth >= depth_limit) return leaf(node, entries.size(), depth);
    const auto f = static_cast<std::size_t>(rng.next_u64() % min_spread.size());
    double lo = features[entries[0]][f], hi = lo;
    for (std::size_t e : entries) {
      const double v = features[e][f];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    const double spread = hi - lo;
    if (spread < min_spread[f] || spread == 0.0) return leaf(node, entries.size(), depth);
    const double threshold = lo + rng.next_f64() * (hi - lo);
    std::vector<std::size_t> left, right;
    for (std::size_t e : entries) (features[e][f] < threshold ? left : right).push_back(e);
    if (left.empty() || right.empty()) return leaf(node, entries.size(), depth);
    const std::uint32_t l = build(left, depth + 1);
    const std::uint32_t r = build(right, depth + 1);
    tree.nodes[node] = {threshold, static_cast<std::uint32_t>(f), {l, r}};
    return node;
  }
};

// Adds every window's path length in `tree` to its sum. Walks of kWalkLanes
// windows advance side by side: their steps do not depend on each other, so
// the loads of one hide the latency of the others.
constexpr std::size_t kWalkLanes = 8;
void add_path_lengths(const IsoTree& tree, std::span<const FeatureVector> features, std::vector<double>& sums) {
  const std::size_t m = features.size();
  base::CancelCounter cancel;
  std::size_t i = 0;
  for (; i + kWalkLanes <= m; i += kWalkLanes) {
    cancel.add(kWalkLanes * (tree.depth + 1));
    std::uint32_t at[kWalkLanes] = {};
    for (std::size_t s = 0; s < tree.depth; ++s)
      for (std::size_t k = 0; k < kWalkLanes; ++k) at[k] = tree.step(at[k], features[i + k]);
    for (std::size_t k = 0; k < kWalkLanes; ++k) sums[i + k] += tree.path[at[k]];
  }
  for (; i < m; ++i) sums[i] += tree.path[tree.leaf_of(features[i])];
}
}  // namespace

AnomalyResult zscore_anomaly(std::span<const double> given, std::size_t window_size, double threshold) {
  if (given.empty()) throw StatsError::empty_input();
  if (window_size < 3) throw StatsError::invalid_parameter("window_size", "must be >= 3");
  if (!(threshold > 0.0)) throw StatsError::invalid_parameter("threshold", "must be > 0");
  const std::size_t n = given.size(), h = window_size / 2;
  std::vector<double> scores(n);
  // Ordinary series (magnitudes below 2^256, no window's largest in
  // (0, 2^-256)) are in the unit 1 with no window far below it: they are
  // scored as they are, a stretch at a time, each stretch's values checked
  // just before its windows read them. The first value or window outside
  // sends the whole series to the units.
  constexpr std::size_t kStretch = std::size_t{1} << 12;
  std::size_t checked = 0;
  bool plain = true;
  for (std::size_t p0 = 0; p0 < n && plain; p0 += kStretch) {
    const std::size_t p1 = std::min(n, p0 + kStretch);
    const std::size_t upto = internal::window_around(p1 - 1, h, h, n).second;
    plain = below_plain_high(given.data() + checked, upto - checked);
    checked = upto;
    if (plain) plain = !score_range(given.data(), 0, n, h, p0, p1, scores.data());
  }
  if (!plain) score_points(given, h, 0, n, scores.data());
  return flag_above(std::move(scores), threshold);
}

AnomalyResult ewma_anomaly(std::span<const double> x, double alpha, double n_sigma) {
  if (x.empty()) throw StatsError::empty_input();
  if (!(alpha > 0.0 && alpha < 1.0)) throw StatsError::invalid_parameter("alpha", "must be in (0.0, 1.0)");
  if (!(n_sigma > 0.0)) throw StatsError::invalid_parameter("n_sigma", "must be > 0");
  const std::size_t n = x.size();
  std::vector<double> scores(n);
  scores[0] = 0.0;
  EwmaState state;
  int e = 0;
  move_to_unit(state, e, x[0]);
  state.mean = e == 0 ? x[0] : std::ldexp(x[0], -e);
  // Ordinary series are taken as they are to the end; the first step that is
  // not plain hands the rest to the steps in units.
  std::size_t i = 1;
  if (e == 0) {
    double mean = state.mean, var = 0.0;
    bool plain = true;
    for (std::size_t i0 = 1; i0 < n && plain; i0 += internal::kCancelBlock) {
      if (i0 != 1) base::check_cancel();
      const std::size_t i1 = std::min(n, i0 + internal::kCancelBlock);
      for (i = i0; i < i1; ++i) {
        const double xi = x[i];
        // The largest magnitude of the step: plain inside 2^±256, or 0.
        const double sd = std::sqrt(var);
        const double top = std::max(std::max(std::abs(xi), std::abs(mean)), sd);  // NaN as not plain
        if (!((top < kPlainHigh) & ((top >= kPlainLow) | (top == 0.0)))) {
          plain = false;
          break;
        }
        const double d = xi - mean;
        const double ad = std::abs(d);
        scores[i] = var > 0.0 ? ad / sd : (ad > 0.0 ? kUnseenChangeScore : 0.0);
        // A value equal to the mean leaves it where it is, as the weighted
        // sum would in exact arithmetic (its rounding could move it off by a
        // unit in the last place, and a constant series read as changing).
        if (d != 0.0) mean = mean * (1.0 - alpha) + xi * alpha;
        var = var * (1.0 - alpha) + (alpha * d) * d;
      }
    }
    state = {mean, var};
  }
  base::CancelCounter cancel;
  for (; i < n; ++i) {
    cancel.add();
    state = step_in_units(state, e, x[i], alpha, scores[i]);
  }
  return flag_above(std::move(scores), n_sigma);
}

AnomalyResult seasonal_anomaly(std::span<const double> given, std::size_t period, double n_sigma) {
  if (given.empty()) throw StatsError::empty_input();
  if (!(n_sigma > 0.0)) throw StatsError::invalid_parameter("n_sigma", "must be > 0");
  // The residuals' spread formed in the unit of the series' largest
  // magnitude; the scores and the threshold are brought back to the data's.
  const internal::InUnit unit = internal::in_own_unit(given);
  const std::span<const double> x = unit.values;
  const std::vector<double> resid = timeseries::seasonal_decompose(x, period).residual;
  double sum = 0.0;
  std::size_t count = 0;
  for (double r : resid)
    if (std::isfinite(r)) {
      sum += r;
      ++count;
    }
  if (count == 0) throw StatsError::insufficient_data(1, 0);
  if (count == 1) throw StatsError::insufficient_data(2, 1);
  const double mean = sum / as_f64(count);
  double ss = 0.0;
  for (double r : resid)
    if (std::isfinite(r)) {
      const double dv = r - mean;
      ss += dv * dv;
    }
  const double threshold = n_sigma * std::sqrt(ss / as_f64(count - 1));
  std::vector<double> scores(x.size(), 0.0);
  for (std::size_t i = 0; i < resid.size(); ++i)
    if (std::isfinite(resid[i])) scores[i] = std::abs(resid[i]);
  // A non-finite residual scores 0, which no threshold (>= 0) is below.
  AnomalyResult r = flag_above(std::move(scores), threshold);
  if (unit.e != 0) {
    for (double& v : r.scores) v = std::ldexp(v, unit.e);
    r.threshold = std::ldexp(r.threshold, unit.e);
  }
  return r;
}

FeatureVector window_features(std::span<const double> w) noexcept {
  const std::size_t len = w.size();
  double s = 0.0, lo = w[0], hi = w[0];
  for (double v : w) {
    s += v;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  const double mean = s / as_f64(len);
  double ss = 0.0;
  for (double v : w) {
    const double dv = v - mean;
    ss += dv * dv;
  }
  const double steps = as_f64(len - 1);
  // Equal values have no spread, whatever the rounding of their mean.
  const double sd = lo == hi && std::isfinite(mean) ? 0.0 : std::sqrt(ss / steps);
  return {mean, sd, hi - lo, (w[len - 1] - w[0]) / steps};
}

double average_path_length(std::size_t s) noexcept {
  if (s <= 1) return 0.0;
  const double sf = as_f64(s);
  return 2.0 * (std::log(sf - 1.0) + kEulerGamma) - 2.0 * (sf - 1.0) / sf;
}

std::array<double, kWindowFeatures> min_spreads(std::span<const FeatureVector> features) {
  std::array<double, kWindowFeatures> largest{};
  base::CancelCounter cancel;
  for (const FeatureVector& v : features) {
    cancel.add(kWindowFeatures);
    for (std::size_t f = 0; f < kWindowFeatures; ++f) largest[f] = std::max(largest[f], std::abs(v[f]));
  }
  std::array<double, kWindowFeatures> out{};
  for (std::size_t f = 0; f < kWindowFeatures; ++f) {
    if (!(largest[f] > 0.0) || !std::isfinite(largest[f])) continue;  // only a zero spread is too small
    int e = 0;
    std::frexp(largest[f], &e);  // largest in [2^(e-1), 2^e)
    out[f] = std::ldexp(kMinSpread, e - 1);
  }
  return out;
}

IsoTree build_iso_tree(voveve_zida::random::Rng& rng, std::span<const FeatureVector> features,
                       std::span<const std::size_t> sample, std::size_t depth_limit,
                       std::span<const double> min_spread) {
  TreeBuilder b{rng, features, depth_limit, min_spread, {}};
  b.build(std::vector<std::size_t>(sample.begin(), sample.end()), 0);
  return std::move(b.tree);
}

double path_length(const IsoTree& tree, const FeatureVector& point) noexcept {
  return tree.path[tree.leaf_of(point)];
}

AnomalyResult isolation_forest_anomaly(std::span<const double> x, std::size_t w, std::size_t n_trees,
                                       double contamination, std::uint64_t seed) {
  if (x.empty()) throw StatsError::empty_input();
  if (w < 2) throw StatsError::invalid_parameter("window_size", "must be >= 2");
  if (n_trees == 0) throw StatsError::invalid_parameter("n_trees", "must be >= 1");
  if (!(contamination > 0.0 && contamination <= 0.5))
    throw StatsError::invalid_parameter("contamination", "must be in (0.0, 0.5]");
  const std::size_t n = x.size();
  if (n < w) throw StatsError::insufficient_data(w, n);
  // Sorting the scores and the extremes of the window features need an order.
  for (double v : x)
    if (std::isnan(v)) throw StatsError::invalid_parameter("data", "must not contain NaN");

  const std::size_t m = n - w + 1;
  const std::size_t psi = std::min(m, kMaxSubsample);
  // The forest counted as if every tree were kept: a tree holds at most
  // 2 psi - 1 nodes, each with its path length and size. Trees are dropped
  // once they have scored, but a count of trees no machine could hold is a
  // run of hours, refused before the first tree.
  constexpr std::uint64_t kNodeBytes = sizeof(IsoTree::Node) + sizeof(double) + sizeof(std::size_t);
  base::require_memory(base::bytes_for(base::bytes_for(n_trees, 2 * psi - 1), kNodeBytes),
                       "an isolation forest of " + std::to_string(n_trees) + " trees of up to " +
                           std::to_string(2 * psi - 1) + " nodes");
  // The scores depend on the features only through comparisons and spreads
  // relative to them, so the series is first brought to a largest magnitude
  // in [1, 2) by a power of two (exact): squared deviations neither overflow
  // nor underflow at any scale, and the forest is the same at every one.
  base::require_memory(base::bytes_for(n, sizeof(double)), "the series brought to unit scale");
  std::vector<double> unit(x.begin(), x.end());
  double largest = 0.0;
  for (double v : unit)
    if (std::isfinite(v)) largest = std::max(largest, std::abs(v));
  if (largest > 0.0) {
    int e = 0;
    std::frexp(largest, &e);
    for (double& v : unit) v = std::ldexp(v, 1 - e);
  }
  std::vector<FeatureVector> features(m);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < m; ++i) {
    cancel.add(w);
    features[i] = window_features(std::span<const double>(unit).subspan(i, w));
  }

  const std::array<double, kWindowFeatures> min_spread = min_spreads(features);
  const std::size_t depth_limit = std::max<std::size_t>(ceil_log2(m), 1);
  const double c_m = average_path_length(m);
  voveve_zida::random::Rng rng(seed);
  std::vector<double> path_sum(m, 0.0);
  std::vector<std::size_t> sample(psi);
  // Each tree scores every window and is dropped: the sums still add tree
  // after tree, and only one tree is held at a time.
  for (std::size_t t = 0; t < n_trees; ++t) {
    base::check_cancel();
    for (std::size_t& s : sample) s = static_cast<std::size_t>(rng.next_u64() % m);
    const IsoTree tree = build_iso_tree(rng, features, sample, depth_limit, min_spread);
    add_path_lengths(tree, features, path_sum);
  }
  std::vector<double> window_scores(m);
  const double trees = as_f64(n_trees);
  for (std::size_t i = 0; i < m; ++i)
    window_scores[i] = c_m > 0.0 ? std::pow(2.0, -path_sum[i] / trees / c_m) : 0.5;

  AnomalyResult r;
  r.scores = point_maxima(window_scores, n, w);
  std::vector<double> sorted = r.scores;
  const auto k = std::min(static_cast<std::size_t>(std::floor(as_f64(n) * (1.0 - contamination))), n - 1);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
  r.threshold = sorted[k];
  for (std::size_t i = 0; i < n; ++i)
    if (r.scores[i] >= r.threshold) r.anomaly_indices.push_back(i);
  return r;
}

}  // namespace rovezi_rador::ts_anomaly
