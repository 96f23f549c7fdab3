/*
 * Pins the text, the stored fields and the value semantics of CoreError. Each table row builds an
 * error through a factory and compares both of its text forms with literals; separate tests read
 * the variant back through kind() and as<>(), then copy, move, throw and stream errors. The last
 * test covers the list formatter on its own, whose bracketed style also shows in the messages.
 * Nothing is shared between tests, so each one can fail alone.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "voveve_zida/error/error.hpp"
#include "../case_names.hpp"

namespace {

using voveve_zida::error::CoreError;

// The display text serves twice: as the expected what() and, through the generator at the end of
// the table, as the source of the test's name. Rewording a message therefore renames its test.
struct TextCase {
  CoreError error;
  const char* display;
  const char* debug;
};

class CoreErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(CoreErrorText, DisplayAndStructuralForms) {
  const TextCase& c = GetParam();
  // what() returns a C string, so the characters are compared here and not the pointers.
  EXPECT_STREQ(c.error.what(), c.display);
  EXPECT_EQ(c.error.debug(), c.debug);
}

// The debug form puts a reason in quotes while the display form leaves it bare, and a variant
// without fields prints its name without braces. Empty lists must still print as []. The last row
// uses 2^64 - 1, which would come out as -1 if an extent were formatted as signed.
INSTANTIATE_TEST_SUITE_P(
    AllVariants, CoreErrorText,
    ::testing::Values(
        TextCase{CoreError::dimension_mismatch({2, 3}, {3, 2}), "dimension mismatch: expected [2, 3], got [3, 2]",
                 "DimensionMismatch { expected: [2, 3], got: [3, 2] }"},
        TextCase{CoreError::invalid_shape({3}, "shape product does not match data length"),
                 "invalid shape [3]: shape product does not match data length",
                 "InvalidShape { shape: [3], reason: \"shape product does not match data length\" }"},
        TextCase{CoreError::invalid_shape({}, "shape product does not match data length"),
                 "invalid shape []: shape product does not match data length",
                 "InvalidShape { shape: [], reason: \"shape product does not match data length\" }"},
        TextCase{CoreError::axis_out_of_bounds(2, 2), "axis 2 out of bounds for tensor with 2 dimensions",
                 "AxisOutOfBounds { axis: 2, ndim: 2 }"},
        TextCase{CoreError::axis_out_of_bounds(0, 0), "axis 0 out of bounds for tensor with 0 dimensions",
                 "AxisOutOfBounds { axis: 0, ndim: 0 }"},
        TextCase{CoreError::index_out_of_bounds({1, 5}, {2, 3}), "index [1, 5] out of bounds for shape [2, 3]",
                 "IndexOutOfBounds { index: [1, 5], shape: [2, 3] }"},
        TextCase{CoreError::index_out_of_bounds({}, {2}), "index [] out of bounds for shape [2]",
                 "IndexOutOfBounds { index: [], shape: [2] }"},
        TextCase{CoreError::singular_matrix(), "singular matrix", "SingularMatrix"},
        TextCase{CoreError::invalid_argument("linspace requires n >= 2"), "invalid argument: linspace requires n >= 2",
                 "InvalidArgument { reason: \"linspace requires n >= 2\" }"},
        TextCase{CoreError::invalid_argument("solve: `b` must be a 1-D tensor"),
                 "invalid argument: solve: `b` must be a 1-D tensor",
                 "InvalidArgument { reason: \"solve: `b` must be a 1-D tensor\" }"},
        TextCase{CoreError::broadcast_error({2}, {3}), "cannot broadcast shapes [2] and [3]",
                 "BroadcastError { shape_a: [2], shape_b: [3] }"},
        TextCase{CoreError::integer_overflow("the sum does not fit in i32"),
                 "integer overflow: the sum does not fit in i32",
                 "IntegerOverflow { reason: \"the sum does not fit in i32\" }"},
        TextCase{CoreError::dimension_mismatch({18446744073709551615ULL}, {0}),
                 "dimension mismatch: expected [18446744073709551615], got [0]",
                 "DimensionMismatch { expected: [18446744073709551615], got: [0] }"}),
    case_names::by([](const TextCase& c) { return c.display; }));

TEST(CoreError, KindAndFieldsMatchTheVariant) {
  const CoreError e = CoreError::index_out_of_bounds({1, 5}, {2, 3});
  EXPECT_EQ(e.kind(), CoreError::Kind::IndexOutOfBounds);
  // The pointer must be proven non-null before the next lines dereference it, hence ASSERT and not
  // EXPECT.
  ASSERT_NE(e.as<CoreError::IndexOutOfBounds>(), nullptr);
  EXPECT_EQ(e.as<CoreError::IndexOutOfBounds>()->index, (std::vector<std::size_t>{1, 5}));
  EXPECT_EQ(e.as<CoreError::IndexOutOfBounds>()->shape, (std::vector<std::size_t>{2, 3}));
  // Asking for a variant the error does not hold yields null instead of throwing.
  EXPECT_EQ(e.as<CoreError::InvalidShape>(), nullptr);

  // The two arguments differ, so storing them in each other's field would show up.
  const CoreError a = CoreError::axis_out_of_bounds(3, 1);
  EXPECT_EQ(a.kind(), CoreError::Kind::AxisOutOfBounds);
  EXPECT_EQ(a.as<CoreError::AxisOutOfBounds>()->axis, 3u);
  EXPECT_EQ(a.as<CoreError::AxisOutOfBounds>()->ndim, 1u);
  EXPECT_EQ(CoreError::singular_matrix().kind(), CoreError::Kind::SingularMatrix);
  EXPECT_EQ(CoreError::broadcast_error({}, {}).kind(), CoreError::Kind::BroadcastError);
}

TEST(CoreError, CopiesKeepTheirTextAndCompareEqual) {
  CoreError original = CoreError::dimension_mismatch({2}, {3});
  // The copy has to be taken before the move, because the original's contents are not relied on
  // afterwards.
  const CoreError copy = original;
  const CoreError moved = std::move(original);
  EXPECT_STREQ(copy.what(), "dimension mismatch: expected [2], got [3]");
  EXPECT_STREQ(moved.what(), copy.what());
  EXPECT_EQ(copy, moved);
  // Same variant, same two lists, but swapped: equality has to look at the fields and not only at
  // the kind.
  EXPECT_FALSE(copy == CoreError::dimension_mismatch({3}, {2}));
}

TEST(CoreError, IsCaughtAsStdExceptionAndStreamsItsDisplayText) {
  try {
    throw CoreError::invalid_argument("cannot stack zero tensors");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "invalid argument: cannot stack zero tensors");
  }
  std::ostringstream os;
  // Streaming picks the display form; the debug form would read SingularMatrix.
  os << CoreError::singular_matrix();
  EXPECT_EQ(os.str(), "singular matrix");
}

TEST(CoreError, ListForm) {
  // The element type is spelled out because empty braces give none to deduce.
  EXPECT_EQ(voveve_zida::error::list_form(std::vector<std::size_t>{}), "[]");
  EXPECT_EQ(voveve_zida::error::list_form(std::vector<std::size_t>{7}), "[7]");
  EXPECT_EQ(voveve_zida::error::list_form(std::vector<std::size_t>{2, 0, 3}), "[2, 0, 3]");
}

}  // namespace
