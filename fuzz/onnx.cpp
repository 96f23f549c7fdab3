// ONNX model files: the wire decoder and model reader on arbitrary bytes,
// then the preparation of whatever model they describe (fusion, constant
// folding, initializer conversion, ordering). Either a session results or
// NnError is thrown; anything else is a finding.
#include <cstdint>
#include <span>

#include "ondrel_nn/error.hpp"
#include "ondrel_nn/onnx/executor/session.hpp"
#include "ondrel_nn/onnx/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ox = ondrel_nn::onnx;
  try {
    ox::OnnxModel model = ox::parser::load_onnx(std::span<const std::uint8_t>(data, size));
    auto session = ox::executor::OnnxInferenceSession::from_model(std::move(model));
    (void)session.node_order().size();
  } catch (const ondrel_nn::NnError&) {
  }
  return 0;
}
