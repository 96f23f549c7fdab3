#pragma once
// The one error type of the machine-learning library. what() is the display
// text that reaches users; debug() is the structural rendering.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/debug_text.hpp"
#include "base/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_ml::error {

struct MlKinds {
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    NotFitted,
    EmptyInput,
    DimensionMismatch,
    InvalidParameter,
    ConvergenceFailure,
    SingularMatrix,
    CoreError,
    Refused,
    NonFinite,
  };

  using NotFitted = base::error::Fixed<"NotFitted", "model has not been fitted">;
  using EmptyInput = base::error::Fixed<"EmptyInput", "input data is empty">;
  // `expected` is the size the operation needs, `got` the size it was given.
  using DimensionMismatch = base::error::Mismatch<"DimensionMismatch", "dimension mismatch">;
  using InvalidParameter = base::error::InvalidParameter;
  using ConvergenceFailure = base::error::ConvergenceFailure<"did not converge after ">;
  using SingularMatrix = base::error::Fixed<"SingularMatrix", "singular matrix">;
  using CoreError = base::error::Wrapped<voveve_zida::CoreError, "CoreError", "core: ">;
  using Refused = base::error::Refused;
  // "X contains NaN at row 5, column 3", "y contains infinity at row 7": the
  // first value of an input that is not a finite number, at its 0-based
  // position in the data the caller passed. A value the library made from a
  // finite X (a pipeline step's output, stacking's meta features) is named in
  // the matrix that holds it: "the output of step 1 ("p", PolynomialFeatures)
  // contains infinity at row 5, column 54".
  struct NonFinite {
    std::string_view input() const { return !source.empty() ? std::string_view(source) : targets ? "y" : "X"; }
    void display(base::error::Text& t) const {
      t << input() << " contains " << (infinite ? "infinity" : "NaN") << " at row " << row;
      if (!targets) t << ", column " << column;
    }
    std::string debug() const {
      base::debug_text::Fields f("NonFinite");
      f.quoted("input", input()).quoted("value", infinite ? "infinity" : "NaN").number("row", row);
      if (!targets) f.number("column", column);
      return std::move(f).str();
    }
    bool targets;   // y, whose position is a row alone, rather than X
    bool infinite;  // +infinity or -infinity rather than NaN
    std::uint64_t row;
    std::uint64_t column;
    std::string source = {};  // the matrix made from X that holds the value; empty for X or y itself
  };
  using Payload = std::variant<NotFitted, EmptyInput, DimensionMismatch, InvalidParameter, ConvergenceFailure,
                               SingularMatrix, CoreError, Refused, NonFinite>;
};

class MlError : public base::error::Error<MlKinds> {
 public:
  using Error::Error;

  static MlError not_fitted() { return MlError(NotFitted{}); }
  static MlError empty_input() { return MlError(EmptyInput{}); }
  static MlError dimension_mismatch(std::size_t expected, std::size_t got) {
    return MlError(DimensionMismatch{expected, got});
  }
  // `name` and `reason` must be texts of static lifetime (string literals):
  // nothing is ever formatted into them.
  static MlError invalid_parameter(std::string_view name, std::string_view reason) {
    return MlError(InvalidParameter{name, reason});
  }
  static MlError convergence_failure(std::size_t iterations) { return MlError(ConvergenceFailure{iterations}); }
  static MlError singular_matrix() { return MlError(SingularMatrix{}); }
  static MlError core(const voveve_zida::CoreError& e) { return MlError(e); }
  // The whole text, worded at the throw site.
  static MlError refused(std::string message) { return MlError(Refused{std::move(message)}); }
  static MlError non_finite_x(bool infinite, std::uint64_t row, std::uint64_t column) {
    return MlError(NonFinite{false, infinite, row, column});
  }
  static MlError non_finite_y(bool infinite, std::uint64_t row) { return MlError(NonFinite{true, infinite, row, 0}); }
  static MlError non_finite_in(std::string source, bool infinite, std::uint64_t row, std::uint64_t column) {
    return MlError(NonFinite{false, infinite, row, column, std::move(source)});
  }
};

}  // namespace ondrel_ml::error

namespace ondrel_ml {
using error::MlError;
}  // namespace ondrel_ml
