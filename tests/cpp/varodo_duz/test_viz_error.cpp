/*
 * Checks how VizError presents itself to callers: a table compares the kind and message of errors
 * made by its factory functions, and a second test reads back the stored fields. Errors that wrap
 * a CoreError are covered in both, once through the prefixed text and once through access to the
 * inner error.
 */
#include <gtest/gtest.h>

#include <string>

#include "varodo_duz/error.hpp"

namespace {

using varodo_duz::VizError;
using voveve_zida::CoreError;

// One table row; display is borrowed and points to a literal.
struct Case {
  VizError error;
  VizError::Kind kind;
  const char* display;
};

TEST(VizError, DisplayTextsAndKinds) {
  const Case cases[] = {
      {VizError::empty_input(), VizError::Kind::EmptyInput, "input data is empty"},
      {VizError::dimension_mismatch(3, 2), VizError::Kind::DimensionMismatch, "dimension mismatch: expected 3, got 2"},
      {VizError::invalid_parameter("hex", "expected 6 or 8 hex digits"), VizError::Kind::InvalidParameter,
       "invalid parameter `hex`: expected 6 or 8 hex digits"},
      {VizError::render("field 'x' not found in data row"), VizError::Kind::RenderError,
       "render error: field 'x' not found in data row"},
      {VizError::io("No such file or directory (os error 2)"), VizError::Kind::IoError,
       "I/O error: No such file or directory (os error 2)"},
      {VizError::no_frames(), VizError::Kind::NoFrames, "animation has no frames"},
      {VizError::latex("unbalanced"), VizError::Kind::LatexError, "LaTeX parse error: unbalanced"},
      {VizError::core(CoreError::invalid_shape({3}, "shape product does not match data length")),
       VizError::Kind::CoreError, "core error: invalid shape [3]: shape product does not match data length"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports all wrong
  // rows.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_STREQ(c.error.what(), c.display);
  }
}

TEST(VizError, KeepsItsFields) {
  const VizError dm = VizError::dimension_mismatch(7, 9);
  // as<T>() returns a pointer to the fields of that variant.
  EXPECT_EQ(dm.as<VizError::DimensionMismatch>()->expected, 7u);
  EXPECT_EQ(dm.as<VizError::DimensionMismatch>()->got, 9u);
  const VizError ip = VizError::invalid_parameter("hex", "invalid hex color string");
  EXPECT_EQ(ip.as<VizError::InvalidParameter>()->name, "hex");
  EXPECT_EQ(ip.as<VizError::InvalidParameter>()->reason, "invalid hex color string");
  const VizError ce = VizError::core(CoreError::singular_matrix());
  // wrapped<T>() looks for an inner error of type T. The ASSERT guards the dereference on the next
  // line.
  ASSERT_NE(ce.wrapped<voveve_zida::CoreError>(), nullptr);
  EXPECT_EQ(ce.wrapped<voveve_zida::CoreError>()->kind(), CoreError::Kind::SingularMatrix);
  // An error that wraps nothing answers with null.
  EXPECT_EQ(VizError::empty_input().wrapped<voveve_zida::CoreError>(), nullptr);
}

}  // namespace
