// The element loops at every vector width give the bits of the base width,
// for every closure of the tensor arithmetic, on lengths that leave a tail
// for each width (and the empty tensor).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "tensor_builders.hpp"
#include "voveve_zida/tensor/internal/wide_loop.hpp"
#include "voveve_zida/tensor/ops.hpp"

namespace {

namespace wl = voveve_zida::tensor::wide_loop;
namespace ops = voveve_zida::tensor::ops;
using tensor_test::values;
using tensor_test::vec;
using voveve_zida::tensor::Tensor;

// Random bit patterns (every exponent, subnormals, NaNs with payloads),
// moderate values around integers and halves, the special values, and for
// integers the extremes; the length is odd.
template <class T>
std::vector<T> hard_inputs(std::size_t n) {
  // The seed is fixed, so a longer request begins with the same values as a shorter one; callers
  // rely on this to build a shifted second operand.
  std::mt19937_64 g(15);
  std::vector<T> x;
  if constexpr (std::is_floating_point_v<T>) {
    using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    const T inf = std::numeric_limits<T>::infinity();
    for (T v : {T(0), T(-0.0), T(0.5), T(-2.5), T(1), T(-1), inf, -inf, std::numeric_limits<T>::quiet_NaN(),
                -std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::denorm_min(),
                std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), std::numeric_limits<T>::lowest()})
      x.push_back(v);
    // Signaling NaNs with payloads, both signs.
    const U snan = std::bit_cast<U>(std::numeric_limits<T>::signaling_NaN());
    // The payload and sign are set on the integer bits, because arithmetic on a signaling NaN
    // would quiet it.
    for (U bits : {snan, static_cast<U>(snan | 0x12345u), static_cast<U>(snan | (U{1} << (sizeof(T) * 8 - 1)) | 7u)})
      x.push_back(std::bit_cast<T>(bits));
    // Each round adds three values and may overshoot n; the resize at the end trims the excess.
    while (x.size() < n) {
      x.push_back(std::bit_cast<T>(static_cast<U>(g())));
      x.push_back(static_cast<T>(std::uniform_real_distribution<double>(-40.0, 40.0)(g)));
      // Halving a whole number gives exact halves such as 5 / 2 = 2.5, the ties on which rounding
      // rules differ.
      x.push_back(static_cast<T>(std::round(std::uniform_real_distribution<double>(-8.0, 8.0)(g)) / 2));
    }
  } else {
    // For unsigned types -1 becomes the maximum and min is 0, so some values repeat, which does no
    // harm.
    for (T v : {T(0), T(1), static_cast<T>(-1), std::numeric_limits<T>::min(), std::numeric_limits<T>::max()})
      x.push_back(v);
    while (x.size() < n) x.push_back(static_cast<T>(g()));
  }
  // Short lengths keep only the front of the special values: n = 1 leaves just the zero, and n = 7
  // ends at the positive infinity for floating types.
  x.resize(n);
  return x;
}

// One signature for all operations, so a single comparison routine serves them; unary and scalar
// operations ignore the second tensor.
template <class T>
using Op = std::function<Tensor<T>(const Tensor<T>&, const Tensor<T>&)>;

template <class T>
std::vector<T> run_on(wl::Path p, const Op<T>& op, const Tensor<T>& a, const Tensor<T>& b) {
  // The whole operation has to run between the two force_path calls, since the path stays forced
  // until it is set again.
  wl::force_path(p);
  Tensor<T> out = op(a, b);
  wl::force_path(wl::Path::Auto);
  return values(out);
}

std::vector<wl::Path> wide_paths() {
  // Unlike the transcendental kernels, the AVX2 path here does not ask for FMA.
  std::vector<wl::Path> paths;
  if (base::cpu::has_avx2()) paths.push_back(wl::Path::Avx2);
  return paths;
}

// Runs op once on the base path as the reference, then on each wider path, and compares raw bytes
// so that NaN payloads and the sign of zero count.
template <class T>
void expect_every_width_matches_base(const std::string& name, const Op<T>& op, const Tensor<T>& a,
                                     const Tensor<T>& b) {
  const std::vector<T> base = run_on(wl::Path::Base, op, a, b);
  for (wl::Path p : wide_paths()) {
    const std::vector<T> wide = run_on(p, op, a, b);
    // Stops here on a length mismatch, as the loop below indexes wide by the length of base.
    ASSERT_EQ(wide.size(), base.size()) << name;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < base.size(); ++i) {
      if (std::memcmp(&base[i], &wide[i], sizeof(T)) != 0) {
        // The unary plus promotes the value, so a uint8_t prints as a number and not as a
        // character.
        if (differing < 3)
          ADD_FAILURE() << name << " path " << static_cast<int>(p) << " at " << i << ": base " << +base[i]
                        << " wide " << +wide[i];
        ++differing;
      }
    }
    EXPECT_EQ(differing, 0u) << name;
  }
}

// The scalar is captured by copy, so the table stays valid after this function returns. For
// integers s is also a divisor, so it must not be 0, nor -1 for signed types, whose minimum is
// among the inputs.
template <class T>
std::vector<std::pair<std::string, Op<T>>> arithmetic_ops(T s) {
  std::vector<std::pair<std::string, Op<T>>> table = {
      {"add", [s](const Tensor<T>& a, const Tensor<T>&) { return a.add(s); }},
      {"sub", [s](const Tensor<T>& a, const Tensor<T>&) { return a.sub(s); }},
      {"mul", [s](const Tensor<T>& a, const Tensor<T>&) { return a.mul(s); }},
      {"div", [s](const Tensor<T>& a, const Tensor<T>&) { return a.div(s); }},
      {"rsub", [s](const Tensor<T>& a, const Tensor<T>&) { return ops::rsub(s, a); }},
      {"zip_add", [](const Tensor<T>& a, const Tensor<T>& b) { return ops::zip_add(a, b); }},
      {"zip_sub", [](const Tensor<T>& a, const Tensor<T>& b) { return ops::zip_sub(a, b); }},
      {"zip_mul", [](const Tensor<T>& a, const Tensor<T>& b) { return ops::zip_mul(a, b); }},
  };
  if constexpr (std::is_floating_point_v<T>) {
    // Integer quotients refuse zero divisors, which the random inputs hold.
    table.push_back({"rdiv", [s](const Tensor<T>& a, const Tensor<T>&) { return ops::rdiv(s, a); }});
    table.push_back({"div_elementwise", [](const Tensor<T>& a, const Tensor<T>& b) { return a.div_elementwise(b); }});
    table.push_back({"neg", [](const Tensor<T>& a, const Tensor<T>&) { return a.neg(); }});
    table.push_back({"abs", [](const Tensor<T>& a, const Tensor<T>&) { return ops::abs(a); }});
    table.push_back({"sqrt", [](const Tensor<T>& a, const Tensor<T>&) { return ops::sqrt(a); }});
    table.push_back({"floor", [](const Tensor<T>& a, const Tensor<T>&) { return ops::floor(a); }});
    table.push_back({"ceil", [](const Tensor<T>& a, const Tensor<T>&) { return ops::ceil(a); }});
    table.push_back({"round", [](const Tensor<T>& a, const Tensor<T>&) { return ops::round(a); }});
    // A positive and a negative power, both odd, so the sign of the input carries through to the
    // result.
    table.push_back({"powi 5", [](const Tensor<T>& a, const Tensor<T>&) { return ops::powi(a, 5); }});
    table.push_back({"powi -3", [](const Tensor<T>& a, const Tensor<T>&) { return ops::powi(a, -3); }});
    table.push_back({"clamp", [](const Tensor<T>& a, const Tensor<T>&) { return ops::clamp(a, T(-2), T(3.5)); }});
  }
  return table;
}

template <class T>
void every_op_at_every_width(T s) {
  // The lengths cover no elements, a single one, fewer than a vector of eight floats, and 4099 =
  // 4096 + 3, which leaves a tail of 3 at 4, 8 or 32 lanes.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4099}}) {
    const Tensor<T> a = vec(hard_inputs<T>(n));
    // Five extra values are drawn and the first five dropped, so b[i] is the value that a longer a
    // would have at i + 5. Without the shift each element would meet itself, and a swapped
    // subtraction would go unnoticed.
    std::vector<T> other = hard_inputs<T>(n + 5);
    other.erase(other.begin(), other.begin() + 5);  // a different value against each element
    const Tensor<T> b = vec(std::move(other));
    for (const auto& [name, op] : arithmetic_ops(s))
      expect_every_width_matches_base<T>(name + " n=" + std::to_string(n), op, a, b);
  }
}

TEST(WideLoop, EveryWidthGivesTheBaseBitsF64) {
  every_op_at_every_width<double>(0.3);
  // A NaN scalar tests which operand's NaN comes through, here with the sign bit set as well.
  every_op_at_every_width<double>(-std::numeric_limits<double>::quiet_NaN());
}
TEST(WideLoop, EveryWidthGivesTheBaseBitsF32) {
  every_op_at_every_width<float>(-1.7f);
  // A quiet NaN with a payload of its own, so its bits can be told from the default NaN.
  every_op_at_every_width<float>(std::bit_cast<float>(0x7fc12345u));
}
TEST(WideLoop, EveryWidthGivesTheBaseBitsI64) { every_op_at_every_width<std::int64_t>(-7); }
TEST(WideLoop, EveryWidthGivesTheBaseBitsI32) { every_op_at_every_width<std::int32_t>(13); }
TEST(WideLoop, EveryWidthGivesTheBaseBitsU8) { every_op_at_every_width<std::uint8_t>(3); }

TEST(WideLoop, IntegerQuotientsAtEveryWidth) {
  // Divisors without zero, dividends with MIN (divided by anything but -1).
  std::vector<std::int32_t> a = hard_inputs<std::int32_t>(1027);
  std::vector<std::int32_t> b = hard_inputs<std::int32_t>(1032);
  b.erase(b.begin(), b.begin() + 5);
  // Replaces the two divisors that integer division refuses: 0, and -1, which overflows against
  // the minimum value held by a.
  for (std::int32_t& d : b)
    if (d == 0 || d == -1) d = 3;
  const Op<std::int32_t> quotient = [](const Tensor<std::int32_t>& x, const Tensor<std::int32_t>& y) {
    return x.div_elementwise(y);
  };
  const Op<std::int32_t> reversed = [](const Tensor<std::int32_t>& x, const Tensor<std::int32_t>&) {
    return ops::rdiv(std::int32_t{-1000003}, x);
  };
  const Tensor<std::int32_t> ta = vec(a), tb = vec(b);
  expect_every_width_matches_base<std::int32_t>("div_elementwise", quotient, ta, tb);
  // The tensor is the divisor in this operation, so tb is used, which holds no zeros; ta does
  // contain one.
  expect_every_width_matches_base<std::int32_t>("rdiv", reversed, tb, tb);
}

// Creators take no tensor input, so empty tensors fill the two operand slots and the lambdas
// ignore them.
TEST(WideLoop, CreatorsAtEveryWidth) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{300}, std::size_t{70001}}) {
    // linspace is compared from two points up, while arange also runs with lengths 0 and 1.
    if (n >= 2) {
      const Tensor<double> none = vec(std::vector<double>{});
      expect_every_width_matches_base<double>(
          "linspace f64", [n](const Tensor<double>&, const Tensor<double>&) {
            return Tensor<double>::linspace(-3.7, 1e10 / 3, n);
          },
          none, none);
      const Tensor<float> nonef = vec(std::vector<float>{});
      expect_every_width_matches_base<float>(
          "linspace f32", [n](const Tensor<float>&, const Tensor<float>&) {
            return Tensor<float>::linspace(0.1f, -7.3f, n);
          },
          nonef, nonef);
    }
    const Tensor<double> none = vec(std::vector<double>{});
    expect_every_width_matches_base<double>(
        "arange f64", [n](const Tensor<double>&, const Tensor<double>&) { return Tensor<double>::arange(n); }, none,
        none);
    // Lengths 300 and 70001 go past what uint8_t can count, so the widths must also agree on
    // indices beyond the type's range.
    const Tensor<std::uint8_t> none8 = vec(std::vector<std::uint8_t>{});
    expect_every_width_matches_base<std::uint8_t>(
        "arange u8", [n](const Tensor<std::uint8_t>&, const Tensor<std::uint8_t>&) {
          return Tensor<std::uint8_t>::arange(n);
        },
        none8, none8);
  }
}

// Two NaN operands of + and * give the first one's NaN, quieted; a rounding
// gives its NaN back quieted, payload and sign kept.
template <class T>
void nan_payloads_at_every_width() {
  using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  // The exponent and quiet bits together; combining them by OR with a NaN's bits quiets it and
  // leaves its sign and payload alone.
  const U quiet = std::bit_cast<U>(std::numeric_limits<T>::quiet_NaN());
  const U sign = U{1} << (sizeof(T) * 8 - 1);
  const U snan = std::bit_cast<U>(std::numeric_limits<T>::signaling_NaN());
  // The low bits differ in all eight NaNs, so a result shows which operand it came from. The rows
  // mix signaling with quiet and vary the signs, so no rule based on either could pass for "first
  // operand wins".
  const std::vector<U> a_bits = {snan | 5u, quiet | 6u | sign, quiet | 7u, snan | sign | 9u};
  const std::vector<U> b_bits = {quiet | 1u | sign, snan | 2u, snan | sign | 3u, quiet | 4u};
  std::vector<T> av, bv;
  for (std::size_t i = 0; i < a_bits.size(); ++i) {
    av.push_back(std::bit_cast<T>(a_bits[i]));
    bv.push_back(std::bit_cast<T>(b_bits[i]));
  }
  const Tensor<T> a = vec(av), b = vec(bv);
  std::vector<wl::Path> paths = wide_paths();
  // Base is checked too, because the expected bits are stated outright here and not taken from the
  // base path.
  paths.push_back(wl::Path::Base);
  for (wl::Path p : paths) {
    wl::force_path(p);
    // In each of these a is the first or only operand, so one expected value serves them all,
    // whether the second NaN comes from a tensor or a scalar.
    const std::vector<Tensor<T>> firsts = {ops::zip_add(a, b), ops::zip_mul(a, b), a.add(b), a.add(bv[0]),
                                           a.mul(bv[1]), ops::floor(a), ops::ceil(a), ops::round(a)};
    wl::force_path(wl::Path::Auto);
    // Expects a's NaN with the quiet bit set: snan | 5 must come back quiet, still carrying its 5.
    // The results are read as integers, since NaNs never compare equal.
    for (const Tensor<T>& r : firsts)
      for (std::size_t i = 0; i < a_bits.size(); ++i)
        EXPECT_EQ(std::bit_cast<U>(r.raw()[i]), a_bits[i] | quiet) << "path " << static_cast<int>(p) << " at " << i;
  }
}

TEST(WideLoop, FirstNaNOperandWinsF64) { nan_payloads_at_every_width<double>(); }
TEST(WideLoop, FirstNaNOperandWinsF32) { nan_payloads_at_every_width<float>(); }

TEST(WideLoop, ForcedPathIsTheOneThatRuns) {
  wl::force_path(wl::Path::Base);
  EXPECT_EQ(wl::active_path(), wl::Path::Base);
  wl::force_path(wl::Path::Avx2);
  // Asking for AVX2 on a CPU without it has to settle on the base path.
  EXPECT_EQ(wl::active_path(), base::cpu::has_avx2() ? wl::Path::Avx2 : wl::Path::Base);
  // Restores the automatic choice for tests that run later in the same process.
  wl::force_path(wl::Path::Auto);
}

}  // namespace
