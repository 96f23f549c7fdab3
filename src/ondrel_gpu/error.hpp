#pragma once
// The one error type of the GPU library: a kind, its fields and the display
// text that reaches users.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace voveve_zida::error {
class CoreError;
}  // namespace voveve_zida::error

namespace ondrel_gpu::error {

using ShapeList = std::vector<std::size_t>;

class GpuError : public std::exception {
 public:
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    NoAdapter,
    DeviceCreation,
    DimensionMismatch,
    InvalidShape,
    Core,
    Transfer,
  };

  static GpuError no_adapter();
  static GpuError device_creation(std::string text);
  static GpuError dimension_mismatch(ShapeList expected, ShapeList got);
  // `reason` must be a text of static lifetime (a fixed string).
  static GpuError invalid_shape(std::string_view reason);
  static GpuError core(const voveve_zida::error::CoreError& e);
  static GpuError transfer(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The display text, e.g. "dimension mismatch: expected [2, 3], got [3, 2]".
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

  // Fields; each is meaningful only for the variants that carry it.
  const ShapeList& expected() const noexcept { return expected_; }  // DimensionMismatch
  const ShapeList& got() const noexcept { return got_; }            // DimensionMismatch
  std::string_view reason() const noexcept { return reason_; }      // InvalidShape
  const std::string& text() const noexcept { return text_; }        // DeviceCreation, Transfer
  // Core: the wrapped error (null for every other variant).
  const voveve_zida::error::CoreError* core_error() const noexcept { return core_.get(); }

 private:
  explicit GpuError(Kind k) : kind_(k) {}
  void finish();  // builds the display text once the fields are set

  Kind kind_;
  ShapeList expected_, got_;
  std::string_view reason_;
  std::string text_;
  // Shared only so that the exception stays cheaply copyable; never mutated.
  std::shared_ptr<const voveve_zida::error::CoreError> core_;
  std::string display_;
};

// "[2, 3]"; "[]" for an empty shape.
std::string shape_text(const ShapeList& shape);

}  // namespace ondrel_gpu::error

namespace ondrel_gpu {
using error::GpuError;
}  // namespace ondrel_gpu
