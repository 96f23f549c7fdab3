// The model file (magic "ONDR") of every persistable model type on arbitrary
// bytes. Each input is offered to every type's loader (the tag in the file
// picks the one that reads further). A load either gives a model or throws
// MlError; a loaded model then predicts or transforms small inputs of one to
// eight columns (a count it was not fitted on throws MlError), and is saved
// and must load again. Anything else (a crash, a sanitizer report, another
// exception) is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/memory.hpp"
#include "memory_file.hpp"
#include "ondrel_ml/cluster/kmeans.hpp"
#include "ondrel_ml/decomposition/pca.hpp"
#include "ondrel_ml/error.hpp"
#include "ondrel_ml/linear/regression.hpp"
#include "ondrel_ml/preprocessing/scaler.hpp"
#include "ondrel_ml/tree/decision_tree.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace {

namespace ml = ondrel_ml;
using voveve_zida::Tensor;

constexpr std::size_t kMaxColumns = 8;

Tensor<double> small_input(std::size_t columns) {
  std::vector<double> v(2 * columns);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(static_cast<int>(i % 5) - 2) * 0.75;
  return Tensor<double>::from_vec(std::move(v), {2, columns});
}

// Predicts (or transforms) with every small column count.
template <class M, class Apply>
void exercise(const M& model, Apply apply) {
  for (std::size_t k = 1; k <= kMaxColumns; ++k) {
    try {
      (void)apply(model, small_input(k));
    } catch (const ml::MlError&) {
    }
  }
}

template <class M, class Apply>
void load_one(const std::string& path, Apply apply) {
  static const std::string again = "/dev/shm/fuzz_ml_model_file_" + std::to_string(::getpid());
  try {
    const M model = M::load(path);
    exercise(model, apply);
    model.save(again);
    try {
      (void)M::load(again);
    } catch (const ml::MlError&) {
      std::abort();  // what was saved must load
    }
  } catch (const ml::MlError&) {
  } catch (const base::MemoryLimit&) {
  }
}

const auto predict = [](const auto& m, const Tensor<double>& x) { return m.predict(x); };
const auto transform = [](const auto& m, const Tensor<double>& x) { return m.transform(x); };

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::cap_memory_budget(std::uint64_t{1} << 30);  // below libFuzzer's malloc limit
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::MemoryFile file;
  file.write_all(data, size);
  load_one<ml::linear::LinearRegression>(file.path, predict);
  load_one<ml::linear::Ridge>(file.path, predict);
  load_one<ml::tree::DecisionTreeClassifier>(file.path, predict);
  load_one<ml::tree::DecisionTreeRegressor>(file.path, predict);
  load_one<ml::cluster::KMeans>(file.path, predict);
  load_one<ml::preprocessing::MinMaxScaler>(file.path, transform);
  load_one<ml::preprocessing::StandardScaler>(file.path, transform);
  load_one<ml::decomposition::PCA>(file.path, transform);
  return 0;
}
