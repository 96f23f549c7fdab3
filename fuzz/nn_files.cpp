// The weight-file and safetensors readers on arbitrary bytes. The bytes go
// through a memory file and the readers' own buffered path, so the length
// checks, the header parser and the decoders all see them. A read either
// gives tensors whose shapes agree with their data or throws NnError;
// anything else (a crash, a sanitizer report, an internal fault escaping as
// an exception) is a finding. An input starting with 'O' is offered to the
// weight-file reader first, any other to the safetensors reader first; both
// readers see every input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "memory_file.hpp"
#include "ondrel_nn/error.hpp"
#include "ondrel_nn/persist.hpp"
#include "ondrel_nn/serialize/safetensors.hpp"
#include "voveve_zida/tensor/convert.hpp"

namespace {

void check(const ondrel_nn::variable::Tensor& t) {
  const auto count = voveve_zida::tensor::checked_count(t.shape());
  if (!count || *count != t.numel()) std::abort();
}

void weights(const std::string& path) {
  try {
    for (const auto& t : ondrel_nn::persist::load_weights(path)) check(t);
  } catch (const ondrel_nn::NnError&) {
  }
}

void safetensors(const std::string& path) {
  try {
    for (const auto& [name, t] : ondrel_nn::serialize::safetensors::load_safetensors(path)) check(t);
  } catch (const ondrel_nn::NnError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::MemoryFile file;
  file.write_all(data, size);
  if (size > 0 && data[0] == 'O') {
    weights(file.path);
    safetensors(file.path);
  } else {
    safetensors(file.path);
    weights(file.path);
  }
  return 0;
}
