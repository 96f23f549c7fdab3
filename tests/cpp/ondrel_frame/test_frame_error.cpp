/*
 * Pins the exact texts and numeric values that callers of the frame library can observe: dtype
 * names, error messages, debug renderings and refusals of unknown option names. Most tests are
 * tables that pair an input with its whole expected text, so a reworded message fails here. Errors
 * are built through the factory functions of FrameError and read back through what(), debug(),
 * kind() and the typed accessors. A core error is wrapped rather than translated, and its own text
 * stays part of the outer one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/dtype.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/groupby/agg_func.hpp"
#include "ondrel_frame/lazy/expr.hpp"
#include "voveve_zida/error/error.hpp"
#include "../refusals.hpp"

using ondrel_frame::DType;
using ondrel_frame::FrameError;
namespace dt = ondrel_frame::dtype;

TEST(DTypeTest, ValuesAndBothTextsOfEveryVariant) {
  // The numbers are fixed as well as the texts, so inserting or reordering a variant fails even if
  // both names stay right.
  const std::vector<std::tuple<DType, int, std::string, std::string>> table = {
      {DType::F64, 0, "F64", "f64"},   {DType::F32, 1, "F32", "f32"},
      {DType::I64, 2, "I64", "i64"},   {DType::I32, 3, "I32", "i32"},
      {DType::I16, 4, "I16", "i16"},   {DType::I8, 5, "I8", "i8"},
      {DType::U64, 6, "U64", "u64"},   {DType::U32, 7, "U32", "u32"},
      {DType::U16, 8, "U16", "u16"},   {DType::U8, 9, "U8", "u8"},
      {DType::Bool, 10, "Bool", "bool"}, {DType::Str, 11, "Str", "str"},
      {DType::Categorical, 12, "Categorical", "categorical"},
      {DType::DateTime, 13, "DateTime", "datetime"},
  };
  for (const auto& [t, value, debug, display] : table) {
    EXPECT_EQ(static_cast<int>(t), value);
    EXPECT_EQ(dt::debug_name(t), debug);
    EXPECT_EQ(dt::display_name(t), display);
  }
  // A value outside the enum yields an empty text instead of an exception.
  EXPECT_EQ(dt::display_name(static_cast<DType>(200)), "");
}

TEST(FrameErrorTest, DisplayTextOfEveryVariant) {
  // Column names are quoted and escaped, so a"b shows as "a\"b" and an empty name stays visible as
  // "". Reasons are inserted as they are: the quotes in the invalid_value row come out without
  // backslashes.
  const std::vector<std::pair<FrameError, std::string>> table = {
      {FrameError::column_not_found("price"), "column not found: \"price\""},
      {FrameError::column_not_found("a\"b"), "column not found: \"a\\\"b\""},
      {FrameError::column_not_found(""), "column not found: \"\""},
      {FrameError::duplicate_column_name("x"), "duplicate column name: \"x\""},
      {FrameError::row_count_mismatch(3, 2), "row count mismatch: expected 3, got 2"},
      {FrameError::type_mismatch("f64", "unknown"), "type mismatch: expected f64, got unknown"},
      {FrameError::index_out_of_bounds(7, 5), "index 7 out of bounds for length 5"},
      {FrameError::invalid_argument("window_size must be > 0"), "invalid argument: window_size must be > 0"},
      {FrameError::empty_dataframe(), "operation requires a non-empty dataframe"},
      {FrameError::join_key_mismatch(2, 1), "join key count mismatch: left has 2, right has 1"},
      {FrameError::invalid_value("a \"quoted\" reason"), "invalid value: a \"quoted\" reason"},
  };
  for (const auto& [e, text] : table) {
    EXPECT_EQ(std::string(e.what()), text);
  }
  EXPECT_EQ(FrameError::row_count_mismatch(3, 2).kind(), FrameError::Kind::RowCountMismatch);
  // The two counts have the same type, so 3 and 2 differ on purpose: swapped arguments would show.
  EXPECT_EQ(FrameError::row_count_mismatch(3, 2).as<FrameError::RowCountMismatch>()->expected, 3u);
  EXPECT_EQ(FrameError::row_count_mismatch(3, 2).as<FrameError::RowCountMismatch>()->got, 2u);
}

TEST(FrameErrorTest, DebugRendering) {
  // The name holds a real tab, and the expected text has a backslash and a t, so debug() escapes
  // control characters too.
  EXPECT_EQ(FrameError::column_not_found("a\tb").debug(), "ColumnNotFound { name: \"a\\tb\" }");
  EXPECT_EQ(FrameError::row_count_mismatch(3, 2).debug(), "RowCountMismatch { expected: 3, got: 2 }");
  EXPECT_EQ(FrameError::type_mismatch("f64", "str").debug(),
            "TypeMismatch { expected: \"f64\", got: \"str\" }");
  EXPECT_EQ(FrameError::index_out_of_bounds(1, 0).debug(), "IndexOutOfBounds { index: 1, length: 0 }");
  EXPECT_EQ(FrameError::invalid_argument("r").debug(), "InvalidArgument { reason: \"r\" }");
  // A variant without fields is rendered as its bare name, with no braces.
  EXPECT_EQ(FrameError::empty_dataframe().debug(), "EmptyDataFrame");
  EXPECT_EQ(FrameError::join_key_mismatch(1, 2).debug(), "JoinKeyMismatch { left: 1, right: 2 }");
  EXPECT_EQ(FrameError::invalid_value("v").debug(), "InvalidValue { reason: \"v\" }");
}

TEST(FrameErrorTest, WrapsCoreError) {
  using voveve_zida::error::CoreError;
  const FrameError e = FrameError::core(CoreError::singular_matrix());
  EXPECT_EQ(e.kind(), FrameError::Kind::CoreError);
  EXPECT_EQ(std::string(e.what()), "core error: singular matrix");
  // The inner part is taken from the core error's own debug(), so this test fixes only the
  // wrapping and not the core library's format.
  EXPECT_EQ(e.debug(), "CoreError(" + CoreError::singular_matrix().debug() + ")");
  const FrameError inv = FrameError::core(CoreError::invalid_argument("bad"));
  EXPECT_EQ(std::string(inv.what()), "core error: invalid argument: bad");
  // Must be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(inv.wrapped<voveve_zida::CoreError>(), nullptr);
  EXPECT_EQ(std::string(inv.wrapped<voveve_zida::CoreError>()->what()), "invalid argument: bad");
  // Copies share nothing observable: the wrapped error survives the original.
  FrameError copy = inv;
  EXPECT_EQ(std::string(copy.what()), "core error: invalid argument: bad");
}

// Unknown option names, refused with their whole texts.
TEST(FrameRefusals, OptionNames) {
  // Matching is exact: "Inner" is refused for its capital letter and "=>" for the order of its
  // characters. Only the aggregation message repeats the offending name; the other three list the
  // accepted ones.
  const refusals::Cases cases = {
      {[] { ondrel_frame::dataframe::parse_join_type("Inner"); }, "how must be 'inner', 'left', 'right', or 'outer'"},
      {[] { ondrel_frame::groupby::parse_agg_func("median"); },
       "agg_func must be 'sum', 'mean', 'min', 'max', 'count', 'first', or 'last'"},
      {[] { ondrel_frame::lazy::parse_aggregation("median"); }, "unknown aggregation function: 'median'"},
      {[] { ondrel_frame::lazy::parse_comparison("=>"); }, "op must be '>', '<', '>=', '<=', '==', or '!='"},
  };
  refusals::expect_refused<FrameError>(cases);
  // A valid name is still accepted, and the lazy parser returns the same AggFunc type that
  // grouping uses.
  EXPECT_EQ(ondrel_frame::lazy::parse_aggregation("last"), ondrel_frame::groupby::AggFunc::Last);
}
