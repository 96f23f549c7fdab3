#pragma once
// The one error type of the tensor core. what() is the display text that
// reaches users; debug() is the structural rendering that wrapping errors of
// other libraries print.
#include <cstddef>
#include <exception>
#include <iosfwd>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace voveve_zida::error {

using SizeList = std::vector<std::size_t>;

class CoreError : public std::exception {
 public:
  enum class Kind {
    DimensionMismatch,
    InvalidShape,
    AxisOutOfBounds,
    IndexOutOfBounds,
    SingularMatrix,
    InvalidArgument,
    BroadcastError,
  };

  struct DimensionMismatch {
    SizeList expected;
    SizeList got;
  };
  struct InvalidShape {
    SizeList shape;
    std::string reason;
  };
  struct AxisOutOfBounds {
    std::size_t axis;
    std::size_t ndim;
  };
  struct IndexOutOfBounds {
    SizeList index;
    SizeList shape;
  };
  struct SingularMatrix {};
  struct InvalidArgument {
    std::string reason;
  };
  struct BroadcastError {
    SizeList shape_a;
    SizeList shape_b;
  };
  // Alternatives in the order of Kind.
  using Variant = std::variant<DimensionMismatch, InvalidShape, AxisOutOfBounds, IndexOutOfBounds,
                               SingularMatrix, InvalidArgument, BroadcastError>;

  explicit CoreError(Variant v);

  // Reasons are the fixed texts of the core (string literals).
  static CoreError dimension_mismatch(SizeList expected, SizeList got);
  static CoreError invalid_shape(SizeList shape, std::string reason);
  static CoreError axis_out_of_bounds(std::size_t axis, std::size_t ndim);
  static CoreError index_out_of_bounds(SizeList index, SizeList shape);
  static CoreError singular_matrix();
  static CoreError invalid_argument(std::string reason);
  static CoreError broadcast_error(SizeList shape_a, SizeList shape_b);

  Kind kind() const noexcept { return static_cast<Kind>(variant_.index()); }
  const Variant& variant() const noexcept { return variant_; }
  // The fields of one variant, or nullptr when the error is another variant.
  template <class V>
  const V* as() const noexcept {
    return std::get_if<V>(&variant_);
  }

  // Display text, e.g. "invalid shape [3]: shape product does not match data length".
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }
  // Structural rendering, e.g. InvalidShape { shape: [3], reason: "..." }.
  std::string debug() const;

  friend bool operator==(const CoreError& a, const CoreError& b);

 private:
  Variant variant_;
  std::string display_;
};

// A size list in list form: "[2, 3]", "[]".
std::string list_form(std::span<const std::size_t> sizes);
void append_list_form(std::string& out, std::span<const std::size_t> sizes);

std::ostream& operator<<(std::ostream& os, const CoreError& e);

}  // namespace voveve_zida::error

namespace voveve_zida {
using error::CoreError;
}
