#include "ondrel_gpu/error.hpp"

#include <utility>

#include "voveve_zida/error/error.hpp"

namespace ondrel_gpu::error {

std::string shape_text(const ShapeList& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

GpuError GpuError::no_adapter() {
  GpuError e(Kind::NoAdapter);
  e.finish();
  return e;
}

GpuError GpuError::device_creation(std::string text) {
  GpuError e(Kind::DeviceCreation);
  e.text_ = std::move(text);
  e.finish();
  return e;
}

GpuError GpuError::dimension_mismatch(ShapeList expected, ShapeList got) {
  GpuError e(Kind::DimensionMismatch);
  e.expected_ = std::move(expected);
  e.got_ = std::move(got);
  e.finish();
  return e;
}

GpuError GpuError::invalid_shape(std::string_view reason) {
  GpuError e(Kind::InvalidShape);
  e.reason_ = reason;
  e.finish();
  return e;
}

GpuError GpuError::core(const voveve_zida::error::CoreError& c) {
  GpuError e(Kind::Core);
  e.core_ = std::make_shared<const voveve_zida::error::CoreError>(c);
  e.finish();
  return e;
}

GpuError GpuError::transfer(std::string text) {
  GpuError e(Kind::Transfer);
  e.text_ = std::move(text);
  e.finish();
  return e;
}

void GpuError::finish() {
  switch (kind_) {
    case Kind::NoAdapter:
      display_ = "no suitable GPU adapter found";
      break;
    case Kind::DeviceCreation:
      display_ = "GPU device creation failed: " + text_;
      break;
    case Kind::DimensionMismatch:
      display_ = "dimension mismatch: expected " + shape_text(expected_) + ", got " + shape_text(got_);
      break;
    case Kind::InvalidShape:
      display_ = "invalid shape: " + std::string(reason_);
      break;
    case Kind::Core:
      display_ = "core error: " + std::string(core_->what());
      break;
    case Kind::Transfer:
      display_ = "GPU transfer error: " + text_;
      break;
  }
}

}  // namespace ondrel_gpu::error
