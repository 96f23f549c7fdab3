#pragma once
// The one error type of the network library. what() is the display text (the
// message the reinforcement-learning agents carry over); debug() is the
// structural rendering that Python users see.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_nn::error {

using SizeList = std::vector<std::size_t>;

struct NnKinds {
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
    void display(base::error::Text& t) const;
    std::string debug() const;
  };
  using NoGradient = base::error::Fixed<"NoGradient", "gradient is not available">;
  // The weight file's "io" reason carries the system's text of the failure.
  using InvalidParameter = base::error::BasicInvalidParameter<std::string>;
  using EmptyInput = base::error::Fixed<"EmptyInput", "input data is empty">;
  struct IndexOutOfBounds {
    std::uint64_t index;
    std::uint64_t len;
    void display(base::error::Text& t) const;
    std::string debug() const;
  };
  using OnnxError = base::error::Message<"OnnxError", "onnx: ">;
  using SerializeError = base::error::Message<"SerializeError", "serialize: ">;
  using CoreError = base::error::Wrapped<voveve_zida::error::CoreError, "CoreError", "core: ">;
  using Payload = std::variant<ShapeMismatch, NoGradient, InvalidParameter, EmptyInput, IndexOutOfBounds, OnnxError,
                               SerializeError, CoreError>;
};

class NnError : public base::error::Error<NnKinds> {
 public:
  using Error::Error;
  // Every tensor-core failure that an operation passes on arrives through this conversion.
  NnError(const voveve_zida::error::CoreError& e) : Error(e) {}  // NOLINT(google-explicit-constructor)

  static NnError shape_mismatch(SizeList expected, SizeList got) {
    return NnError(ShapeMismatch{std::move(expected), std::move(got)});
  }
  static NnError no_gradient() { return NnError(NoGradient{}); }
  // The name is a fixed text of the program (a string literal).
  static NnError invalid_parameter(std::string_view name, std::string reason) {
    return NnError(InvalidParameter{name, std::move(reason)});
  }
  static NnError empty_input() { return NnError(EmptyInput{}); }
  static NnError index_out_of_bounds(std::uint64_t index, std::uint64_t len) {
    return NnError(IndexOutOfBounds{index, len});
  }
  static NnError onnx(std::string message) { return NnError(OnnxError{std::move(message)}); }
  static NnError serialize(std::string message) { return NnError(SerializeError{std::move(message)}); }
};

}  // namespace ondrel_nn::error

namespace ondrel_nn {
using error::NnError;
}
