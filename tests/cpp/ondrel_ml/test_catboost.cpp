// Ordered boosting grows a temporary tree on every prefix of its shuffled
// rows from carried bounds and sums; each must be the tree the plain search
// grows on that prefix, so the fitted model matches a loop that calls
// fit_oblivious_tree on every prefix, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ondrel_ml/ensemble/catboost.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "voveve_zida/random/rng.hpp"

namespace {

using voveve_zida::Tensor;
namespace cb = ondrel_ml::ensemble::catboost;

// One data set and its model settings. value turns a normal draw into the feature at (row, col);
// target then reads the finished row of p features, with a fresh normal draw as noise.
struct Case {
  std::string name;
  std::size_t n, p, depth, rounds;
  double lr, l2;
  double (*value)(double normal, std::size_t row, std::size_t col);
  double (*target)(const double* row, double noise, std::size_t i);
};

double plain(double v, std::size_t, std::size_t) { return v; }
// Rounds to steps of 0.5 to make many ties: 0.37 becomes round(0.74) / 2 = 0.5.
double halves(double v, std::size_t, std::size_t) { return std::round(v * 2.0) / 2.0; }
double adjacent(double v, std::size_t, std::size_t) { return 1.0 + std::floor(std::fabs(v) * 2.0) * 0x1p-52; }
// Near 1e12 doubles are 2^-13, about 0.00012, apart, so the sum drops the low bits of v.
double offset(double v, std::size_t, std::size_t) { return v + 1e12; }
double one_constant(double v, std::size_t, std::size_t col) { return col == 0 ? 3.0 : v; }
// Rows 4, 13, 22 and so on keep their draw and the others hold 1.0, so a prefix can be constant in
// a column until such a row joins it.
double late(double v, std::size_t row, std::size_t) { return row % 9 == 4 ? v : 1.0; }

double linear(const double* row, double noise, std::size_t) { return 2.0 * row[0] + noise; }
// Reads row[1], so a case that uses it needs p of at least 2.
double last_column(const double* row, double noise, std::size_t) { return row[1] - row[0] * 0.5 + noise; }
// Rows 0, 11, 22 and so on are lifted by 1e9. Sums of that size round at about 1e-7, which makes a
// different order of addition visible in the bits.
double outliers(const double* row, double noise, std::size_t i) { return row[0] + noise + (i % 11 == 0 ? 1e9 : 0.0); }
// The mean is exactly 1.5 here, so the residuals start at zero and no split can gain anything.
double constant(const double*, double, std::size_t) { return 1.5; }
double three_levels(const double*, double noise, std::size_t) { return std::round(noise); }

// The regressor's ordered boosting written with the plain search alone.
std::vector<double> reference(const Case& c, const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t n = c.n, p = c.p;
  double init = 0.0;
  for (double v : y) init += v;
  init /= static_cast<double>(n);
  std::vector<double> f(n, init), r(n);
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  // The test gives the model no seed, so this must be the one the model uses by default; otherwise
  // the two shuffles differ.
  voveve_zida::random::Rng rng(42);
  // Fisher-Yates from the back: i runs from n - 1 down to 1 and swaps with a row in 0..i. For n =
  // 3 that is two draws, the first among 3 rows and the second among 2.
  for (std::size_t i = n; i-- > 1;) std::swap(perm[i], perm[ondrel_ml::internal::draw_row(rng.next_f64(), i + 1)]);
  std::vector<cb::ObliviousTree> trees;
  for (std::size_t round = 0; round < c.rounds; ++round) {
    // Residuals are fixed at the start of the round. The loop below changes f row by row, but the
    // prefixes must keep using these values.
    for (std::size_t i = 0; i < n; ++i) r[i] = y[i] - f[i];
    cb::ObliviousTree full = cb::fit_oblivious_tree(x, r, n, c.l2, {p, c.depth});
    std::vector<double> px, pr;
    for (std::size_t q = 0; q < n; ++q) {
      const double* row = x.data() + perm[q] * p;
      // The first 2^depth shuffled rows have too short a prefix and take the full tree. At depth
      // 3, q = 0 to 7 use it, and q = 8 is the first to get a tree grown on the 8 rows before it.
      if (q >= (std::size_t{1} << c.depth)) {
        const cb::ObliviousTree temp = cb::fit_oblivious_tree(px, pr, q, c.l2, {p, c.depth});
        f[perm[q]] += temp.value(row) * c.lr;
      } else {
        f[perm[q]] += full.value(row) * c.lr;
      }
      // The row joins the prefix only after its own update, so its temporary tree has never seen
      // its target.
      px.insert(px.end(), row, row + p);
      pr.push_back(r[perm[q]]);
    }
    trees.push_back(std::move(full));
  }
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double s = init;
    // Only the full trees predict; the temporary ones served the residuals. Scaling each value
    // before adding it, tree by tree, matters: summing the trees first could change the last bits.
    for (const cb::ObliviousTree& t : trees) s = s + t.value(x.data() + i * p) * c.lr;
    out[i] = s;
  }
  return out;
}

TEST(CatBoost, OrderedTreesAreThoseOfThePlainSearch) {
  // The numbers are rows, features, depth, rounds, learning rate and l2. Rows must exceed 2^depth
  // or no prefix gets its own tree: at depth 10 the 1100 rows leave 1100 - 1024 = 76 of them per
  // round.
  const Case cases[] = {
      {"normal, depth 6", 200, 3, 6, 3, 0.1, 3.0, plain, linear},
      {"ties, depth 3", 150, 4, 3, 4, 0.5, 1.0, halves, last_column},
      {"adjacent doubles", 120, 3, 4, 3, 0.3, 0.0, adjacent, linear},
      {"offset 1e12", 140, 2, 5, 3, 0.1, 3.0, offset, linear},
      {"a constant column", 130, 3, 4, 3, 0.2, 1.0, one_constant, last_column},
      {"values arriving late", 160, 3, 3, 3, 0.5, 1.0, late, linear},
      {"outliers of 1e9", 150, 3, 4, 3, 0.1, 3.0, halves, outliers},
      {"constant target", 100, 3, 4, 2, 0.3, 1.0, plain, constant},
      // levels of more leaves than carry sums are scored by passes
      {"depth 10", 1100, 2, 10, 2, 0.5, 1.0, halves, linear},
      {"three target levels", 180, 5, 6, 2, 0.3, 1.0, halves, three_levels},
      {"depth 1", 60, 2, 1, 5, 0.5, 1.0, plain, linear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case seeds its own generator, 200 * 31 + 3 = 6203 for the first, so adding or moving
    // cases leaves the data of the others alone.
    voveve_zida::random::Rng rng(c.n * 31 + c.p);
    auto normal = [&] {  // Box-Muller from two uniforms
      // Subtracting from 1 keeps a draw of 0 away from the logarithm.
      const double u1 = 1.0 - rng.next_f64(), u2 = rng.next_f64();
      return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    };
    std::vector<double> x(c.n * c.p), y(c.n);
    for (std::size_t i = 0; i < c.n; ++i)
      for (std::size_t j = 0; j < c.p; ++j) x[i * c.p + j] = c.value(normal(), i, j);
    for (std::size_t i = 0; i < c.n; ++i) y[i] = c.target(x.data() + i * c.p, normal(), i);
    cb::CatBoostRegressor model(c.rounds, c.lr, c.depth, c.l2);
    const auto tx = Tensor<double>::from_vec(x, {c.n, c.p});
    model.fit(tx, Tensor<double>::from_vec(y, {c.n}));
    const Tensor<double> predicted = model.predict(tx);
    const auto got = predicted.data();
    const std::vector<double> want = reference(c, x, y);
    ASSERT_EQ(got.size(), want.size());
    // Comparing bits is stricter than ==, which would take 0.0 and -0.0 as equal.
    for (std::size_t i = 0; i < c.n; ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i])) << "row " << i;
  }
}

}  // namespace
