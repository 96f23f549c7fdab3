// The `gpu` submodule: a GPU device, f32 tensors in GPU buffers, and the
// element-wise kernels over them. Tensor results come back as soon as their
// work is submitted; only Device(), to_list() and the reductions wait for the
// GPU. A GpuError reaches Python as ValueError with its display text
// (errors.cpp).
#include "dizidoda/gpu.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/memory.hpp"
#include "ondrel_gpu/error.hpp"
#include "ondrel_gpu/layer/api.hpp"
#include "ondrel_gpu/ops/elementwise.hpp"
#include "ondrel_gpu/ops/matrix.hpp"
#include "ondrel_gpu/ops/reduce.hpp"

namespace dizidoda::gpu {

namespace og = ondrel_gpu;
using Shape = std::vector<std::uint64_t>;

namespace {

// The wgpu-native library inside the installed `wgpu` package, found without
// importing the package; empty when the package is absent.
std::string native_library_path() {
  // find_spec locates a top-level package through the import system's finders without running its
  // code, so nothing in `wgpu` is executed. The module imported here is `importlib.util` by its
  // full name, since importing plain `importlib` does not promise that attribute.
  py::Ref util = py::Ref::steal(PyImport_ImportModule("importlib.util"));
  py::Ref spec = py::Ref::steal(PyObject_CallMethod(util.get(), "find_spec", "s", "wgpu"));
  // A missing package is reported as None and not as an exception, so it needs its own test; the
  // empty string is the answer make_device() passes on.
  if (spec.get() == Py_None) return {};
  py::Ref locations = py::Ref::steal(PyObject_GetAttrString(spec.get(), "submodule_search_locations"));
  // A plain single-file module has None here because it has no directory. The size test also keeps
  // the read of item 0 below within bounds.
  if (locations.get() == Py_None || PySequence_Size(locations.get()) < 1) return {};
  // PySequence_GetItem returns a new reference, which steal takes over. A package spread over
  // several directories is searched in its first one only.
  py::Ref first = py::Ref::steal(PySequence_GetItem(locations.get(), 0));
  // For a package directory `/x/wgpu` the result is `/x/wgpu/resources/libwgpu_native-release.so`.
  // The path is only put together here; whether the file exists is not tested.
  return py::from_py<std::string>(first.get()) + "/resources/libwgpu_native-release.so";
}

// Python floats are doubles, so each f32 is widened exactly and not rounded back to a short
// decimal: a stored 0.1 reads as 0.10000000149011612 in Python.
py::Ref float_list(const std::vector<float>& values) {
  return py::list_of(values.size(), [&](std::size_t i) { return py::to_py(values[i]); });
}

// ---- Device ----

PyGpuDevice make_device() {
  // Declared outside the try so that it is still empty if the lookup throws. A missing package and
  // a failed lookup therefore reach create() in the same form.
  std::string path;
  try {
    path = native_library_path();
  } catch (const py::Error&) {
    // Catching the C++ exception leaves Python's own error indicator set. Without this call a
    // successful constructor would return with an error pending, which the interpreter reports as
    // a SystemError.
    PyErr_Clear();  // no package, no adapter
  }
  // Stays outside the try: only lookup errors are swallowed, while an error from create() goes on
  // to the caller.
  return PyGpuDevice{og::GpuDevice::create(path)};
}

py::Ref device_info(const PyGpuDevice& d) {
  const og::GpuInfo& info = d.device.info();
  return py::Dict().set("name", info.name).set("backend", info.backend).set("device_type", info.device_type).release();
}

std::string device_repr(const PyGpuDevice& d) { return "Device(" + d.device.info().display() + ")"; }

// ---- GpuTensor ----

PyGpuTensor make_tensor(const PyGpuDevice& device, std::vector<F32> data, Shape shape) {
  // Comes before `values` is allocated, because from then on two copies of the data are alive. It
  // is given the element count and the width of 4 bytes, so a million elements stand for 4,000,000
  // bytes.
  base::require_elements(data.size(), sizeof(float));
  // F32 exists to pick the Python conversion; the library takes plain floats, so the values are
  // unpacked one by one into a second vector.
  std::vector<float> values(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) values[i] = data[i].value;
  // clear() would keep the capacity. Swapping with an empty temporary hands the buffer to that
  // temporary, which frees it at the end of this statement.
  std::vector<F32>().swap(data);  // gone before the upload asks for its room
  return PyGpuTensor{og::GpuTensor::from_slice(device.device, values, std::move(shape))};
}

// Takes a device because there is no input tensor to take one from, and returns a finished Python
// object because it is bound as a static method, not as the constructor.
py::Ref zeros(const PyGpuDevice& device, Shape shape) {
  return wrap_tensor(og::GpuTensor::zeros(device.device, std::move(shape)));
}

// The temporary made by to_tensor() lives until the end of the full expression, so float_list can
// read its data() without a named copy.
py::Ref to_list(const PyGpuTensor& t) { return float_list(t.tensor.to_tensor().data()); }
py::Ref shape(const PyGpuTensor& t) { return py::to_py(t.tensor.shape()); }
// The length of the shape, while numel() counts elements: shape [2, 3] has ndim 2 and numel 6.
std::uint64_t ndim(const PyGpuTensor& t) { return t.tensor.shape().size(); }
std::uint64_t numel(const PyGpuTensor& t) { return t.tensor.numel(); }

std::string tensor_repr(const PyGpuTensor& t) {
  return "GpuTensor(shape=" + og::error::shape_text(t.tensor.shape()) + ", numel=" + std::to_string(t.tensor.numel()) +
         ")";
}

// ---- module functions ----

py::Ref add(const PyGpuTensor& a, const PyGpuTensor& b) { return wrap_tensor(og::ops::add(a.tensor, b.tensor)); }
// Like the other operators here, it reads both operands as const and puts the result in a new
// GpuTensor object. Shapes are not compared at this level.
py::Ref sub(const PyGpuTensor& a, const PyGpuTensor& b) { return wrap_tensor(og::ops::sub(a.tensor, b.tensor)); }
py::Ref mul(const PyGpuTensor& a, const PyGpuTensor& b) { return wrap_tensor(og::ops::mul(a.tensor, b.tensor)); }
py::Ref div(const PyGpuTensor& a, const PyGpuTensor& b) { return wrap_tensor(og::ops::div(a.tensor, b.tensor)); }
// The scalar has been rounded to f32 by the argument conversion before this runs, so 0.1 is added
// as the nearest f32 and not as the double Python holds.
py::Ref add_scalar(const PyGpuTensor& input, F32 scalar) {
  return wrap_tensor(og::ops::add_scalar(input.tensor, scalar.value));
}
py::Ref mul_scalar(const PyGpuTensor& input, F32 scalar) {
  return wrap_tensor(og::ops::mul_scalar(input.tensor, scalar.value));
}
py::Ref sub_scalar(const PyGpuTensor& input, F32 scalar) {
  return wrap_tensor(og::ops::sub_scalar(input.tensor, scalar.value));
}
py::Ref matmul(const PyGpuTensor& a, const PyGpuTensor& b) {
  return wrap_tensor(og::ops::matmul(a.tensor, b.tensor));
}
py::Ref transpose(const PyGpuTensor& input) { return wrap_tensor(og::ops::transpose(input.tensor)); }
// Returns a plain float and not a wrapped tensor, so unlike its neighbours it needs the finished
// value before it can return.
float sum(const PyGpuTensor& input) { return og::ops::sum(input.tensor); }
float mean(const PyGpuTensor& input) { return og::ops::mean(input.tensor); }
py::Ref relu(const PyGpuTensor& input) { return wrap_tensor(og::ops::relu(input.tensor)); }
py::Ref sigmoid(const PyGpuTensor& input) { return wrap_tensor(og::ops::sigmoid(input.tensor)); }
// `tanh`, `exp` and `log` share their names with the <cmath> functions. Name lookup inside
// dizidoda::gpu finds these first, so `&tanh` in register_module means this function.
py::Ref tanh(const PyGpuTensor& input) { return wrap_tensor(og::ops::tanh_op(input.tensor)); }
py::Ref exp(const PyGpuTensor& input) { return wrap_tensor(og::ops::exp(input.tensor)); }
py::Ref log(const PyGpuTensor& input) { return wrap_tensor(og::ops::log(input.tensor)); }
py::Ref negate(const PyGpuTensor& input) { return wrap_tensor(og::ops::negate(input.tensor)); }
py::Ref fill(const PyGpuDevice& device, Shape shape, F32 value) {
  return wrap_tensor(og::ops::fill(device.device, std::move(shape), value.value));
}
// Names the compute layer; creates nothing and never fails.
const char* detect_backend() { return "wgpu"; }

// A child that os.fork made (multiprocessing's fork start method included)
// ends at its exit without the drivers' exit handlers, which would join the
// parent's driver threads (see end_forked_child_at_exit). Run by Python in the
// child once the fork is complete; a child of a process that never loaded the
// GPU library exits as usual.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
  og::layer::end_forked_child_at_exit();
  Py_RETURN_NONE;
}

// Has static storage because PyCFunction_New keeps a pointer to the definition instead of copying
// it; a local one would dangle once register_after_fork() returned.
PyMethodDef after_fork_def{"_gpu_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

// Python offers no way to unregister such a hook, so each call adds one more for the life of the
// process. register_module() calls it once.
void register_after_fork() {
  py::Ref os = py::Ref::steal(PyImport_ImportModule("os"));
  py::Ref hook = py::Ref::steal(PyCFunction_New(&after_fork_def, nullptr));
  py::Ref register_at_fork = py::Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  // register_at_fork accepts its callbacks by keyword only, hence an empty positional tuple with
  // the hook in the keyword dict.
  py::Ref args = py::Ref::steal(PyTuple_New(0));
  py::Ref kwargs = py::Ref::steal(PyDict_New());
  // PyDict_SetItemString returns a status and takes its own reference, so the result goes to
  // check() and `hook` still releases its own reference at scope end.
  py::check(PyDict_SetItemString(kwargs.get(), "after_in_child", hook.get()));
  py::Ref::steal(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
}

}  // namespace

// Outside the unnamed namespace because the header declares it for the other binding files.
py::Ref wrap_tensor(og::GpuTensor t) { return py::wrap(PyGpuTensor{std::move(t)}); }

void register_module(py::Module& parent) {
  auto m = py::Module::submodule("gpu");
  m.add_class<PyGpuDevice>();
  m.add_class<PyGpuTensor>();
  m.add_function<&add>("add", "(a, b)", "Element-wise addition of two GPU tensors.");
  m.add_function<&sub>("sub", "(a, b)", "Element-wise subtraction of two GPU tensors.");
  m.add_function<&mul>("mul", "(a, b)", "Element-wise multiplication of two GPU tensors.");
  m.add_function<&div>("div", "(a, b)", "Element-wise division of two GPU tensors.");
  m.add_function<&add_scalar>("add_scalar", "(input, scalar)", "Add a scalar to every element of a GPU tensor.");
  m.add_function<&mul_scalar>("mul_scalar", "(input, scalar)", "Multiply every element of a GPU tensor by a scalar.");
  m.add_function<&sub_scalar>("sub_scalar", "(input, scalar)",
                              "Subtract a scalar from every element of a GPU tensor.");
  m.add_function<&matmul>("matmul", "(a, b)", "Matrix multiplication on GPU: [m,k] @ [k,n] -> [m,n].");
  m.add_function<&transpose>("transpose", "(input)", "Transpose a 2D GPU tensor.");
  m.add_function<&sum>("sum", "(input)", "Sum all elements of a GPU tensor.");
  m.add_function<&mean>("mean", "(input)", "Mean of all elements of a GPU tensor.");
  m.add_function<&relu>("relu", "(input)", "Element-wise ReLU activation on GPU.");
  m.add_function<&sigmoid>("sigmoid", "(input)", "Element-wise sigmoid activation on GPU.");
  m.add_function<&tanh>("tanh", "(input)", "Element-wise tanh activation on GPU.");
  m.add_function<&exp>("exp", "(input)", "Element-wise exponential on GPU.");
  m.add_function<&log>("log", "(input)", "Element-wise natural logarithm on GPU.");
  m.add_function<&negate>("negate", "(input)", "Negate every element of a GPU tensor.");
  m.add_function<&fill>("fill", "(device, shape, value)", "Create a GPU tensor filled with a constant value.");
  m.add_function<&detect_backend>("detect_backend", "()",
                                  "Detect the best available GPU backend (e.g. \"Metal\", \"Vulkan\", \"DX12\").");
  // The define_class specialisations for both optimisers live in gpu_optim.cpp; the header
  // declares them so that add_class picks them up here.
  m.add_class<PyGpuSGD>();
  m.add_class<PyGpuAdam>();
  register_after_fork();
  // Last, so the parent receives a module that already has all its classes and functions; `m` is
  // moved from and must not be used afterwards.
  parent.attach(std::move(m));
}

}  // namespace dizidoda::gpu

namespace dgpu = dizidoda::gpu;

dgpu::F32 dizidoda::py::From<dgpu::F32>::convert(PyObject* o) {
  return {From<float>::convert(o)};
}

template <>
void dizidoda::py::define_class<dgpu::PyGpuDevice>(ClassBuilder<dgpu::PyGpuDevice>& c) {
  c.name("Device");
  // Ties each object to the thread that created it; the string is the type name given for that
  // binding. The tensor class below does the same, so tensors cannot be handed to worker threads
  // either.
  c.thread_bound("dizidoda::gpu::PyGpuDevice");
  c.doc("()", "GPU device context for accelerated computation.");
  c.constructor<&dgpu::make_device>();
  c.method<&dgpu::device_info>("info", "");
  c.repr<&dgpu::device_repr>();
}

template <>
void dizidoda::py::define_class<dgpu::PyGpuTensor>(ClassBuilder<dgpu::PyGpuTensor>& c) {
  c.name("GpuTensor");
  c.thread_bound("dizidoda::gpu::PyGpuTensor");
  c.doc("(device, data, shape)", "GPU-resident tensor (f32). Transfer data to/from CPU via to_list().");
  c.constructor<&dgpu::make_tensor>();
  c.static_method<&dgpu::zeros>("zeros", "(device, shape)", "Create a GPU tensor of zeros.");
  c.method<&dgpu::to_list>("to_list", "Transfer back to CPU as a flat list.");
  c.method<&dgpu::shape>("shape", "");
  c.method<&dgpu::ndim>("ndim", "");
  c.method<&dgpu::numel>("numel", "");
  c.repr<&dgpu::tensor_repr>();
}
