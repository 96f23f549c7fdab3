/*
 * Checks the texts and the stored contents of the neural-network error type. A table pairs each
 * constructed error with its kind number, its readable message and its structural text, and one
 * loop compares all three. A second test converts a core error into the wrapper and reads it back
 * through typed access.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "ondrel_nn/error.hpp"
#include "voveve_zida/error/error.hpp"

using ondrel_nn::NnError;
using voveve_zida::CoreError;

TEST(NnErrorTest, DisplayAndStructuralTextOfEveryVariant) {
  // The kind is compared as a number, so reordering the enumerators breaks the test. The
  // structural text escapes quotes, backslashes and control characters, while the readable one
  // leaves them as they are. Strings that contain a NUL are built with an explicit length, 7 for
  // the message and 11 + 7 = 18 with its prefix, because a plain literal would end at the NUL.
  const std::vector<std::tuple<NnError, int, std::string, std::string>> table = {
      {NnError::shape_mismatch({2, 3}, {3}), 0, "shape mismatch: expected [2, 3], got [3]",
       "ShapeMismatch { expected: [2, 3], got: [3] }"},
      {NnError::shape_mismatch({}, {}), 0, "shape mismatch: expected [], got []",
       "ShapeMismatch { expected: [], got: [] }"},
      {NnError::no_gradient(), 1, "gradient is not available", "NoGradient"},
      {NnError::invalid_parameter("d_model", "d_model must be divisible by num_heads"), 2,
       "invalid parameter `d_model`: d_model must be divisible by num_heads",
       "InvalidParameter { name: \"d_model\", reason: \"d_model must be divisible by num_heads\" }"},
      {NnError::empty_input(), 3, "input data is empty", "EmptyInput"},
      {NnError::index_out_of_bounds(7, 5), 4, "index 7 out of bounds for length 5",
       "IndexOutOfBounds { index: 7, len: 5 }"},
      {NnError::onnx("bad \"op\"\n"), 5, "onnx: bad \"op\"\n", "OnnxError(\"bad \\\"op\\\"\\n\")"},
      {NnError::serialize("cannot open file"), 6, "serialize: cannot open file",
       "SerializeError(\"cannot open file\")"},
      {NnError::serialize(std::string("a\\b\t\r\0c", 7)), 6, std::string("serialize: a\\b\t\r\0c", 18),
       "SerializeError(\"a\\\\b\\t\\r\\0c\")"},
      {NnError(CoreError::dimension_mismatch({2, 3}, {3, 2})), 7, "core: dimension mismatch: expected [2, 3], got [3, 2]",
       "CoreError(DimensionMismatch { expected: [2, 3], got: [3, 2] })"},
      {NnError(CoreError::singular_matrix()), 7, "core: singular matrix", "CoreError(SingularMatrix)"},
  };
  for (const auto& [e, kind, display, debug] : table) {
    EXPECT_EQ(static_cast<int>(e.kind()), kind) << debug;
    EXPECT_EQ(e.display(), display);
    EXPECT_STREQ(e.what(), e.display().c_str());
    EXPECT_EQ(e.debug(), debug);
  }
}

TEST(NnErrorTest, WrappedCoreErrorKeepsItsFields) {
  // The assignment relies on an implicit conversion from CoreError, so code can let a core error
  // become an NnError without naming the wrapper.
  NnError e = CoreError::invalid_shape({3}, "shape product does not match data length");
  const CoreError* c = e.wrapped<CoreError>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind(), CoreError::Kind::InvalidShape);
  // Asking for a variant that the error does not hold gives a null pointer, not an exception.
  EXPECT_EQ(e.as<NnError::ShapeMismatch>(), nullptr);
}
