/*
 * Checks building compressed-row matrices from row, column and value triplets, then reading them
 * by lookup and by matrix-vector product. Construction results are compared with the expected row
 * pointers, column indices and values, and a larger random case is compared with a dense array
 * filled from the same triplets. Products are tested both as new tensors and as writes into
 * caller-supplied buffers. Refused inputs are checked by message or exception type.
 */
#include <limits>
#include <random>
#include <stdexcept>

#include "linalg_test_util.hpp"
#include "voveve_zida/linalg/sparse.hpp"

namespace {

using namespace linalg_test;
using voveve_zida::linalg::sparse::CooMatrix;
using voveve_zida::linalg::sparse::CsrMatrix;
using Idx = std::vector<std::size_t>;

TEST(Sparse, ConversionSortsRowsSumsDuplicatesAndKeepsZeros) {
  // Both triplets address (0, 1), so they merge into one entry, 2 + 3 = 5. Row 1 is empty, which
  // is why the last two row pointers are equal.
  auto a = CsrMatrix<double>::from_triplets(2, 2, {0, 0}, {1, 1}, {2.0, 3.0});
  EXPECT_EQ(a.row_ptr(), (Idx{0, 1, 1}));
  EXPECT_EQ(a.values(), (std::vector<double>{5.0}));

  // Row 0 arrives with column 2 before column 0; sorting must move the values along with their
  // columns.
  auto b = CsrMatrix<double>::from_triplets(2, 3, {1, 0, 0}, {1, 2, 0}, {7.0, 2.0, 1.0});
  EXPECT_EQ(b.row_ptr(), (Idx{0, 2, 3}));
  EXPECT_EQ(b.col_indices(), (Idx{0, 2, 1}));
  EXPECT_EQ(b.values(), (std::vector<double>{1.0, 2.0, 7.0}));

  // The given zero and the sum 1 - 1 both stay stored, so lookup at (1, 1) yields a value of 0.0
  // and not "no entry".
  auto z = CsrMatrix<double>::from_triplets(2, 2, {0, 1, 1}, {0, 1, 1}, {0.0, 1.0, -1.0});
  EXPECT_EQ(z.nnz(), 2u);
  EXPECT_EQ(z.values(), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(z.get(1, 1), 0.0);

  // There is one more row pointer than rows even without entries, so three rows give four zeros
  // and no rows give a single one.
  auto empty = CsrMatrix<double>::from_triplets(3, 2, {}, {}, {});
  EXPECT_EQ(empty.row_ptr(), (Idx{0, 0, 0, 0}));
  EXPECT_EQ(empty.matvec(vec<double>({1, 2})).data(), (std::vector<double>{0, 0, 0}));
  auto none = CsrMatrix<double>::from_triplets(0, 2, {}, {}, {});
  EXPECT_EQ(none.row_ptr(), (Idx{0}));
  EXPECT_EQ(none.matvec(vec<double>({1, 2})).shape(), (voveve_zida::tensor::Shape{0}));
}

TEST(Sparse, LongRowsWithDuplicatesMatchDenseSums) {
  // Rows longer than 20 entries, many repeats, integer-valued so sums are exact.
  std::mt19937_64 g(5);
  // 600 draws into 7 * 40 = 280 cells make repeats certain.
  const std::size_t nr = 7, nc = 40;
  Idx rows, cols;
  std::vector<double> vals;
  std::vector<double> dense(nr * nc, 0.0);
  for (int k = 0; k < 600; ++k) {
    rows.push_back(g() % nr);
    cols.push_back(g() % nc);
    vals.push_back(double(int(g() % 9) - 4));
    dense[rows.back() * nc + cols.back()] += vals.back();
  }
  auto a = CsrMatrix<double>::from_triplets(nr, nc, rows, cols, vals);
  // Strictly increasing columns prove both the sorting and the merging of duplicates. Writing the
  // bound as `j + 1 <` avoids subtracting from an unsigned row pointer that may be 0.
  for (std::size_t i = 0; i < nr; ++i)
    for (std::size_t j = a.row_ptr()[i]; j + 1 < a.row_ptr()[i + 1]; ++j)
      EXPECT_LT(a.col_indices()[j], a.col_indices()[j + 1]);
  for (std::size_t i = 0; i < nr; ++i)
    for (std::size_t j = 0; j < nc; ++j) EXPECT_EQ(a.get(i, j).value_or(0.0), dense[i * nc + j]);
  auto x = random_vector<double>(nc, 3);
  auto y = a.matvec(x);
  for (std::size_t i = 0; i < nr; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < nc; ++j) s += dense[i * nc + j] * x.data()[j];
    EXPECT_NEAR(y.data()[i], s, 1e-12);
  }
}

TEST(Sparse, MatvecAndLookup) {
  // The rows are (1, 0, 2) and (0, 3, 0), so the product with (1, 2, 3) is 1 + 6 = 7 and 3 * 2 =
  // 6.
  auto a = CsrMatrix<double>::from_triplets(2, 3, {0, 0, 1}, {0, 2, 1}, {1.0, 2.0, 3.0});
  EXPECT_EQ(a.matvec(vec<double>({1, 2, 3})).data(), (std::vector<double>{7.0, 6.0}));
  EXPECT_EQ(a.get(1, 1), 3.0);
  EXPECT_EQ(a.get(1, 0), std::nullopt);
  EXPECT_EQ(a.get(0, 1), std::nullopt);
  EXPECT_EQ(core_error_text([&] { a.matvec(vec<double>({1, 2})); }), "dimension mismatch: expected [3], got [2]");
  // Three elements are not enough: the operand must have rank 1, so a 3 by 1 matrix is refused.
  EXPECT_EQ(core_error_text([&] { a.matvec(mat<double>(3, 1, {1, 2, 3})); }),
            "dimension mismatch: expected [3], got [3, 1]");
}

// A row without entries has nothing to search; the lookup must not report
// the next row's first entry.
TEST(Sparse, ProductsIntoBuffersMatchMatvec) {
  // With the x below, the product is (1.75, -6, 1.5) and its dot product with x is 1.75 + 12 +
  // 0.375 = 14.125. These values are exact in binary, so equality can be tested.
  auto a = CsrMatrix<double>::from_triplets(3, 3, {0, 0, 1, 2, 2}, {0, 2, 1, 0, 2}, {2.0, -1.0, 3.0, 0.5, 4.0});
  const std::vector<double> x{1.0, -2.0, 0.25};
  std::vector<double> y(3), z(3);
  a.matvec_into(x, y);
  EXPECT_EQ(y, a.matvec(vec<double>({1.0, -2.0, 0.25})).data());
  const double d = a.matvec_dot_into(x, z);
  EXPECT_EQ(z, y);
  EXPECT_EQ(d, (1.0 * y[0] + -2.0 * y[1]) + 0.25 * y[2]);
  std::vector<double> short_y(2);
  EXPECT_EQ(core_error_text([&] { a.matvec_into(x, short_y); }), "dimension mismatch: expected [3], got [2]");
  // The two-element output fits the two rows here, but the dot product pairs it with the
  // three-element x, so the call is refused.
  auto wide = CsrMatrix<double>::from_triplets(2, 3, {0}, {0}, {1.0});
  EXPECT_EQ(core_error_text([&] { wide.matvec_dot_into(x, short_y); }), "dimension mismatch: expected [3], got [2]");
}

TEST(Sparse, LookupOnEmptyRowFindsNothing) {
  // The row pointers are 0, 1, 1, 2. Row 1 covers no entries, yet position 1 holds column 1 of row
  // 2, which a careless search for (1, 1) would return as 9.
  auto a = CsrMatrix<double>::from_triplets(3, 3, {0, 2}, {0, 1}, {4.0, 9.0});
  EXPECT_EQ(a.get(1, 1), std::nullopt);
  EXPECT_EQ(a.get(1, 0), std::nullopt);
  EXPECT_EQ(a.get(2, 1), 9.0);
  // The empty last row starts at position 1, the end of the stored entries, so there is nothing
  // there to read.
  auto last_empty = CsrMatrix<double>::from_triplets(2, 2, {0}, {1}, {4.0});
  EXPECT_EQ(last_empty.get(1, 1), std::nullopt);
  EXPECT_EQ(last_empty.get(5, 0), std::nullopt);
}

TEST(Sparse, RowCountThatWouldWrapIsRefused) {
  // One pointer more than this many rows wraps to 0. The refusal is a `std::length_error`, not a
  // CoreError, so the type is checked here instead of a message.
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  EXPECT_THROW(CsrMatrix<double>::from_triplets(huge, 2, {}, {}, {}), std::length_error);
}

TEST(Sparse, TripletErrorsInOrder) {
  // Row 5 is out of range too, but the length mismatch is reported first.
  EXPECT_EQ(core_error_text([] { CooMatrix<double>::from_triplets(2, 2, {0, 1, 5}, {0, 1, 0}, {1, 2}); }),
            "invalid argument: rows, cols, and values must have the same length");
  // An index equal to the row or column count is already out of bounds, as indices start at 0.
  EXPECT_EQ(core_error_text([] { CsrMatrix<double>::from_triplets(2, 2, {0, 2}, {0, 1}, {1, 2}); }),
            "invalid argument: index out of bounds for matrix dimensions");
  EXPECT_EQ(core_error_text([] { CsrMatrix<double>::from_triplets(2, 2, {0}, {2}, {1}); }),
            "invalid argument: index out of bounds for matrix dimensions");
}

}  // namespace
