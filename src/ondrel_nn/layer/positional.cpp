/*
 * Supplies position information for flattened sequences as an added sine and cosine table, as a
 * rotation of feature pairs, or as a lower-triangular mask. The sinusoidal table is filled once at
 * construction and read by forward, while the rotary angles are computed on each call to apply and
 * moved into its backward step. Both check the shape of x, compute into a new buffer and pass it
 * to Variable::from_op with a function that returns one gradient, for x.
 */
#include "ondrel_nn/layer/positional.hpp"

#include <cmath>
#include <utility>

#include "base/fault.hpp"
#include "ondrel_nn/internal/sizes.hpp"

namespace ondrel_nn::layer::positional {

using variable::Grads;
using variable::Shape;
using variable::Tensor;

namespace {

constexpr double kSinusoidBase = 10000.0;

// The element count goes through the checked multiply and the memory check before the vector is
// allocated, so an impossible size is refused and does not wrap round to a small one.
Tensor sinusoid_table(std::size_t d_model, std::size_t max_len) {
  const std::size_t count = sizes::mul(max_len, d_model);
  sizes::check_fits(count);
  std::vector<double> table(count);
  // An empty table is built without walking max_len empty rows.
  if (count == 0) return Tensor::from_vec_or_fault(std::move(table), {max_len, d_model});
  // One power per feature pair, shared by every position.
  std::vector<double> w(d_model);
  // The integer division j / 2 gives both features of a pair the same exponent. With d_model 4, j
  // = 0 and 1 get a = 0 and w = 1, j = 2 and 3 get a = 0.5 and w = 100, so row 1 is sin(1),
  // cos(1), sin(0.01), cos(0.01).
  for (std::size_t j = 0; j < d_model; ++j) {
    const double a = (2.0 * static_cast<double>(j / 2)) / static_cast<double>(d_model);
    w[j] = std::pow(kSinusoidBase, a);
  }
  for (std::size_t p = 0; p < max_len; ++p) {
    double* row = table.data() + p * d_model;
    const double pos = static_cast<double>(p);
    for (std::size_t j = 0; j < d_model; ++j) {
      const double angle = pos / w[j];
      row[j] = (j % 2 == 0) ? std::sin(angle) : std::cos(angle);
    }
  }
  return Tensor::from_vec_or_fault(std::move(table), {max_len, d_model});
}

// cos and sin of theta = inv_freq[i] * p for every position p and pair i,
// laid out [seq_len, half] each.
struct Rotations {
  std::vector<double> cos;
  std::vector<double> sin;
};

// Tabulates the angles once per call so that the rows of the batch share them. With d_model 4 and
// base 10000, inv_freq is 1 and 0.01, and position 3 turns its pairs by 3 and 0.03 radians.
Rotations rotations(std::size_t d_model, double base, std::size_t seq_len) {
  const std::size_t half = d_model / 2;
  std::vector<double> inv_freq(half);
  for (std::size_t i = 0; i < half; ++i) {
    const double exponent = (2.0 * static_cast<double>(i)) / static_cast<double>(d_model);
    inv_freq[i] = 1.0 / std::pow(base, exponent);
  }
  const std::size_t count = sizes::mul(seq_len, half);
  Rotations r{std::vector<double>(count), std::vector<double>(count)};
  if (count == 0) return r;  // no pair: seq_len may be any size, nothing is walked
  for (std::size_t p = 0; p < seq_len; ++p) {
    for (std::size_t i = 0; i < half; ++i) {
      const double theta = inv_freq[i] * static_cast<double>(p);
      r.cos[p * half + i] = std::cos(theta);
      r.sin[p * half + i] = std::sin(theta);
    }
  }
  return r;
}

// Rotates every pair of every row by the angles (sign +1) or back (sign -1).
// Features past the last full pair stay zero.
std::vector<double> rotate(const double* src, std::size_t rows, std::size_t d_model, std::size_t seq_len,
                           const Rotations& r, bool inverse) {
  const std::size_t half = d_model / 2, width = d_model * seq_len;
  std::vector<double> out(rows * width, 0.0);
  if (half == 0) return out;
  for (std::size_t b = 0; b < rows; ++b) {
    for (std::size_t p = 0; p < seq_len; ++p) {
      const double* in = src + b * width + p * d_model;
      double* dst = out.data() + b * width + p * d_model;
      const double* c = r.cos.data() + p * half;
      const double* s = r.sin.data() + p * half;
      if (!inverse) {
        for (std::size_t i = 0; i < half; ++i) {
          const double x0 = in[2 * i], x1 = in[2 * i + 1];
          dst[2 * i] = c[i] * x0 - s[i] * x1;
          dst[2 * i + 1] = c[i] * x1 + s[i] * x0;
        }
      } else {
        // The transpose of a rotation is its inverse and also what the chain rule asks for, so
        // just the signs of the s terms change. With c = 0 and s = 1 the forward takes (1, 0) to
        // (0, 1), and this branch takes (0, 1) back to (1, 0).
        for (std::size_t i = 0; i < half; ++i) {
          const double g0 = in[2 * i], g1 = in[2 * i + 1];
          dst[2 * i] = c[i] * g0 + s[i] * g1;
          dst[2 * i + 1] = c[i] * g1 - s[i] * g0;
        }
      }
    }
  }
  return out;
}

}  // namespace

SinusoidalPositionalEncoding::SinusoidalPositionalEncoding(std::size_t d_model, std::size_t max_len)
    : encoding_(sinusoid_table(d_model, max_len), false), d_model_(d_model), max_len_(max_len) {}

Variable SinusoidalPositionalEncoding::forward(const Variable& x) const {
  const Shape shape = x.shape();
  if (shape.size() != 2) throw NnError::shape_mismatch({0, 0}, shape);
  // Has to come before the modulo below: the constructor accepts d_model 0, and dividing by it
  // would be undefined.
  if (d_model_ == 0) throw NnError::invalid_parameter("d_model", "d_model must be > 0");
  const std::size_t batch = shape[0], width = shape[1];
  if (width % d_model_ != 0) throw NnError::shape_mismatch({batch, d_model_}, shape);
  if (width / d_model_ > max_len_) throw NnError::invalid_parameter("seq_len", "sequence length exceeds max_len");
  std::vector<double> out(batch * width);  // the input exists, so this fits
  {
    auto xr = x.read();
    auto tr = encoding_.read();
    const double* xv = xr.data().raw();
    // The first width table entries in row-major order are rows 0 .. seq_len - 1 end to end.
    const double* tv = tr.data().raw();
    // Follows from the checks above, since width = seq_len * d_model with seq_len at most max_len.
    // For d_model 4, max_len 10 and width 12, three of the ten rows are read.
    base::ensure(tr.data().numel() >= width, "table covers max_len rows");
    for (std::size_t b = 0; b < batch; ++b) {
      const double* src = xv + b * width;
      double* dst = out.data() + b * width;
      for (std::size_t k = 0; k < width; ++k) dst[k] = src[k] + tv[k];
    }
  }
  Tensor value = Tensor::from_vec_or_fault(std::move(out), shape);
  // One copy of the gradient (a braced list would copy it twice).
  return Variable::from_op(std::move(value), {x}, [](const Tensor& g) {
    Grads grads;
    grads.push_back(g);
    return grads;
  });
}

RotaryPositionalEncoding::RotaryPositionalEncoding(std::size_t d_model, double base) : d_model_(d_model), base_(base) {
  // Zero is even and passes; apply then accepts just inputs of width 0.
  if (d_model % 2 != 0) throw NnError::invalid_parameter("d_model", "d_model must be even for RoPE");
}

Variable RotaryPositionalEncoding::apply(const Variable& x, std::size_t seq_len) const {
  const Shape shape = x.shape();
  const std::size_t width = sizes::mul(d_model_, seq_len);
  if (shape.size() != 2 || shape[1] != width) throw NnError::shape_mismatch({0, width}, shape);
  const std::size_t rows = shape[0];
  Rotations r = rotations(d_model_, base_, seq_len);
  std::vector<double> out;
  {
    auto xr = x.read();
    out = rotate(xr.data().raw(), rows, d_model_, seq_len, r, false);
  }
  Tensor value = Tensor::from_vec_or_fault(std::move(out), shape);
  // Rotation is linear, so the backward needs the angles but not the values of x. The tables move
  // into the function because it outlives this call.
  return Variable::from_op(std::move(value), {x},
                           [r = std::move(r), rows, d_model = d_model_, seq_len, shape](const Tensor& g) {
                             base::ensure(g.numel() == rows * d_model * seq_len, "gradient of the output's shape");
                             Grads grads;
                             grads.push_back(Tensor::from_vec_or_fault(
                                 rotate(g.raw(), rows, d_model, seq_len, r, true), shape));
                             return grads;
                           });
}

Variable causal_mask(std::size_t seq_len) {
  // zeros() refuses a seq_len whose square does not fit in 64 bits.
  variable::Tensor mask = variable::Tensor::zeros({seq_len, seq_len});
  double* m = mask.raw_mut();
  // For seq_len 3 the rows become 1 0 0, 1 1 0 and 1 1 1. The inner loop stops at the diagonal;
  // the zeros above it come from the allocation.
  for (std::size_t i = 0; i < seq_len; ++i) {
    for (std::size_t j = 0; j <= i; ++j) m[i * seq_len + j] = 1.0;
  }
  return Variable(std::move(mask), false);
}

}  // namespace ondrel_nn::layer::positional
