/*
 * Turns a node's window attributes into per-axis numbers that the operator can loop over. A first
 * pass reads and bounds the attributes for both axes, and a second derives automatic padding, the
 * output size and the padding-free range. The second pass relies on the bounds of the first for
 * its unchecked arithmetic.
 */
#include "ondrel_nn/onnx/executor/window.hpp"

#include <string>
#include <variant>
#include <vector>

#include "ondrel_nn/error.hpp"

namespace ondrel_nn::onnx::executor {

namespace {

// Sizes from a file are bounded here so that every later product of two of
// them fits in 64 bits.
constexpr std::int64_t kMaxAttr = std::int64_t{1} << 31;

// Pads pass zero_ok because 0 is a normal pad, while a zero stride would divide by zero later.
std::size_t checked(const OnnxNode& node, const char* what, std::int64_t v, bool zero_ok) {
  if (v < 0 || (!zero_ok && v == 0))
    throw NnError::onnx(node.op_type + ": " + what + (zero_ok ? " must not be negative" : " must be positive") +
                        ", got " + std::to_string(v));
  if (v > kMaxAttr) throw NnError::onnx(node.op_type + ": " + what + " value " + std::to_string(v) + " is too large");
  return static_cast<std::size_t>(v);
}

}  // namespace

std::array<WindowAxis, 2> window_axes(const OnnxNode& node, const std::array<std::size_t, 2>& in,
                                      const std::array<std::size_t, 2>& kernel) {
  std::array<WindowAxis, 2> ax;
  const std::vector<std::int64_t> strides = node.get_ints_attr("strides");
  const std::vector<std::int64_t> pads = node.get_ints_attr("pads");
  const std::vector<std::int64_t> dil = node.get_ints_attr("dilations");
  std::string auto_pad = "NOTSET";
  if (const OnnxAttributeValue* v = node.get_attr("auto_pad"))
    if (const auto* s = std::get_if<std::string>(v)) auto_pad = s->empty() ? "NOTSET" : *s;
  const bool same = auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER";
  if (!same && auto_pad != "NOTSET" && auto_pad != "VALID")
    throw NnError::onnx(node.op_type + ": unsupported auto_pad " + auto_pad);
  for (std::size_t d = 0; d < 2; ++d) {
    WindowAxis& a = ax[d];
    a.in = in[d];
    a.kernel = kernel[d];
    if (a.in > static_cast<std::size_t>(kMaxAttr) || a.kernel > static_cast<std::size_t>(kMaxAttr))
      throw NnError::onnx(node.op_type + ": input or kernel too large");
    // A list with fewer than two entries leaves the default of 1 in place.
    if (strides.size() >= 2) a.stride = checked(node, "strides", strides[d], false);
    if (dil.size() >= 2) a.dilation = checked(node, "dilations", dil[d], false);
    // Explicit pads count only under NOTSET; VALID keeps both at 0. All the begins come before the
    // ends, so axis d uses entries d and d + 2.
    if (auto_pad == "NOTSET" && pads.size() >= 4) {
      a.pad_begin = checked(node, "pads", pads[d], true);
      a.pad_end = checked(node, "pads", pads[d + 2], true);
    }
  }
  // All values are below 2^31, so these sums and products cannot wrap.
  for (WindowAxis& a : ax) {
    // The input length one window covers: kernel 3 with dilation 2 spans 5. A zero kernel is
    // handled apart because kernel - 1 would wrap.
    const std::size_t span = a.kernel == 0 ? 0 : (a.kernel - 1) * a.dilation + 1;
    if (same) {
      // The output size is the input over the stride, rounded up, and the padding follows from it.
      // Input 6, stride 2 and span 3 give 3 outputs needing 7 positions, so 1 is padded: at the
      // end for SAME_UPPER, at the beginning for SAME_LOWER.
      const std::size_t out = (a.in + a.stride - 1) / a.stride;
      const std::size_t need = out == 0 ? 0 : (out - 1) * a.stride + span;
      const std::size_t total = need > a.in ? need - a.in : 0;
      const std::size_t small = total / 2;
      a.pad_begin = auto_pad == "SAME_UPPER" ? small : total - small;
      a.pad_end = total - a.pad_begin;
    }
    const std::size_t padded = a.in + a.pad_begin + a.pad_end;
    // Must precede the unsigned subtraction below, which would wrap.
    if (span > padded) throw NnError::onnx(node.op_type + ": kernel larger than the padded input");
    a.out = (padded - span) / a.stride + 1;
    a.inner_begin = (a.pad_begin + a.stride - 1) / a.stride;
    // Input 5, span 3, stride 1 and pads of 1 give 5 outputs, with inner_begin 1 and inner_end 4,
    // so outputs 1 to 3 touch no padding.
    a.inner_end = a.in + a.pad_begin >= span ? (a.in + a.pad_begin - span) / a.stride + 1 : 0;
    if (a.inner_end > a.out) a.inner_end = a.out;
    // When no window fits without padding, the range becomes empty and not reversed.
    if (a.inner_begin > a.inner_end) a.inner_begin = a.inner_end;
  }
  return ax;
}

}  // namespace ondrel_nn::onnx::executor
