/*
 * Pins the two texts an ML error carries, the sentence for users from what() and the structural
 * form from debug(), along with the numeric values of two kinds. Each table row builds an error
 * through its factory function and the parameterised test compares both texts in full, so any
 * change of wording, field order or quoting fails. The display text also names the test case. A
 * separate test ties the kinds to fixed integers.
 */
#include <gtest/gtest.h>

#include "ondrel_ml/error.hpp"
#include "voveve_zida/error/error.hpp"
#include "../case_names.hpp"

namespace {

using ondrel_ml::MlError;

// The error is built along with the table, so the test body only compares. Both texts are literals
// and outlive it.
struct TextCase {
  MlError error;
  const char* display;
  const char* debug;
};

class MlErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(MlErrorText, DisplayAndStructuralForms) {
  const TextCase& c = GetParam();
  EXPECT_STREQ(c.error.what(), c.display);
  EXPECT_EQ(c.error.debug(), c.debug);
}

// Test names are derived from the display text and must be unique within the suite, so two rows
// should not share one. Errors about y carry no column.
INSTANTIATE_TEST_SUITE_P(
    AllVariants, MlErrorText,
    ::testing::Values(
        TextCase{MlError::not_fitted(), "model has not been fitted", "NotFitted"},
        TextCase{MlError::empty_input(), "input data is empty", "EmptyInput"},
        TextCase{MlError::dimension_mismatch(2, 3), "dimension mismatch: expected 2, got 3",
                 "DimensionMismatch { expected: 2, got: 3 }"},
        TextCase{MlError::invalid_parameter("degree", "must be >= 1"), "invalid parameter `degree`: must be >= 1",
                 "InvalidParameter { name: \"degree\", reason: \"must be >= 1\" }"},
        TextCase{MlError::convergence_failure(100), "did not converge after 100 iterations",
                 "ConvergenceFailure { iterations: 100 }"},
        TextCase{MlError::singular_matrix(), "singular matrix", "SingularMatrix"},
        TextCase{MlError::core(voveve_zida::CoreError::singular_matrix()), "core: singular matrix",
                 "CoreError(SingularMatrix)"},
        TextCase{MlError::non_finite_x(false, 5, 3), "X contains NaN at row 5, column 3",
                 "NonFinite { input: \"X\", value: \"NaN\", row: 5, column: 3 }"},
        TextCase{MlError::non_finite_x(true, 0, 12), "X contains infinity at row 0, column 12",
                 "NonFinite { input: \"X\", value: \"infinity\", row: 0, column: 12 }"},
        TextCase{MlError::non_finite_y(true, 441), "y contains infinity at row 441",
                 "NonFinite { input: \"y\", value: \"infinity\", row: 441 }"},
        TextCase{MlError::non_finite_in("the meta-feature matrix", true, 5, 0),
                 "the meta-feature matrix contains infinity at row 5, column 0",
                 "NonFinite { input: \"the meta-feature matrix\", value: \"infinity\", row: 5, column: 0 }"}),
    case_names::by([](const TextCase& c) { return c.display; }));

// Checks positions 0 and 6; a kind inserted, removed or moved ahead of the wrapped core error
// shifts the second number.
TEST(MlErrorKind, VariantsInDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(MlError::not_fitted().kind()), 0);
  EXPECT_EQ(static_cast<int>(MlError::core(voveve_zida::CoreError::singular_matrix()).kind()), 6);
}

}  // namespace
