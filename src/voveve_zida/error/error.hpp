#pragma once
// The one error type of the tensor core. what() is the display text that
// reaches users; debug() is the structural rendering that wrapping errors of
// other libraries print.
#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace voveve_zida::error {

using SizeList = std::vector<std::size_t>;
using base::error::Text;

struct CoreKinds {
  enum class Kind {
    DimensionMismatch,
    InvalidShape,
    AxisOutOfBounds,
    IndexOutOfBounds,
    SingularMatrix,
    InvalidArgument,
    BroadcastError,
    Refused,
    IntegerOverflow,
  };

  struct DimensionMismatch {
    SizeList expected;
    SizeList got;
    void display(Text& t) const;
    std::string debug() const;
  };
  // Reasons are the fixed texts of the core (string literals).
  struct InvalidShape {
    SizeList shape;
    std::string reason;
    void display(Text& t) const;
    std::string debug() const;
  };
  struct AxisOutOfBounds {
    std::size_t axis;
    std::size_t ndim;
    void display(Text& t) const;
    std::string debug() const;
  };
  struct IndexOutOfBounds {
    SizeList index;
    SizeList shape;
    void display(Text& t) const;
    std::string debug() const;
  };
  using SingularMatrix = base::error::Fixed<"SingularMatrix", "singular matrix">;
  struct InvalidArgument {
    std::string reason;
    void display(Text& t) const;
    std::string debug() const;
  };
  struct BroadcastError {
    SizeList shape_a;
    SizeList shape_b;
    void display(Text& t) const;
    std::string debug() const;
  };
  using Refused = base::error::Refused;
  // An exact integer result (a sum or a product) beyond its element type:
  // "integer overflow: <reason>"; Python raises it as OverflowError.
  using IntegerOverflow = base::error::WithReason<"IntegerOverflow", "integer overflow: ", std::string>;
  using Payload = std::variant<DimensionMismatch, InvalidShape, AxisOutOfBounds, IndexOutOfBounds, SingularMatrix,
                               InvalidArgument, BroadcastError, Refused, IntegerOverflow>;
};

class CoreError : public base::error::Error<CoreKinds> {
 public:
  using Error::Error;

  static CoreError dimension_mismatch(SizeList expected, SizeList got) {
    return CoreError(DimensionMismatch{std::move(expected), std::move(got)});
  }
  static CoreError invalid_shape(SizeList shape, std::string reason) {
    return CoreError(InvalidShape{std::move(shape), std::move(reason)});
  }
  static CoreError axis_out_of_bounds(std::size_t axis, std::size_t ndim) {
    return CoreError(AxisOutOfBounds{axis, ndim});
  }
  static CoreError index_out_of_bounds(SizeList index, SizeList shape) {
    return CoreError(IndexOutOfBounds{std::move(index), std::move(shape)});
  }
  static CoreError singular_matrix() { return CoreError(SingularMatrix{}); }
  static CoreError invalid_argument(std::string reason) { return CoreError(InvalidArgument{std::move(reason)}); }
  static CoreError broadcast_error(SizeList shape_a, SizeList shape_b) {
    return CoreError(BroadcastError{std::move(shape_a), std::move(shape_b)});
  }
  // The whole text, worded at the throw site.
  static CoreError refused(std::string message) { return CoreError(Refused{std::move(message)}); }
  static CoreError integer_overflow(std::string reason) { return CoreError(IntegerOverflow{std::move(reason)}); }

  friend bool operator==(const CoreError& a, const CoreError& b);
};

// A size list in list form: "[2, 3]", "[]".
std::string list_form(std::span<const std::size_t> sizes);
void append_list_form(std::string& out, std::span<const std::size_t> sizes);

std::ostream& operator<<(std::ostream& os, const CoreError& e);

}  // namespace voveve_zida::error

namespace voveve_zida {
using error::CoreError;
}
