#pragma once
// The one error type of the network library. what() is the display text (the
// message the reinforcement-learning agents carry over); debug() is the
// structural rendering that Python users see.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "voveve_zida/error/error.hpp"

namespace ondrel_nn::error {

using SizeList = std::vector<std::size_t>;

class NnError : public std::exception {
 public:
  // Declaration order is the variant order of the contract.
  enum class Kind : std::uint8_t {
    ShapeMismatch,
    NoGradient,
    InvalidParameter,
    EmptyInput,
    IndexOutOfBounds,
    OnnxError,
    SerializeError,
    CoreError,
  };

  struct ShapeMismatch {
    SizeList expected;
    SizeList got;
  };
  struct NoGradient {};
  // Both texts are fixed texts of the program (string literals), never built at run time.
  struct InvalidParameter {
    std::string_view name;
    std::string_view reason;
  };
  struct EmptyInput {};
  struct IndexOutOfBounds {
    std::uint64_t index;
    std::uint64_t len;
  };
  struct OnnxError {
    std::string message;
  };
  struct SerializeError {
    std::string message;
  };
  // Alternatives in the order of Kind.
  using Variant = std::variant<ShapeMismatch, NoGradient, InvalidParameter, EmptyInput, IndexOutOfBounds,
                               OnnxError, SerializeError, voveve_zida::error::CoreError>;

  explicit NnError(Variant v);
  // Every tensor-core failure that an operation passes on arrives through this conversion.
  NnError(const voveve_zida::error::CoreError& e);  // NOLINT(google-explicit-constructor)

  static NnError shape_mismatch(SizeList expected, SizeList got);
  static NnError no_gradient();
  static NnError invalid_parameter(std::string_view name, std::string_view reason);
  static NnError empty_input();
  static NnError index_out_of_bounds(std::uint64_t index, std::uint64_t len);
  static NnError onnx(std::string message);
  static NnError serialize(std::string message);

  Kind kind() const noexcept { return static_cast<Kind>(variant_.index()); }
  const Variant& variant() const noexcept { return variant_; }
  // The fields of one variant, or nullptr when the error is another variant.
  template <class V>
  const V* as() const noexcept {
    return std::get_if<V>(&variant_);
  }

  // Display text, e.g. "shape mismatch: expected [2, 3], got [3]".
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }
  // Structural rendering, e.g. ShapeMismatch { expected: [2, 3], got: [3] }.
  std::string debug() const;

 private:
  Variant variant_;
  std::string display_;
};

}  // namespace ondrel_nn::error

namespace ondrel_nn {
using error::NnError;
}
