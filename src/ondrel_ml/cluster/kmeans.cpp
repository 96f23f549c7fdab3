#include "ondrel_ml/cluster/kmeans.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <utility>

#include "base/cancel.hpp"
#include "ondrel_ml/cluster/centroids.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "ondrel_ml/persist/model_file.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_ml::cluster::kmeans {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Run {
  std::vector<double> centroids;
  double inertia;
};

// One run of Lloyd iterations from the rows the generator picks.
Run lloyd(voveve_zida::random::Rng& rng, const centroids::Assigner& assign, const double* x, std::size_t n,
          std::size_t d, std::size_t k, std::size_t max_iter, double tol) {
  std::vector<double> c(k * d);
  const std::vector<std::size_t> start = centroids::choose_rows(rng, n, k);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = 0; i < d; ++i) c[j * d + i] = x[start[j] * d + i];
  std::vector<std::size_t> labels(n, 0);
  std::vector<double> next(k * d);
  std::vector<std::size_t> counts(k);
  for (std::size_t it = 0; it < max_iter; ++it) {
    base::check_cancel();
    std::fill(next.begin(), next.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0);
    assign(c.data(), k, labels.data(), next.data(), counts.data());
    for (std::size_t j = 0; j < k; ++j) {
      double* dst = next.data() + j * d;
      if (counts[j] == 0) {
        std::copy(c.begin() + j * d, c.begin() + (j + 1) * d, dst);
        continue;
      }
      const double cnt = static_cast<double>(counts[j]);
      for (std::size_t i = 0; i < d; ++i) dst[i] /= cnt;
    }
    double shift2 = 0.0;
    for (std::size_t q = 0; q < k * d; ++q) {
      const double t = c[q] - next[q];
      shift2 += t * t;
    }
    c.swap(next);
    if (std::sqrt(shift2) < tol) break;
  }
  double inertia = 0.0;
  for (std::size_t r = 0; r < n; ++r) inertia += centroids::squared_distance(x + r * d, c.data() + labels[r] * d, d);
  return {std::move(c), inertia};
}

// Entries up to 2^kSafeExponent in magnitude (and down to its reciprocal,
// for the largest) keep every squared distance of d <= 2^400 columns finite
// and normal.
constexpr int kSafeExponent = 200;

// 0 for values whose largest finite magnitude lies within 2^±kSafeExponent
// (or that hold none but zeros); otherwise the exponent e with that magnitude
// in [2^(e-1), 2^e), whose units bring it into [1/2, 1).
int units_exponent(std::span<const double> v, std::span<const double> w = {}) {
  double big = 0.0;
  base::CancelCounter cancel;
  for (std::span<const double> part : {v, w}) {
    for (std::size_t b = 0; b < part.size(); b += 4096) {
      const std::size_t end = std::min(part.size(), b + 4096);
      cancel.add(end - b);
      for (std::size_t i = b; i < end; ++i) {
        const double a = std::fabs(part[i]);
        if (a != kInf) big = std::max(big, a);
      }
    }
  }
  if (big == 0.0) return 0;
  const int e = std::ilogb(big) + 1;
  return std::abs(e) > kSafeExponent ? e : 0;
}

std::vector<double> scaled_values(std::span<const double> v, int e) {
  internal::require_holdable(v.size(), sizeof(double));
  std::vector<double> out(v.size());
  base::CancelCounter cancel;
  for (std::size_t b = 0; b < v.size(); b += 4096) {
    const std::size_t end = std::min(v.size(), b + 4096);
    cancel.add(end - b);
    for (std::size_t i = b; i < end; ++i) out[i] = std::ldexp(v[i], e);
  }
  return out;
}

Tensor<double> scaled_copy(const Tensor<double>& x, int e) {
  std::vector<double> out = scaled_values(x.data(), e);
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), x.shape()); });
}

// The data's spread: the largest power of two at or below the root of the
// mean column variance (divisor n), or 1 for data without variance. A
// stopping threshold in these units moves with the data's units, exactly for
// a power of two, and stays what it was for data of unit spread.
double spread(const double* x, std::size_t n, std::size_t d) {
  if (d == 0) return 1.0;
  std::vector<double> mean(d, 0.0);
  base::CancelCounter cancel;
  for (std::size_t r = 0; r < n; ++r) {
    cancel.add(d);
    for (std::size_t i = 0; i < d; ++i) mean[i] += x[r * d + i];
  }
  for (double& m : mean) m /= static_cast<double>(n);
  double ss = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    cancel.add(d);
    for (std::size_t i = 0; i < d; ++i) {
      const double t = x[r * d + i] - mean[i];
      ss += t * t;
    }
  }
  const double sd = std::sqrt(ss / (static_cast<double>(n) * static_cast<double>(d)));
  if (!(sd > 0.0) || !std::isfinite(sd)) return 1.0;
  return std::ldexp(1.0, std::ilogb(sd));
}

}  // namespace

KMeans::KMeans(std::size_t n_clusters, std::size_t max_iter, double tol, std::size_t n_init, std::uint64_t seed)
    : n_clusters_(n_clusters), max_iter_(max_iter), tol_(tol), n_init_(n_init), seed_(seed) {
  if (n_clusters == 0) throw MlError::invalid_parameter("n_clusters", "must be at least 1");
  // without a run a fit would keep no centroids
  if (n_init == 0) throw MlError::invalid_parameter("n_init", "must be at least 1");
}

void KMeans::fit(const Tensor<double>& x) {
  internal::require_samples(x);
  const std::size_t n = x.shape()[0], d = x.shape()[1];
  if (n < n_clusters_) throw MlError::invalid_parameter("n_clusters", "more clusters than samples");
  internal::require_finite(x);
  // Data whose squared distances would overflow or underflow is clustered in
  // units of a power of two near its largest entry, which changes no bit of
  // the arithmetic; the centroids come back exactly, the inertia as far as
  // it is representable.
  const int e = units_exponent(x.data());
  std::optional<Tensor<double>> scaled;
  if (e != 0) scaled = scaled_copy(x, -e);
  const Tensor<double>& xs = scaled ? *scaled : x;
  const double shift_tol = tol_ * spread(xs.raw(), n, d);
  std::optional<std::vector<double>> kept;
  double best = kInf;
  voveve_zida::random::Rng rng(seed_);
  const centroids::Assigner assign(xs.raw(), n, d);
  for (std::size_t run = 0; run < n_init_; ++run) {
    Run r = lloyd(rng, assign, xs.raw(), n, d, n_clusters_, max_iter_, shift_tol);
    // The first run is kept whatever its inertia, so that a fit always ends
    // with centroids; a later one replaces it only with a smaller inertia.
    if (!kept || r.inertia < best) {
      best = r.inertia;
      kept = std::move(r.centroids);
    }
  }
  if (kept && e != 0) {
    for (double& c : *kept) c = std::ldexp(c, e);
    best = std::ldexp(best, 2 * e);
  }
  centroids_ = std::move(kept);
  n_features_ = d;
  inertia_ = best;
}

Tensor<double> KMeans::predict(const Tensor<double>& x) const {
  internal::require_fitted(centroids_.has_value());
  internal::require_samples(x);
  internal::require_width(x, n_features_);
  internal::require_finite(x);
  const std::size_t n = x.shape()[0], d = n_features_;
  // Rows and centroids in the units the fit would have used for them.
  const int e = units_exponent(x.data(), *centroids_);
  std::optional<Tensor<double>> xs;
  std::vector<double> cs;
  if (e != 0) {
    xs = scaled_copy(x, -e);
    cs = scaled_values(*centroids_, -e);
  }
  std::vector<std::size_t> labels(n);
  centroids::Assigner(xs ? xs->raw() : x.raw(), n, d)(e != 0 ? cs.data() : centroids_->data(), n_clusters_,
                                                      labels.data());
  std::vector<double> out(labels.begin(), labels.end());
  return Tensor<double>::from_vec(std::move(out), {n});
}

void KMeans::save(const std::string& path) const {
  persist::BinWriter w = persist::BinWriter::create(path, "KMeans");
  w.write_usize(n_clusters_);
  w.write_usize(max_iter_);
  w.write_f64(tol_);
  w.write_usize(n_init_);
  w.write_f64(static_cast<double>(seed_));
  w.write_option_vec_float(centroids_);
  w.write_usize(n_features_);
  w.write_option_float(inertia_);
  w.finish();
}

KMeans KMeans::load(const std::string& path) {
  persist::BinReader r = persist::BinReader::open(path, "KMeans");
  KMeans m;
  m.n_clusters_ = r.read_usize();
  m.max_iter_ = r.read_usize();
  m.tol_ = r.read_f64();
  m.n_init_ = r.read_usize();
  m.seed_ = internal::saturating_u64(r.read_f64());
  m.centroids_ = r.read_option_vec_float();
  m.n_features_ = r.read_usize();
  m.inertia_ = r.read_option_float();
  if (m.n_clusters_ == 0 || m.n_init_ == 0) throw persist::invalid_file();
  if (m.centroids_) {
    std::size_t cells = 0;
    if (__builtin_mul_overflow(m.n_clusters_, m.n_features_, &cells) || cells != m.centroids_->size())
      throw persist::invalid_file();
  }
  return m;
}

}  // namespace ondrel_ml::cluster::kmeans
