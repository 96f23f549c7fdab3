// The training classes and file functions of `nn`: the optimisers, the
// learning-rate schedulers and monitors, TensorDataset, and the weight and
// safetensors files. Each class holds its library value; the rules live in
// ondrel_nn.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/float_text.hpp"
#include "dizidoda/nn.hpp"
#include "dizidoda/tensor.hpp"
#include "ondrel_nn/data.hpp"
#include "ondrel_nn/optim/adam.hpp"
#include "ondrel_nn/optim/adamw.hpp"
#include "ondrel_nn/optim/rmsprop.hpp"
#include "ondrel_nn/optim/scheduler.hpp"
#include "ondrel_nn/optim/sgd.hpp"
#include "ondrel_nn/persist.hpp"
#include "ondrel_nn/serialize/safetensors.hpp"

namespace dizidoda::nn {

namespace opt = ondrel_nn::optim;
namespace sch = ondrel_nn::optim::scheduler;

// The shared templates step and zero_grad reach the library value through the member name opt, so
// every optimiser wrapper has to use that name.
struct PySGD {
  opt::sgd::SGD opt;
};
struct PyAdam {
  opt::adam::Adam opt;
};
struct PyAdamW {
  opt::adamw::AdamW opt;
};
struct PyRMSprop {
  opt::rmsprop::RMSprop opt;
};
// The scheduler and monitor wrappers name their member s for the same reason: advance, get_lr and
// reset are templates that go through it.
struct PyStepLR {
  sch::StepLR s;
};
struct PyCosineAnnealingLR {
  sch::CosineAnnealingLR s;
};
struct PyReduceLROnPlateau {
  sch::ReduceLROnPlateau s;
};
struct PyEarlyStopping {
  sch::EarlyStopping s;
};
struct PyModelCheckpoint {
  sch::ModelCheckpoint s;
};
struct PyTensorDataset {
  ondrel_nn::data::TensorDataset d;
};

// A list (or list subclass) argument, borrowed; its items are converted in
// the body, after the arguments that follow it.
struct ListArg {
  // No reference is taken, so this pointer is good only while the caller's argument is alive. It
  // is meant for use within one call and not for storing in a wrapper.
  PyObject* list;
};

}  // namespace dizidoda::nn

template <>
struct dizidoda::py::From<dizidoda::nn::ListArg> {
  // Only the container is checked here. A tuple is refused at once, while a list with unsuitable
  // items gets through and is first examined by extract_vars in the function body.
  static dizidoda::nn::ListArg convert(PyObject* o) {
    if (!PyList_Check(o)) conversion_error(o, "PyList");
    return {o};
  }
};

namespace dizidoda::nn {
namespace train {

namespace {

using ondrel_nn::variable::Tensor;

// ---- optimisers ----

constexpr const char* kStepDoc = "Perform a single optimization step, updating all parameters.";
constexpr const char* kZeroGradDoc = "Zero out gradients for all tracked parameters.";

// The make_ functions have no C++ default arguments, so the defaults appear only in these
// signature strings. Names and order in a string have to stay in step with the parameters of the
// function it is registered with.
constexpr const char* kSGDSignature = "(params, lr, momentum=0.0, weight_decay=0.0)";
PySGD make_sgd(ListArg params, double lr, double momentum, double weight_decay) {
  return PySGD{opt::sgd::SGD(extract_vars(params.list), lr, momentum, weight_decay)};
}
constexpr const char* kAdamSignature = "(params, lr=0.001)";
PyAdam make_adam(ListArg params, double lr) { return PyAdam{opt::adam::Adam(extract_vars(params.list), lr)}; }
// Weight decay defaults to 0.01 here but to 0.0 for SGD, so leaving the argument out does not mean
// the same for both classes.
constexpr const char* kAdamWSignature = "(params, lr=0.001, weight_decay=0.01)";
PyAdamW make_adamw(ListArg params, double lr, double weight_decay) {
  return PyAdamW{opt::adamw::AdamW(extract_vars(params.list), lr, weight_decay)};
}
constexpr const char* kRMSpropSignature = "(params, lr=0.01)";
PyRMSprop make_rmsprop(ListArg params, double lr) {
  return PyRMSprop{opt::rmsprop::RMSprop(extract_vars(params.list), lr)};
}

// Instantiated once for each optimiser wrapper by optimiser_class; it fits any type whose opt
// member has a step without arguments.
template <class P>
void step(P& self) {
  self.opt.step();
}
template <class P>
void zero_grad(P& self) {
  self.opt.zero_grad();
}

// ---- schedulers and monitors ----

constexpr const char* kStepLRSignature = "(base_lr, step_size, gamma)";
PyStepLR make_step_lr(double base_lr, std::uint64_t step_size, double gamma) {
  return PyStepLR{sch::StepLR(base_lr, step_size, gamma)};
}
constexpr const char* kCosineSignature = "(base_lr, t_max, eta_min=0.0)";
PyCosineAnnealingLR make_cosine(double base_lr, std::uint64_t t_max, double eta_min) {
  return PyCosineAnnealingLR{sch::CosineAnnealingLR(base_lr, t_max, eta_min)};
}
constexpr const char* kPlateauSignature = "(initial_lr, factor=0.1, patience=10, min_lr=0.0)";
PyReduceLROnPlateau make_plateau(double initial_lr, double factor, std::uint64_t patience, double min_lr) {
  return PyReduceLROnPlateau{sch::ReduceLROnPlateau(initial_lr, factor, patience, min_lr)};
}
constexpr const char* kEarlySignature = "(patience, min_delta=0.0)";
PyEarlyStopping make_early(std::uint64_t patience, double min_delta) {
  return PyEarlyStopping{sch::EarlyStopping(patience, min_delta)};
}
PyModelCheckpoint make_checkpoint() { return PyModelCheckpoint{}; }

// Serves the schedulers that move on by count alone. ReduceLROnPlateau needs a metric for each
// step and so has plateau_step instead.
template <class P>
void advance(P& self) {
  self.s.step();
}
// Takes self as const, so reading the rate does not advance the schedule. All three scheduler
// classes use it, the plateau one included.
template <class P>
double get_lr(const P& self) {
  return self.s.get_lr();
}
// Unlike advance, this hands back the rate from the same call, so a training loop need not follow
// it with get_lr.
double plateau_step(PyReduceLROnPlateau& self, double metric) { return self.s.step(metric); }
bool early_check(PyEarlyStopping& self, double metric) { return self.s.check(metric); }
// Shared by EarlyStopping and ModelCheckpoint, the two monitors; the schedulers do not expose a
// reset.
template <class P>
void reset(P& self) {
  self.s.reset();
}
void checkpoint_step(PyModelCheckpoint& self, double metric) { self.s.step(metric); }
// An empty optional is how the absence of a best value is told. best_epoch returns a plain integer
// with no such state, so a caller should look here before relying on the epoch.
std::optional<double> best_loss(const PyModelCheckpoint& self) { return self.s.best_loss(); }
std::uint64_t best_epoch(const PyModelCheckpoint& self) { return self.s.best_epoch(); }

// The optional is spelled out in the text: with epoch 0 and no best value the result is
// ModelCheckpoint(best_epoch=0, best_loss=None), while a recorded value is wrapped in Some(...).
std::string checkpoint_repr(const PyModelCheckpoint& c) {
  std::string s = "ModelCheckpoint(best_epoch=" + std::to_string(c.s.best_epoch()) + ", best_loss=";
  if (const auto best = c.s.best_loss()) {
    s += "Some(";
    base::float_text::append_debug(s, *best);
    s += ')';
  } else {
    s += "None";
  }
  s += ')';
  return s;
}

// ---- data set ----

constexpr const char* kDatasetSignature = "(x, y)";
// Both tensors go through to_f64, so the dataset holds doubles whatever element types were passed
// in, and dataset_get hands back f64 tensors as well.
PyTensorDataset make_dataset(const tensor::PyTensor& x, const tensor::PyTensor& y) {
  return PyTensorDataset{ondrel_nn::data::TensorDataset(tensor::to_f64(x.data), tensor::to_f64(y.data))};
}

py::Ref dataset_get(const PyTensorDataset& self, std::uint64_t index) {
  // The pair is bound by value, which makes features and target local to this call and lets both
  // be moved into their Python wrappers.
  auto [features, target] = self.d.get(index);
  py::Ref a = tensor::wrap(std::move(features));
  py::Ref b = tensor::wrap(std::move(target));
  // PyTuple_Pack takes its own references to the two items, so a and b can release theirs on
  // return. The tuple itself is a new reference, hence steal.
  return py::Ref::steal(PyTuple_Pack(2, a.get(), b.get()));
}

// Installed as a raw type slot, so it receives a plain PyObject pointer and is called from C,
// through which no C++ exception may pass. The guard is given -1, the value by which CPython's
// length slots report an error.
Py_ssize_t dataset_len(PyObject* self) noexcept {
  return py::guard<Py_ssize_t>(-1, [&] {
    py::Shared<PyTensorDataset> d(reinterpret_cast<py::Instance<PyTensorDataset>*>(self));
    // Py_ssize_t is signed. On a 64-bit build a length above 2^63 - 1 would turn negative in the
    // cast below, and -1 would read as a failure, so such lengths raise an overflow error first.
    if (d->d.len() > static_cast<std::size_t>(PY_SSIZE_T_MAX)) py::overflow_error("dataset length does not fit in an index");
    return static_cast<Py_ssize_t>(d->d.len());
  });
}

// ---- files ----

void save_weights(std::string path, ListArg params) { ondrel_nn::persist::save_weights(path, extract_vars(params.list)); }

py::Ref load_weights(std::string path) {
  std::vector<Tensor> tensors = ondrel_nn::persist::load_weights(path);
  // Each tensor is moved out of the vector into its wrapper, so an index may be visited only once.
  // The list keeps the order in which the library returned the tensors.
  return py::list_of(tensors.size(), [&](std::size_t i) { return tensor::wrap(std::move(tensors[i])); });
}

// Every entry is converted before the file is touched. f64 tensors are
// written from their own buffers; others from f64 copies.
void save_safetensors(std::string path, py::DictArg tensors) {
  // These three vectors run in parallel: entry i of each belongs to the same dict item. The
  // borrows in held must last until the save has returned, because f64 entries are written
  // straight from the tensors they refer to.
  std::vector<py::Shared<tensor::PyTensor>> held;
  std::vector<std::string> names;
  std::vector<std::optional<Tensor>> converted;
  PyObject *key, *value;
  // PyDict_Next needs the position to start at 0 and then moves it on by itself; the value is not
  // an index to compute with. The key and value it yields are borrowed references, and the dict
  // must not change size during the loop.
  Py_ssize_t pos = 0;
  while (PyDict_Next(tensors.dict, &pos, &key, &value)) {
    names.push_back(py::from_py<std::string>(key));
    held.push_back(py::borrow_instance<tensor::PyTensor>(value));
    const auto& data = held.back()->data;
    // nullopt marks a tensor that is already f64. For a dict with an f64 entry a and an f32 entry
    // b, converted ends up as nullopt followed by a double copy of b.
    converted.push_back(std::holds_alternative<Tensor>(data) ? std::nullopt : std::optional(tensor::to_f64(data)));
  }
  // The pointers are gathered in a second pass because push_back may reallocate converted and move
  // its elements. An address taken in the first loop could be left dangling by a later entry; from
  // here on neither converted nor held grows.
  ondrel_nn::serialize::safetensors::NamedRefs named;
  for (std::size_t i = 0; i < names.size(); ++i)
    named.emplace_back(names[i], converted[i] ? &*converted[i] : &tensor::as_f64(*held[i]));
  ondrel_nn::serialize::safetensors::save_safetensors(path, named);
}

py::Ref load_safetensors(std::string path) {
  auto named = ondrel_nn::serialize::safetensors::load_safetensors(path);
  py::Ref dict = py::Ref::steal(PyDict_New());
  // Bound by reference without const so that each tensor can be moved out of the loaded collection
  // instead of copied.
  for (auto& [name, t] : named) {
    py::Ref k = py::to_py(name);
    py::Ref v = tensor::wrap(std::move(t));
    // PyDict_SetItem does not steal: it takes its own references, and k and v drop theirs at the
    // end of each pass. Setting a name that is already present replaces the earlier value. The
    // call reports failure through its return value, which is why it is wrapped in check.
    py::check(PyDict_SetItem(dict.get(), k.get(), v.get()));
  }
  return dict;
}

}  // namespace

// Registers the training classes along with the two weight-file functions. The safetensors
// functions are left to add_safetensors, so a module that wants both groups has to call both.
void add_training(py::Module& m) {
  m.add_class<PySGD>();
  m.add_class<PyAdam>();
  m.add_class<PyAdamW>();
  m.add_class<PyRMSprop>();
  m.add_class<PyStepLR>();
  m.add_class<PyCosineAnnealingLR>();
  m.add_class<PyReduceLROnPlateau>();
  m.add_class<PyTensorDataset>();
  m.add_function<&save_weights>("save_weights", "(path, params)",
                                "Save model weights (list of Variables) to a file at the given path.");
  m.add_function<&load_weights>("load_weights", "(path)", "Load model weights from a file, returning a list of Tensors.");
  m.add_class<PyEarlyStopping>();
  m.add_class<PyModelCheckpoint>();
}

void add_safetensors(py::Module& m) {
  m.add_function<&save_safetensors>("save_safetensors", "(path, tensors)",
                                    "Save a dictionary of named tensors to a SafeTensors file.\n\n"
                                    "Parameters: path \u2014 output file path, tensors \u2014 dict mapping names to Tensors.");
  m.add_function<&load_safetensors>("load_safetensors", "(path)",
                                    "Load tensors from a SafeTensors file, returning a dict of {name: Tensor}.\n\n"
                                    "Parameters: path \u2014 path to the `.safetensors` file.");
}

}  // namespace train
}  // namespace dizidoda::nn

namespace dnn = dizidoda::nn;
namespace dtrain = dizidoda::nn::train;

namespace {

// The part that the four optimisers have in common. Each define_class calls this first and then
// adds its own signature, description and constructor, which differ in their parameters.
template <class P>
void optimiser_class(dizidoda::py::ClassBuilder<P>& c, const char* name, const char* full_name) {
  c.name(name);
  c.thread_bound(full_name);
  // The type of c depends on P, so the template keyword is needed for the compiler to read the
  // angle bracket as a template argument list and not as a comparison.
  c.template method<&dtrain::step<P>>("step", dtrain::kStepDoc);
  c.template method<&dtrain::zero_grad<P>>("zero_grad", dtrain::kZeroGradDoc);
}

// Fits only schedulers whose step takes no argument. StepLR and CosineAnnealingLR use it; a
// scheduler driven by a metric has to register its methods itself, as ReduceLROnPlateau does.
template <class P>
void scheduler_class(dizidoda::py::ClassBuilder<P>& c, const char* name, const char* full_name) {
  c.name(name);
  c.thread_bound(full_name);
  c.template method<&dtrain::advance<P>>("step", "Advance the scheduler by one epoch.");
  c.template method<&dtrain::get_lr<P>>("get_lr", "Return the current learning rate for this epoch.");
}

}  // namespace

template <>
void dizidoda::py::define_class<dnn::PySGD>(ClassBuilder<dnn::PySGD>& c) {
  // The first string is the class name seen from Python and the second the qualified C++ name
  // given to thread_bound. The other optimisers and schedulers follow the same pattern.
  optimiser_class(c, "SGD", "dizidoda::nn::PySGD");
  c.doc(dtrain::kSGDSignature, "Stochastic Gradient Descent optimizer with optional momentum and weight decay.");
  c.constructor<&dtrain::make_sgd>();
}

template <>
void dizidoda::py::define_class<dnn::PyAdam>(ClassBuilder<dnn::PyAdam>& c) {
  optimiser_class(c, "Adam", "dizidoda::nn::PyAdam");
  c.doc(dtrain::kAdamSignature, "Adam optimizer with adaptive learning rates.");
  c.constructor<&dtrain::make_adam>();
}

template <>
void dizidoda::py::define_class<dnn::PyAdamW>(ClassBuilder<dnn::PyAdamW>& c) {
  optimiser_class(c, "AdamW", "dizidoda::nn::PyAdamW");
  c.doc(dtrain::kAdamWSignature, "AdamW optimizer with decoupled weight decay regularization.");
  c.constructor<&dtrain::make_adamw>();
}

template <>
void dizidoda::py::define_class<dnn::PyRMSprop>(ClassBuilder<dnn::PyRMSprop>& c) {
  optimiser_class(c, "RMSprop", "dizidoda::nn::PyRMSprop");
  c.doc(dtrain::kRMSpropSignature, "RMSprop optimizer with adaptive per-parameter learning rates.");
  c.constructor<&dtrain::make_rmsprop>();
}

template <>
void dizidoda::py::define_class<dnn::PyStepLR>(ClassBuilder<dnn::PyStepLR>& c) {
  scheduler_class(c, "StepLR", "dizidoda::nn::PyStepLR");
  c.doc(dtrain::kStepLRSignature, "Step-based learning rate scheduler that decays LR by gamma every step_size epochs.");
  c.constructor<&dtrain::make_step_lr>();
}

template <>
void dizidoda::py::define_class<dnn::PyCosineAnnealingLR>(ClassBuilder<dnn::PyCosineAnnealingLR>& c) {
  scheduler_class(c, "CosineAnnealingLR", "dizidoda::nn::PyCosineAnnealingLR");
  c.doc(dtrain::kCosineSignature, "Cosine annealing learning rate scheduler that decays LR following a cosine curve.");
  c.constructor<&dtrain::make_cosine>();
}

// Written out in full instead of going through scheduler_class, because step takes a metric here
// and returns the rate.
template <>
void dizidoda::py::define_class<dnn::PyReduceLROnPlateau>(ClassBuilder<dnn::PyReduceLROnPlateau>& c) {
  c.name("ReduceLROnPlateau");
  c.thread_bound("dizidoda::nn::PyReduceLROnPlateau");
  c.doc(dtrain::kPlateauSignature, "Reduce learning rate when a monitored metric has stopped improving.");
  c.constructor<&dtrain::make_plateau>();
  c.method<&dtrain::plateau_step>("step", "($self, metric)", "Report metric value and get current learning rate.");
  // Lets a caller read the rate without reporting a metric, which step would require.
  c.method<&dtrain::get_lr<dnn::PyReduceLROnPlateau>>("get_lr", "Return the current learning rate.");
}

template <>
void dizidoda::py::define_class<dnn::PyEarlyStopping>(ClassBuilder<dnn::PyEarlyStopping>& c) {
  c.name("EarlyStopping");
  c.thread_bound("dizidoda::nn::PyEarlyStopping");
  c.doc(dtrain::kEarlySignature,
        "Early stopping callback that monitors a metric and signals when to stop training.\n\n"
        "Tracks whether the metric has improved by at least `min_delta` within the\n"
        "last `patience` checks.");
  c.constructor<&dtrain::make_early>();
  c.method<&dtrain::early_check>("check", "($self, metric)",
                             "Check a metric value and return True if training should stop.\n\n"
                             "Parameters: metric \u2014 the current metric value (e.g. validation loss).\n"
                             "Returns True if patience has been exhausted without improvement.");
  c.method<&dtrain::reset<dnn::PyEarlyStopping>>("reset", "Reset the internal state so the monitor can be reused.");
  // The text is a constant that shows none of the monitor's state, so no function is given and no
  // borrow of the object is asked for.
  c.repr("EarlyStopping(...)", ReprBorrow::none);
}

template <>
void dizidoda::py::define_class<dnn::PyModelCheckpoint>(ClassBuilder<dnn::PyModelCheckpoint>& c) {
  c.name("ModelCheckpoint");
  c.thread_bound("dizidoda::nn::PyModelCheckpoint");
  // The signature is empty to match make_checkpoint, which takes no arguments and
  // value-initialises the tracker.
  c.doc("()", "Model checkpoint callback that tracks the epoch with the best (lowest) metric.");
  c.constructor<&dtrain::make_checkpoint>();
  c.method<&dtrain::checkpoint_step>("step", "($self, metric)",
                                 "Report a metric value for a training step.\n\n"
                                 "Internally records whether this is the best metric seen so far.\n\n"
                                 "Parameters: metric \u2014 the current metric value (e.g. validation loss).");
  c.method<&dtrain::best_loss>("best_loss", "Return the best metric value, or None if no step has been recorded.");
  c.method<&dtrain::best_epoch>("best_epoch", "Return the epoch index that achieved the best (lowest) metric.");
  c.method<&dtrain::reset<dnn::PyModelCheckpoint>>("reset", "Reset the internal state so the tracker can be reused.");
  // Unlike EarlyStopping, this class prints live state, so it registers a function that reads the
  // best epoch and loss at the time of the call.
  c.repr<&dtrain::checkpoint_repr>();
}

template <>
void dizidoda::py::define_class<dnn::PyTensorDataset>(ClassBuilder<dnn::PyTensorDataset>& c) {
  c.name("TensorDataset");
  c.thread_bound("dizidoda::nn::PyTensorDataset");
  c.doc(dtrain::kDatasetSignature, "A dataset wrapping input (x) and target (y) tensors for batched training.");
  c.constructor<&dtrain::make_dataset>();
  c.method<&dtrain::dataset_get>("get", "($self, index)", "Get the (x, y) sample pair at the given index.");
  // slot takes an untyped pointer, so the compiler cannot check the signature behind the cast.
  // dataset_len must keep the form CPython expects for this slot: one PyObject pointer in,
  // Py_ssize_t out. It gives the class len(), while single samples are fetched through get.
  c.slot(Py_mp_length, reinterpret_cast<void*>(&dtrain::dataset_len));  // __len__
}
