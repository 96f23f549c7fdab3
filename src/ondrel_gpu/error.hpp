#pragma once
// The one error type of the GPU library: a kind, its fields and the display
// text that reaches users.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_gpu::error {

using ShapeList = std::vector<std::size_t>;

struct GpuKinds {
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    NoAdapter,
    DeviceCreation,
    DimensionMismatch,
    InvalidShape,
    Core,
    Transfer,
  };

  using NoAdapter = base::error::Fixed<"NoAdapter", "no suitable GPU adapter found">;
  using DeviceCreation = base::error::Message<"DeviceCreation", "GPU device creation failed: ">;
  // "dimension mismatch: expected [2, 3], got [3, 2]".
  struct DimensionMismatch {
    void display(base::error::Text& t) const { t << "dimension mismatch: expected " << expected << ", got " << got; }
    ShapeList expected;
    ShapeList got;
  };
  // `reason` is a text of static lifetime (a fixed string).
  using InvalidShape = base::error::WithReason<"InvalidShape", "invalid shape: ">;
  using Core = base::error::Wrapped<voveve_zida::error::CoreError, "Core", "core error: ">;
  using Transfer = base::error::Message<"Transfer", "GPU transfer error: ">;
  using Payload = std::variant<NoAdapter, DeviceCreation, DimensionMismatch, InvalidShape, Core, Transfer>;
};

class GpuError : public base::error::Error<GpuKinds> {
 public:
  using Error::Error;

  static GpuError no_adapter() { return GpuError(NoAdapter{}); }
  static GpuError device_creation(std::string text) { return GpuError(DeviceCreation{std::move(text)}); }
  static GpuError dimension_mismatch(ShapeList expected, ShapeList got) {
    return GpuError(DimensionMismatch{std::move(expected), std::move(got)});
  }
  static GpuError invalid_shape(std::string_view reason) { return GpuError(InvalidShape{reason}); }
  static GpuError core(const voveve_zida::error::CoreError& e) { return GpuError(e); }
  static GpuError transfer(std::string text) { return GpuError(Transfer{std::move(text)}); }
};

// "[2, 3]"; "[]" for an empty shape.
std::string shape_text(const ShapeList& shape);

}  // namespace ondrel_gpu::error

namespace ondrel_gpu {
using error::GpuError;
}  // namespace ondrel_gpu
