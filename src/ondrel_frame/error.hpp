#pragma once
// The one error type of the table library.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_frame::error {

using base::error::Text;

struct FrameKinds {
  // Declaration order is the variant order of the contract.
  enum class Kind : std::uint8_t {
    ColumnNotFound,
    DuplicateColumnName,
    RowCountMismatch,
    TypeMismatch,
    IndexOutOfBounds,
    InvalidArgument,
    EmptyDataFrame,
    JoinKeyMismatch,
    InvalidValue,
    CoreError,
    Refused,
  };

  // "<prefix>"<name>"", structurally `Name { name: "<name>" }`.
  template <base::error::Literal Name, base::error::Literal Prefix>
  struct Column {
    void display(Text& t) const { t << Prefix.view(); t.quoted(name); }
    std::string debug() const { return base::debug_text::Fields(Name.view()).quoted("name", name).str(); }
    std::string name;
  };
  using ColumnNotFound = Column<"ColumnNotFound", "column not found: ">;
  using DuplicateColumnName = Column<"DuplicateColumnName", "duplicate column name: ">;
  using RowCountMismatch = base::error::Mismatch<"RowCountMismatch", "row count mismatch">;
  // Both are texts of static lifetime (type names).
  struct TypeMismatch {
    std::string_view expected;
    std::string_view got;
    void display(Text& t) const;
    std::string debug() const;
  };
  struct IndexOutOfBounds {
    std::uint64_t index;
    std::uint64_t length;
    void display(Text& t) const;
    std::string debug() const;
  };
  using InvalidArgument = base::error::WithReason<"InvalidArgument", "invalid argument: ">;
  using EmptyDataFrame = base::error::Fixed<"EmptyDataFrame", "operation requires a non-empty dataframe">;
  // The key column counts of the two sides.
  struct JoinKeyMismatch {
    std::uint64_t left;
    std::uint64_t right;
    void display(Text& t) const;
    std::string debug() const;
  };
  using InvalidValue = base::error::WithReason<"InvalidValue", "invalid value: ", std::string>;
  using CoreError = base::error::Wrapped<voveve_zida::error::CoreError, "CoreError", "core error: ">;
  using Refused = base::error::Refused;
  using Payload = std::variant<ColumnNotFound, DuplicateColumnName, RowCountMismatch, TypeMismatch, IndexOutOfBounds,
                               InvalidArgument, EmptyDataFrame, JoinKeyMismatch, InvalidValue, CoreError, Refused>;
};

class FrameError : public base::error::Error<FrameKinds> {
 public:
  using Error::Error;

  static FrameError column_not_found(std::string name) { return FrameError(ColumnNotFound{std::move(name)}); }
  static FrameError duplicate_column_name(std::string name) {
    return FrameError(DuplicateColumnName{std::move(name)});
  }
  static FrameError row_count_mismatch(std::uint64_t expected, std::uint64_t got) {
    return FrameError(RowCountMismatch{expected, got});
  }
  // `expected` and `got` must be texts of static lifetime (type names).
  static FrameError type_mismatch(std::string_view expected, std::string_view got) {
    return FrameError(TypeMismatch{expected, got});
  }
  static FrameError index_out_of_bounds(std::uint64_t index, std::uint64_t length) {
    return FrameError(IndexOutOfBounds{index, length});
  }
  // `reason` must be a text of static lifetime: the fixed reasons never vary.
  static FrameError invalid_argument(std::string_view reason) { return FrameError(InvalidArgument{reason}); }
  static FrameError empty_dataframe() { return FrameError(EmptyDataFrame{}); }
  static FrameError join_key_mismatch(std::uint64_t left, std::uint64_t right) {
    return FrameError(JoinKeyMismatch{left, right});
  }
  static FrameError invalid_value(std::string reason) { return FrameError(InvalidValue{std::move(reason)}); }
  static FrameError core(const voveve_zida::error::CoreError& e) { return FrameError(e); }

  // The column name of ColumnNotFound and DuplicateColumnName; empty for the other kinds.
  const std::string& name() const noexcept;
  // The whole text, worded at the throw site.
  static FrameError refused(std::string message) { return FrameError(Refused{std::move(message)}); }
};

}  // namespace ondrel_frame::error

namespace ondrel_frame {
using error::FrameError;
}  // namespace ondrel_frame
