#pragma once
// The one error type of the table library.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace voveve_zida::error {
class CoreError;
}  // namespace voveve_zida::error

namespace ondrel_frame::error {

class FrameError : public std::exception {
 public:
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
  };

  static FrameError column_not_found(std::string name);
  static FrameError duplicate_column_name(std::string name);
  static FrameError row_count_mismatch(std::uint64_t expected, std::uint64_t got);
  // `expected` and `got` must be texts of static lifetime (type names).
  static FrameError type_mismatch(std::string_view expected, std::string_view got);
  static FrameError index_out_of_bounds(std::uint64_t index, std::uint64_t length);
  // `reason` must be a text of static lifetime: the fixed reasons never vary.
  static FrameError invalid_argument(std::string_view reason);
  static FrameError empty_dataframe();
  static FrameError join_key_mismatch(std::uint64_t left, std::uint64_t right);
  static FrameError invalid_value(std::string reason);
  static FrameError core(const voveve_zida::error::CoreError& e);

  Kind kind() const noexcept { return kind_; }
  // The display text.
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }
  // The structural rendering: variant name and fields.
  std::string debug() const;

  // Fields; each is meaningful only for the variants that carry it.
  const std::string& name() const noexcept { return text_; }         // ColumnNotFound, DuplicateColumnName
  const std::string& value_reason() const noexcept { return text_; } // InvalidValue
  std::string_view reason() const noexcept { return static_a_; }     // InvalidArgument
  std::string_view expected_type() const noexcept { return static_a_; }  // TypeMismatch
  std::string_view got_type() const noexcept { return static_b_; }       // TypeMismatch
  std::uint64_t expected() const noexcept { return a_; }  // RowCountMismatch
  std::uint64_t got() const noexcept { return b_; }       // RowCountMismatch
  std::uint64_t index() const noexcept { return a_; }     // IndexOutOfBounds
  std::uint64_t length() const noexcept { return b_; }    // IndexOutOfBounds
  std::uint64_t left() const noexcept { return a_; }      // JoinKeyMismatch
  std::uint64_t right() const noexcept { return b_; }     // JoinKeyMismatch
  // CoreError: the wrapped error (null for every other variant).
  const voveve_zida::error::CoreError* core_error() const noexcept { return core_.get(); }

 private:
  explicit FrameError(Kind k) : kind_(k) {}
  void finish();  // builds the display text once the fields are set

  Kind kind_;
  std::string text_;
  std::string_view static_a_, static_b_;
  std::uint64_t a_ = 0, b_ = 0;
  // Shared only so that the exception stays cheaply copyable; never mutated.
  std::shared_ptr<const voveve_zida::error::CoreError> core_;
  std::string core_debug_;  // the wrapped error's structural rendering
  std::string display_;
};

}  // namespace ondrel_frame::error

namespace ondrel_frame {
using error::FrameError;
}  // namespace ondrel_frame
