#include "ondrel_ml/svm/svc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_ml::svm::svc {

namespace {

constexpr double kActive = 1e-12;   // multipliers at or below it add no term to an output
constexpr double kSupport = 1e-8;   // multipliers above it make a support vector
constexpr double kMinStep = 1e-5;   // smaller updates do not count as a change

}  // namespace

// The Gram matrix of the rows, each unordered pair evaluated once.
std::vector<double> gram_matrix(const Kernel& kernel, const Rows& rows) {
  const std::size_t n = rows.size();
  base::require_memory(base::bytes_for(base::bytes_for(n, n), sizeof(double)),
                       "a kernel matrix of " + std::to_string(n) + " x " + std::to_string(n) + " values");
  // Zeros written in runs with a question to the host between them: the
  // matrix can take a good part of a second to clear before its first value.
  std::vector<double> k = voveve_zida::tensor::buffer::generated<double>(n * n, [](std::size_t) { return 0.0; });
  for (std::size_t j = 0; j < n; ++j) {
    base::check_cancel();
    for (std::size_t i = j; i < n; ++i) k[j * n + i] = k[i * n + j] = kernel.compute(rows[j], rows[i]);
  }
  return k;
}

namespace {

// The machine's errors E_m = (f_m + b) - y_m, f_m summing
// (alpha_w * y_w) * K[w][m] over w ascending, multipliers <= 1e-12 left out.
// All outputs at once walk K by rows (K is symmetric), each output's terms
// still added in w order.
class Errors {
 public:
  Errors(const std::vector<double>& k, std::span<const double> y, const std::vector<double>& alpha)
      : k_(k), y_(y), alpha_(alpha), n_(y.size()), all_(y.size()) {}

  double one(std::size_t m, double b) const {
    if (valid_) return all_[m];
    double f = 0.0;
    for (std::size_t w = 0; w < n_; ++w)
      if (!(alpha_[w] <= kActive)) f += alpha_[w] * y_[w] * k_[w * n_ + m];
    return f + b - y_[m];
  }
  const std::vector<double>& all(double b) {
    if (valid_) return all_;
    std::fill(all_.begin(), all_.end(), 0.0);
    double* e = all_.data();
    // All outputs sum n^2 terms: the host is asked every few hundred thousand.
    base::CancelCounter cancel(std::uint64_t{1} << 18);
    for (std::size_t w = 0; w < n_; ++w) {
      if (alpha_[w] <= kActive) continue;
      cancel.add(n_);
      const double coef = alpha_[w] * y_[w];
      const double* row = k_.data() + w * n_;
      for (std::size_t m = 0; m < n_; ++m) e[m] += coef * row[m];
    }
    for (std::size_t m = 0; m < n_; ++m) e[m] = e[m] + b - y_[m];
    valid_ = true;
    return all_;
  }
  // The partner of multiplier i: the first l != i (ascending) whose gap
  // |ei - E_l| is the largest above 0, else `fallback`. A rounded gap grows
  // with E_l above ei and shrinks with it below, so the largest gaps are at
  // the two ends of the errors sorted ascending, and only the runs of equal
  // gaps there are read: the partner a scan of every l picks, without the
  // scan. Non-finite errors are scanned.
  std::size_t partner(std::size_t i, double ei, double b, std::size_t fallback) {
    const std::vector<double>& e = all(b);
    if (!ordered_) {
      finite_ = true;
      for (double v : e) finite_ = finite_ && std::isfinite(v);
      order_.resize(n_);
      for (std::size_t l = 0; l < n_; ++l) order_[l] = l;
      if (finite_) std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t c) { return e[a] < e[c]; });
      ordered_ = true;
    }
    std::size_t j = fallback;
    if (!finite_ || !std::isfinite(ei)) {
      double best = 0.0;
      for (std::size_t l = 0; l < n_; ++l) {
        if (l == i) continue;
        const double gap = std::fabs(ei - e[l]);
        if (gap > best) j = l, best = gap;
      }
      return j;
    }
    const double top = e[order_.back()] - ei, bottom = ei - e[order_.front()];
    const double most = std::max(top, bottom);
    if (!(most > 0.0)) return j;
    j = n_;
    for (std::size_t s = n_; s-- > 0 && e[order_[s]] >= ei && e[order_[s]] - ei == most;)
      if (order_[s] != i) j = std::min(j, order_[s]);
    for (std::size_t s = 0; s < n_ && e[order_[s]] <= ei && ei - e[order_[s]] == most; ++s)
      if (order_[s] != i) j = std::min(j, order_[s]);
    return j == n_ ? fallback : j;
  }

  // The multipliers or the bias changed.
  void invalidate() noexcept { valid_ = ordered_ = false; }

 private:
  const std::vector<double>& k_;
  std::span<const double> y_;
  const std::vector<double>& alpha_;
  std::size_t n_;
  std::vector<double> all_;
  std::vector<std::size_t> order_;  // the outputs by error, ascending, while ordered_
  bool valid_ = false, ordered_ = false, finite_ = true;
};

double decision(const Kernel& kernel, const std::vector<double>& alphas, const Rows& svs,
                const std::vector<double>& labels, double bias, std::span<const double> row) {
  double d = 0.0;
  for (std::size_t s = 0; s < alphas.size(); ++s) d += alphas[s] * labels[s] * kernel.compute(svs[s], row);
  return d + bias;
}

}  // namespace

SmoResult smo_train(const Kernel& kernel, const Rows& rows, std::span<const double> y, double c, double tol,
                    std::uint64_t max_passes) {
  const std::size_t n = rows.size();
  SmoResult res{std::vector<double>(n, 0.0), 0.0};
  if (max_passes == 0 || n == 0) return res;
  const std::vector<double> k = gram_matrix(kernel, rows);
  std::vector<double>& alpha = res.alpha;
  double& b = res.bias;
  Errors errors(k, y, alpha);
  std::uint64_t passes = 0;
  // A step reads a row of errors, and may sum all of them again (n^2 terms).
  base::CancelCounter cancel(std::uint64_t{1} << 14);
  while (passes < max_passes) {
    std::uint64_t changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      cancel.add(n);
      const double ei = errors.one(i, b);
      const double ye = y[i] * ei;
      if (!((ye < -tol && alpha[i] < c) || (ye > tol && alpha[i] > 0.0))) continue;
      if (n < 2) continue;  // no second multiplier to pair with
      const std::size_t j = errors.partner(i, ei, b, i == 0 ? 1 : 0);
      const double ej = errors.all(b)[j];
      const double ai = alpha[i], aj = alpha[j];
      double lo, hi;
      if (std::fabs(y[i] - y[j]) > internal::kLabelTolerance) {
        lo = std::fmax(0.0, aj - ai);
        hi = std::fmin(c, c + aj - ai);
      } else {
        lo = std::fmax(0.0, ai + aj - c);
        hi = std::fmin(c, ai + aj);
      }
      if (std::fabs(hi - lo) < kActive) continue;
      const double kii = k[i * n + i], kjj = k[j * n + j], kij = k[i * n + j];
      const double eta = 2.0 * kij - kii - kjj;
      if (eta >= 0.0) continue;
      double ajn = aj - y[j] * (ei - ej) / eta;
      if (ajn < lo) ajn = lo;
      if (ajn > hi) ajn = hi;
      alpha[j] = ajn;
      if (!(ajn == aj)) errors.invalidate();
      if (std::fabs(ajn - aj) < kMinStep) continue;
      alpha[i] = ai + y[i] * y[j] * (aj - ajn);
      const double di = y[i] * (alpha[i] - ai), dj = y[j] * (ajn - aj);
      const double b1 = b - ei - di * kii - dj * kij;
      const double b2 = b - ej - di * kij - dj * kjj;
      if (0.0 < alpha[i] && alpha[i] < c)
        b = b1;
      else if (0.0 < ajn && ajn < c)
        b = b2;
      else
        b = (b1 + b2) * 0.5;
      errors.invalidate();
      ++changed;
    }
    passes = changed > 0 ? 0 : passes + 1;
  }
  return res;
}

SupportVectors extract_support_vectors(std::span<const double> alpha, const Rows& rows, std::span<const double> y) {
  SupportVectors out;
  for (std::size_t r = 0; r < alpha.size(); ++r)
    if (alpha[r] > kSupport) {
      out.alphas.push_back(alpha[r]);
      out.rows.push_back(rows[r]);
      out.labels.push_back(y[r]);
    }
  return out;
}

Rows split_rows(const Tensor<double>& x) {
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  const double* in = x.raw();
  Rows rows(n);
  base::CancelCounter cancel;
  for (std::size_t r = 0; r < n; ++r) {
    cancel.add(p + 1);
    rows[r].assign(in + r * p, in + r * p + p);
  }
  return rows;
}

void SVC::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_samples(x);
  const std::size_t n = x.shape()[0];
  internal::require_targets(y, n);
  internal::require_finite(x);
  internal::require_finite_targets(y);
  const std::span<const double> labels = y.data();
  std::vector<double> classes = internal::label_set(labels);
  const std::size_t k = classes.size();
  if (k < 2) throw MlError::invalid_parameter("y", "must contain at least 2 classes");
  const Rows rows = split_rows(x);
  if (k == 2) {
    std::vector<double> signs(n);
    for (std::size_t r = 0; r < n; ++r) signs[r] = internal::same_label(labels[r], classes[0]) ? -1.0 : 1.0;
    const SmoResult m = smo_train(kernel_, rows, signs, c_, tol_, max_passes_);
    SupportVectors sv = extract_support_vectors(m.alpha, rows, signs);
    alphas_ = std::move(sv.alphas);
    support_vectors_ = std::move(sv.rows);
    support_labels_ = std::move(sv.labels);
    bias_ = m.bias;
    models_.reset();
  } else {
    std::vector<BinaryModel> models;
    for (std::size_t i = 0; i + 1 < k; ++i)
      for (std::size_t l = i + 1; l < k; ++l) {
        Rows sub;
        std::vector<double> signs;
        for (std::size_t r = 0; r < n; ++r) {
          if (internal::same_label(labels[r], classes[i])) {
            sub.push_back(rows[r]);
            signs.push_back(1.0);
          } else if (internal::same_label(labels[r], classes[l])) {
            sub.push_back(rows[r]);
            signs.push_back(-1.0);
          }
        }
        const SmoResult m = smo_train(kernel_, sub, signs, c_, tol_, max_passes_);
        SupportVectors sv = extract_support_vectors(m.alpha, sub, signs);
        models.push_back({std::move(sv.alphas), std::move(sv.rows), std::move(sv.labels), classes[i], classes[l],
                          m.bias});
      }
    models_ = std::move(models);
    alphas_.reset();
    support_vectors_.reset();
    support_labels_.reset();
  }
  classes_ = std::move(classes);
}

Tensor<double> SVC::predict(const Tensor<double>& x) const {
  internal::require_fitted(classes_.has_value());
  internal::require_samples(x);
  internal::require_finite(x);
  const std::size_t m = x.shape()[0], p = x.shape()[1];
  const double* in = x.raw();
  const std::vector<double>& classes = *classes_;
  const std::size_t k = classes.size();
  std::vector<double> out(m);
  if (k == 2) {
    internal::require_fitted(alphas_ && support_vectors_ && support_labels_);
    base::CancelCounter cancel;
    for (std::size_t r = 0; r < m; ++r) {
      cancel.add(alphas_->size() * (p + 1) + 1);
      const double d = decision(kernel_, *alphas_, *support_vectors_, *support_labels_, bias_, {in + r * p, p});
      out[r] = d >= 0.0 ? classes[1] : classes[0];
    }
  } else {
    internal::require_fitted(models_.has_value());
    const std::span<const double> ordered = internal::ordered_classes(classes);
    std::vector<std::uint64_t> votes(k);
    base::CancelCounter cancel;
    for (std::size_t r = 0; r < m; ++r) {
      cancel.add(models_->size() * (p + 1));
      std::fill(votes.begin(), votes.end(), 0);
      for (const BinaryModel& bm : *models_) {
        const double d = decision(kernel_, bm.alphas, bm.support_vectors, bm.support_labels, bm.bias, {in + r * p, p});
        const double winner = d >= 0.0 ? bm.positive_class : bm.negative_class;
        // a winner that matches no class (a NaN label) casts no vote
        const std::size_t c = internal::find_class(ordered, winner);
        if (c != internal::npos) ++votes[c];
      }
      std::size_t best = 0;
      for (std::size_t c = 1; c < k; ++c)
        if (votes[c] >= votes[best]) best = c;
      out[r] = classes[best];
    }
  }
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {m}); });
}

SVC::SVC(Kernel kernel, double c) : kernel_(kernel), c_(c) { require_positive_c(c); }

void require_positive_c(double c) {
  if (!(c > 0.0)) throw MlError::invalid_parameter("c", "must be positive");
}

}  // namespace ondrel_ml::svm::svc
