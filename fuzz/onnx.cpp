// ONNX model files: the wire decoder and model reader on arbitrary bytes,
// then the preparation of whatever model they describe (fusion, constant
// folding, initializer conversion, ordering), then one run of the prepared
// model on small inputs, so that every operator meets fuzzed graphs,
// attributes and initializers. Either outputs result or NnError is thrown
// (a size no memory can hold: base::MemoryLimit); anything else is a finding.
//
// The work of one input is bounded: the memory budget is capped well below
// libFuzzer's malloc limit, and the run is cancelled (through the same check
// that Ctrl-C reaches) once it has taken longer than kRunBudget.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_nn/error.hpp"
#include "ondrel_nn/onnx/executor/session.hpp"
#include "ondrel_nn/onnx/parser.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace {

namespace ox = ondrel_nn::onnx;
using Clock = std::chrono::steady_clock;
using voveve_zida::Tensor;

constexpr auto kRunBudget = std::chrono::milliseconds(200);
constexpr std::uint64_t kMemoryCap = std::uint64_t{256} << 20;
// Each declared size is clamped to [1, kMaxDim], so an input has at most a few
// hundred elements.
constexpr std::int64_t kMaxDim = 4;
constexpr std::size_t kMaxRank = 4;

Clock::time_point deadline = Clock::time_point::max();

bool past_deadline() noexcept { return Clock::now() > deadline; }

// A small input for a declared graph input: its rank (at most kMaxRank), each
// size clamped, filled with a few distinct values of both signs.
Tensor<double> small_input(const ox::OnnxValueInfo& info) {
  std::vector<std::size_t> shape;
  for (std::size_t k = 0; k < info.dims.size() && k < kMaxRank; ++k)
    shape.push_back(static_cast<std::size_t>(info.dims[k] < 1 ? 1 : info.dims[k] > kMaxDim ? kMaxDim : info.dims[k]));
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(static_cast<int>(i % 7) - 3) * 0.5;
  return Tensor<double>::from_vec(std::move(values), shape);
}

void run_once(const ox::executor::OnnxInferenceSession& session) {
  std::vector<Tensor<double>> tensors;
  std::vector<std::string> names;
  for (const ox::OnnxValueInfo& in : session.graph().inputs) {
    if (session.initializers().count(in.name) != 0) continue;
    tensors.push_back(small_input(in));
    names.push_back(in.name);
  }
  std::vector<ox::executor::NamedInput> inputs;
  for (std::size_t i = 0; i < tensors.size(); ++i) inputs.push_back({names[i], tensors[i]});
  deadline = Clock::now() + kRunBudget;
  try {
    (void)session.run(inputs);
  } catch (const base::Cancelled&) {
  }
  deadline = Clock::time_point::max();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::cap_memory_budget(kMemoryCap);
  base::set_cancel_hook(&past_deadline);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    ox::OnnxModel model = ox::parser::load_onnx(std::span<const std::uint8_t>(data, size));
    auto session = ox::executor::OnnxInferenceSession::from_model(std::move(model));
    (void)session.node_order().size();
    run_once(session);
  } catch (const ondrel_nn::NnError&) {
  } catch (const base::MemoryLimit&) {
  }
  return 0;
}
