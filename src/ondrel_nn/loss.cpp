/*
 * Computes five scalar losses together with hand-written gradients. Each loss reads its operands
 * inside a short block, keeps the values the gradient will need, sums the loss and passes the
 * operands and a closure to Variable::from_op. The closure owns what it captured and returns one
 * tensor per operand, in input order. The elementwise losses check shapes through Pair and build
 * their gradients with generate; cross-entropy works row by row with checks of its own.
 */
#include "ondrel_nn/loss.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "ondrel_nn/internal/row_runs.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_nn::loss {

namespace buffer = voveve_zida::tensor::buffer;
using variable::Grads;
using variable::Shape;
using variable::Tensor;

namespace {

// The two bounds keep log(p), log(1 - p) and the divisions by p and 1 - p finite: at the floor
// log(p) is about -16.1 and 1 / p is 1e7.
constexpr double kProbabilityFloor = 1e-7;
constexpr double kProbabilityCeiling = 1.0 - 1e-7;
// pt is offset by this before its logarithm, so a certain miss stays finite.
constexpr double kLogOffset = 1e-7;
// Target values at or past this many classes read as class 0.
constexpr double kClassLimit = 100000.0;

Tensor scalar_loss(double value) { return Tensor::from_vec_or_fault({value}, {1}); }

template <class F>
Tensor generate(const Shape& shape, std::size_t n, F&& f) {
  // The fill callback receives a starting offset and a count, so f must be given offset + i, the
  // position in the whole tensor, and not the index within the run.
  std::vector<double> out = buffer::filled<double>(n, [&](std::size_t offset, double* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = f(offset + i);
  });
  return Tensor::from_vec_or_fault(std::move(out), shape);
}

// The argument order must match the input list given to from_op, or each operand would get the
// other's gradient.
Grads two(Tensor a, Tensor b) {
  Grads g;
  g.reserve(2);
  g.push_back(std::move(a));
  g.push_back(std::move(b));
  return g;
}

// The operands' values under read access, their shapes required equal.
struct Pair {
  // Both reads last as long as the Pair, so raw pointers taken through it are for use within its
  // scope.
  Variable::Read first, second;
  Pair(const Variable& a, const Variable& b) : first(a.read()), second(b.read()) {
    if (first.data().shape() != second.data().shape()) {
      throw NnError::shape_mismatch(second.data().shape(), first.data().shape());
    }
  }
};

double clamp_probability(double x) {
  // max() with the floor first keeps a NaN out: NaN compares false, so the floor wins.
  const double p = x >= kProbabilityFloor ? x : kProbabilityFloor;
  return p <= kProbabilityCeiling ? p : kProbabilityCeiling;
}

// Probability of the positive class without overflow on either side.
double stable_sigmoid(double x) {
  // Each branch keeps the exponent at or below zero. At x = 1000 the second form would be inf /
  // inf, while this one gives 1; at x = -1000 the second form gives 0 / 1 = 0.
  if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (1.0 + e);
}

// 2.7 gives 2, 100000.5 gives 100000 and 100001 gives 0. The negated comparisons also catch NaN,
// and the range test must precede the cast because converting an out-of-range double to an integer
// is undefined.
std::size_t class_of(double t) {
  // The smallest k in 0..=kClassLimit with t < k + 1; NaN and larger values read as 0.
  if (!(t >= 1.0) || !(t < kClassLimit + 1.0)) return 0;
  return static_cast<std::size_t>(std::floor(t));
}

}  // namespace

Variable mse_loss(const Variable& pred, const Variable& target) {
  Tensor d;
  double n = 0.0;
  double sum = 0.0;
  {
    Pair in(pred, target);
    const double* x = in.first.data().raw();
    const double* t = in.second.data().raw();
    const std::size_t count = in.first.data().numel();
    // The differences are all the gradient needs, so the closure keeps d and not the operands'
    // values.
    d = generate(in.first.data().shape(), count, [x, t](std::size_t i) { return x[i] - t[i]; });
    const double* dv = d.raw();
    for (std::size_t i = 0; i < count; ++i) sum += dv[i] * dv[i];
    n = static_cast<double>(count);
  }
  return Variable::from_op(scalar_loss(sum / n), {pred, target}, [d = std::move(d), n](const Tensor& grad) {
    // With d = {2, -1} the loss is 5 / 2 = 2.5; for g = 1 the factor s is 2 / 2 = 1, giving {2,
    // -1} for pred and {-2, 1} for target.
    const double s = (grad.raw()[0] * 2.0) / n;
    const double* dv = d.raw();
    Tensor gp = generate(d.shape(), d.numel(), [dv, s](std::size_t i) { return dv[i] * s; });
    Tensor gt = generate(d.shape(), d.numel(), [dv, s](std::size_t i) { return -(dv[i] * s); });
    return two(std::move(gp), std::move(gt));
  });
}

Variable huber_loss(const Variable& pred, const Variable& target, double delta) {
  Tensor d;
  double n = 0.0;
  double sum = 0.0;
  {
    Pair in(pred, target);
    const double* x = in.first.data().raw();
    const double* t = in.second.data().raw();
    const std::size_t count = in.first.data().numel();
    d = generate(in.first.data().shape(), count, [x, t](std::size_t i) { return x[i] - t[i]; });
    const double* dv = d.raw();
    for (std::size_t i = 0; i < count; ++i) {
      const double a = std::fabs(dv[i]);
      // Both pieces equal delta^2 / 2 at |d| = delta, so the loss has no jump there. With delta =
      // 1, d = 0.5 adds 0.125 and d = 3 adds (3 - 0.5) * 1 = 2.5.
      sum += a <= delta ? (dv[i] * 0.5) * dv[i] : (a - 0.5 * delta) * delta;
    }
    n = static_cast<double>(count);
  }
  return Variable::from_op(scalar_loss(sum / n), {pred, target}, [d = std::move(d), n, delta](const Tensor& grad) {
    const double g = grad.raw()[0];
    const double* dv = d.raw();
    Tensor gp = generate(d.shape(), d.numel(), [dv, g, n, delta](std::size_t i) {
      // The slope is d limited to [-delta, delta]: with delta = 1, d = 0.5 gives 0.5 and d = -3
      // gives -1.
      const double c = std::fabs(dv[i]) <= delta ? dv[i] : (dv[i] > 0.0 ? delta : -delta);
      return (c * g) / n;
    });
    return two(std::move(gp), Tensor::zeros(d.shape()));
  });
}

Variable bce_loss(const Variable& pred, const Variable& target) {
  Tensor x, t;
  double n = 0.0;
  double sum = 0.0;
  {
    Pair in(pred, target);
    // The tensors are taken out of the block because both the sum and the closure use them after
    // the reads have ended.
    x = in.first.data();
    t = in.second.data();
  }
  const double* xv = x.raw();
  const double* tv = t.raw();
  const std::size_t count = x.numel();
  for (std::size_t i = 0; i < count; ++i) {
    const double p = clamp_probability(xv[i]);
    // For a label of 1 only log(p) counts, for 0 only log(1 - p); p = 0.8 with label 1 adds about
    // 0.223.
    sum += -(std::log(1.0 - p) * (1.0 - tv[i]) + std::log(p) * tv[i]);
  }
  n = static_cast<double>(count);
  return Variable::from_op(scalar_loss(sum / n), {pred, target},
                           [x = std::move(x), t = std::move(t), n](const Tensor& grad) {
                             const double g = grad.raw()[0];
                             // Fetched again from the captured tensors, since the outer pointers
                             // are locals of a call that has already returned.
                             const double* xv = x.raw();
                             const double* tv = t.raw();
                             Tensor gp = generate(x.shape(), x.numel(), [xv, tv, g, n](std::size_t i) {
                               const double p = clamp_probability(xv[i]);
                               // The derivative at the clamped p: p = 0.8 with label 1 gives -1 /
                               // 0.8 = -1.25 before scaling by g / n. A prediction outside the
                               // bounds still gets a nonzero gradient, taken at the bound.
                               return (((1.0 - tv[i]) / (1.0 - p) - tv[i] / p) * g) / n;
                             });
                             return two(std::move(gp), Tensor::zeros(x.shape()));
                           });
}

Variable focal_loss(const Variable& logits, const Variable& targets, double gamma, double alpha) {
  Tensor x, t;
  {
    Pair in(logits, targets);
    x = in.first.data();
    t = in.second.data();
  }
  const double* xv = x.raw();
  const double* tv = t.raw();
  const std::size_t count = x.numel();
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double p = stable_sigmoid(xv[i]);
    // pt is the probability given to the true label: p for label 1, 1 - p for label 0. In the same
    // way at picks alpha or 1 - alpha.
    const double pt = (1.0 - p) * (1.0 - tv[i]) + p * tv[i];
    const double at = (1.0 - tv[i]) * (1.0 - alpha) + tv[i] * alpha;
    // The max stops a slightly negative base, for which pow with a fractional gamma would return
    // NaN.
    const double w = std::pow(std::max(1.0 - pt, 0.0), gamma);
    // Logit 0, label 1, gamma 2 and alpha 0.25 give pt = 0.5, w = 0.25 and at = 0.25, so the term
    // is about -0.693 * 0.0625 = -0.043; the sign is turned when the mean is taken.
    sum += std::log(pt + kLogOffset) * (w * at);
  }
  const double n = static_cast<double>(count);
  return Variable::from_op(
      scalar_loss(-sum / n), {logits, targets},
      [x = std::move(x), t = std::move(t), n, gamma, alpha](const Tensor& grad) {
        const double g = grad.raw()[0];
        const double* xv = x.raw();
        const double* tv = t.raw();
        Tensor gl = generate(x.shape(), x.numel(), [&](std::size_t i) {
          const double p = stable_sigmoid(xv[i]);
          const double pt = (1.0 - p) * (1.0 - tv[i]) + p * tv[i];
          const double at = (1.0 - tv[i]) * (1.0 - alpha) + tv[i] * alpha;
          const double w = std::pow(std::max(1.0 - pt, 0.0), gamma);
          // By the chain rule dpt/dx is s * u, where s is +1 for label 1 and -1 for label 0.
          const double u = p * (1.0 - p);
          const double s = 2.0 * tv[i] - 1.0;
          // With gamma 0 the weight is constant and its derivative must vanish; pow(0, -1) would
          // be infinite, and infinity times the zero gamma would be NaN.
          const double w1 = gamma > 0.0 ? std::pow(std::max(1.0 - pt, 0.0), gamma - 1.0) : 0.0;
          // Product rule: the first term differentiates the logarithm, the second the weight w.
          // The formulas for p, pt, at and w repeat the forward loop and must change together with
          // it.
          const double q = s * w * u / (pt + kLogOffset) + std::log(pt + kLogOffset) * (w1 * (-gamma) * s * u);
          return q * (-at) * g / n;
        });
        return two(std::move(gl), Tensor::zeros(x.shape()));
      });
}

Variable cross_entropy_loss(const Variable& logits, const Variable& targets) {
  Tensor prob;
  Shape targets_shape;
  std::vector<std::size_t> cls;
  std::size_t batch = 0, classes = 0;
  double sum = 0.0;
  {
    auto lr = logits.read();
    auto tr = targets.read();
    const Tensor& lv = lr.data();
    const Tensor& tv = tr.data();
    if (lv.ndim() != 2) throw NnError::shape_mismatch({0, 0}, lv.shape());
    batch = lv.shape()[0];
    classes = lv.shape()[1];
    if (tv.numel() < batch) throw NnError::shape_mismatch({batch}, tv.shape());
    cls.reserve(batch);
    for (std::size_t r = 0; r < batch; ++r) {
      const std::size_t k = class_of(tv.raw()[r]);
      // Every class is checked before any softmax work. This also refuses zero classes when there
      // are rows, so reading row[0] below is valid.
      if (k >= classes) throw NnError::index_out_of_bounds(k, classes);
      cls.push_back(k);
    }
    // Kept because targets may hold more than batch elements, and their zero gradient must match
    // that full shape.
    targets_shape = tv.shape();
    std::vector<double> p = buffer::reserved<double>(batch * classes);
    const double* data = lv.raw();
    base::CancelCounter cancel(row_runs::kRowRun);
    for (std::size_t r = 0; r < batch; ++r) {
      const double* row = data + r * classes;
      // Subtracting the row's largest logit makes the largest exponent 0, so exp cannot overflow
      // for finite logits and s is at least 1.
      double m = row[0];
      row_runs::over_columns(classes, cancel, [&](std::size_t c0, std::size_t c1) {
        // Column 0 already seeds m, so the first run starts at column 1.
        for (std::size_t c = c0 == 0 ? 1 : c0; c < c1; ++c) {
          if (row[c] > m) m = row[c];
        }
      });
      double s = 0.0;
      // Rows are appended one after another, so start equals r * classes and marks where this
      // row's values begin for the division by s.
      const std::size_t start = p.size();
      row_runs::over_columns(classes, cancel, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) {
          const double e = std::exp(row[c] - m);
          p.push_back(e);
          s += e;
        }
      });
      row_runs::over_columns(classes, cancel, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) p[start + c] = p[start + c] / s;
      });
      // The log-softmax comes straight from the logits, avoiding the log of a probability that
      // rounded to 0. Logits {2, 0} with class 0 give m = 2, s = 1.135 and 2 - 2 - 0.127 = -0.127.
      sum += row[cls[r]] - m - std::log(s);
    }
    prob = Tensor::from_vec_or_fault(std::move(p), lv.shape());
  }
  const double b = static_cast<double>(batch);
  return Variable::from_op(
      scalar_loss(-sum / b), {logits, targets},
      [prob = std::move(prob), cls = std::move(cls), targets_shape = std::move(targets_shape), b](const Tensor& grad) {
        const double scale = grad.raw()[0] / b;
        const std::size_t classes = prob.shape()[1];
        std::vector<double> dl = buffer::copied<double>(prob.as_slice());
        base::CancelCounter cancel(row_runs::kRowRun);
        for (std::size_t r = 0; r < cls.size(); ++r) {
          double* row = dl.data() + r * classes;
          row_runs::over_columns(classes, cancel, [&](std::size_t c0, std::size_t c1) {
            // The gradient is softmax minus one-hot, times g / batch: probabilities {0.88, 0.12}
            // with class 0 give {-0.12, 0.12} before scaling.
            for (std::size_t c = c0; c < c1; ++c) row[c] = (c == cls[r] ? row[c] - 1.0 : row[c]) * scale;
          });
        }
        return two(Tensor::from_vec_or_fault(std::move(dl), prob.shape()), Tensor::zeros(targets_shape));
      });
}

}  // namespace ondrel_nn::loss
