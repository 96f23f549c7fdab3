// The class OnnxModel and its loader: a model file read whole, decoded,
// prepared once, and run on one input tensor per forward call.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel.hpp"
#include "base/escape.hpp"
#include "base/file.hpp"
#include "base/os_error.hpp"
#include "dizidoda/nn.hpp"
#include "dizidoda/tensor.hpp"
#include "ondrel_nn/onnx/executor/session.hpp"
#include "ondrel_nn/onnx/parser.hpp"

namespace dizidoda::nn {

namespace ox = ondrel_nn::onnx;

// The two name lists are copied from the graph before the session takes the model over, and they
// keep the graph's order. forward relies on that order, since it feeds its tensor under
// input_names[0].
struct PyOnnxModel {
  ox::executor::OnnxInferenceSession session;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
};

}  // namespace dizidoda::nn

// An explicit specialisation has to be declared before the first use that would instantiate the
// general template. add_onnx registers the class further up than the definition at the end, so the
// declaration stands here.
template <>
void dizidoda::py::define_class<dizidoda::nn::PyOnnxModel>(ClassBuilder<dizidoda::nn::PyOnnxModel>& c);

namespace dizidoda::nn {

namespace {

[[noreturn]] void read_error(const std::string& reason) { py::raise(PyExc_OSError, "cannot read ONNX file: " + reason); }

// The whole file in one buffer, left uninitialised until read into; it grows
// past the size the system reports when the file is still being written.
struct FileBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

// Reads until a read returns zero bytes, so the size from fstat is only a first guess at the
// capacity. A pipe, an empty file or a failed fstat starts from 65536 instead.
FileBytes read_whole(const std::string& path) {
  const base::file::Opened f = base::file::open_for_reading(path);
  if (f.nul_in_path) read_error("file name contained an unexpected NUL byte");
  if (f.cancelled) throw base::Cancelled();
  if (!f.ok()) read_error(base::os_error_text(f.os_error));
  struct stat st {};
  std::size_t capacity = 65536;
  // The extra byte leaves room for the read that finds the end. A 1000-byte file gets 1001 bytes;
  // once 1000 have arrived, the next read asks for 1 and gets 0, with no doubling or copying.
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) capacity = static_cast<std::size_t>(st.st_size) + 1;
  FileBytes buf{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[capacity]), 0};
  for (;;) {
    // Growth comes before the read because a full buffer would ask for zero bytes, and the zero
    // that comes back would pass for the end of the file.
    if (buf.size == capacity) {
      const std::size_t grown = capacity * 2;
      std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[grown]);
      std::memcpy(bigger.get(), buf.data.get(), buf.size);
      buf.data = std::move(bigger);
      capacity = grown;
    }
    const base::file::Transfer got = base::file::read_some(f.fd, buf.data.get() + buf.size, capacity - buf.size);
    if (!got.ok()) {
      ::close(f.fd);
      // The outcome and error number were stored in got by the read, so the close just before
      // cannot overwrite them.
      if (got.outcome == base::file::Transfer::cancelled) throw base::Cancelled();
      read_error(base::os_error_text(got.os_error));
    }
    if (got.n == 0) break;
    buf.size += got.n;
  }
  ::close(f.fd);
  return buf;
}

std::vector<std::string> names_of(const std::vector<ondrel_nn::onnx::OnnxValueInfo>& infos) {
  std::vector<std::string> out;
  out.reserve(infos.size());
  for (const auto& v : infos) out.push_back(v.name);
  return out;
}

py::Ref load_onnx_model(std::string path) {
  const FileBytes bytes = read_whole(path);
  ox::OnnxModel model = ox::parser::load_onnx({bytes.data.get(), bytes.size});
  // Both name lists must be taken before from_model, which receives the graph by move.
  std::vector<std::string> inputs = names_of(model.graph.inputs);
  std::vector<std::string> outputs = names_of(model.graph.outputs);
  auto session = ox::executor::OnnxInferenceSession::from_model(std::move(model));
  return py::wrap(PyOnnxModel{std::move(session), std::move(inputs), std::move(outputs)});
}

// Only the first declared input is fed and only the first output is returned; further outputs are
// dropped when outs goes out of scope.
py::Ref forward(const PyOnnxModel& self, const tensor::PyTensor& input) {
  if (self.input_names.empty()) py::runtime_error("ONNX model has no declared inputs");
  // An f64 tensor is read in place; other element types are converted first.
  std::optional<voveve_zida::Tensor<double>> converted;
  // get_if gives null when the variant holds another element type. The converted copy then lives
  // in the optional declared outside the branch, so f64 still points at a live tensor during run.
  const auto* f64 = std::get_if<voveve_zida::Tensor<double>>(&input.data);
  if (!f64) f64 = &converted.emplace(tensor::to_f64(input.data));
  std::vector<voveve_zida::Tensor<double>> outs = self.session.run({ox::executor::NamedInput{self.input_names[0], *f64}});
  if (outs.empty()) py::runtime_error("ONNX model produced no outputs");
  return tensor::wrap(std::move(outs[0]));
}

py::Ref string_list(const std::vector<std::string>& names) {
  return py::list_of(names.size(), [&](std::size_t i) { return py::to_py(names[i]); });
}

py::Ref input_names(const PyOnnxModel& self) { return string_list(self.input_names); }
py::Ref output_names(const PyOnnxModel& self) { return string_list(self.output_names); }

// The separator goes before every name but the first, so an empty list gives [] and two names give
// one comma between them.
void append_names(std::string& s, const std::vector<std::string>& names) {
  s += '[';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    base::escape::append_quoted(s, names[i]);
  }
  s += ']';
}

std::string repr(const PyOnnxModel& m) {
  std::string s = "OnnxModel(inputs=";
  append_names(s, m.input_names);
  s += ", outputs=";
  append_names(s, m.output_names);
  s += ')';
  return s;
}

}  // namespace

void add_onnx(py::Module& m) {
  m.add_class<PyOnnxModel>();
  m.add_function<&load_onnx_model>(
      "load_onnx_model", "(path)",
      "Load an ONNX model from a file path and return a ready-to-use OnnxModel.\n\nParameters: path — path to the "
      "`.onnx` file.");
}

}  // namespace dizidoda::nn

namespace dnn = dizidoda::nn;

template <>
void dizidoda::py::define_class<dnn::PyOnnxModel>(ClassBuilder<dnn::PyOnnxModel>& c) {
  c.name("OnnxModel");
  c.thread_bound("dizidoda::nn::PyOnnxModel");
  c.doc("", "An ONNX model loaded from a file, ready for inference.");
  c.method<&dnn::forward>("forward", "($self, input)",
                         "Run inference on the model with the given input tensor.\n\nThe input is fed as the first "
                         "declared input of the ONNX graph.\nReturns the first output tensor.");
  c.method<&dnn::input_names>("input_names", "Return the list of input tensor names declared by the ONNX graph.");
  c.method<&dnn::output_names>("output_names", "Return the list of output tensor names declared by the ONNX graph.");
  c.repr<&dnn::repr>();
}
