// The `gpu` submodule's optimisers, GpuSGD and GpuAdam: each step updates its
// parameters' GPU buffers in place, and every parameter object shows the new
// values (it shares the buffer). Settings are fixed at construction and
// checked by nothing: any f32 is stored.
#include <cstdint>
#include <vector>

#include "dizidoda/gpu.hpp"

namespace dizidoda::gpu {

namespace og = ondrel_gpu;

// The items of a `params` or `grads` argument: any sequence but a str, of
// GpuTensor objects. Each tensor value is copied (its buffer shared) under a
// shared borrow of its object held only while copying.
struct TensorList {
  std::vector<py::Ref> objects;
  std::vector<og::GpuTensor> tensors;
};

}  // namespace dizidoda::gpu

namespace dizidoda::py {

template <>
struct From<gpu::TensorList> {
  static gpu::TensorList convert(PyObject* o) {
    gpu::TensorList list;
    for_each_item(o, [&](PyObject* item) {
      auto* inst = instance_of<gpu::PyGpuTensor>(item);
      if (!inst) conversion_error(item, class_name<gpu::PyGpuTensor>());
      list.tensors.push_back(Shared<gpu::PyGpuTensor>(inst)->tensor);
      list.objects.push_back(Ref::borrow(item));
    });
    return list;
  }
};

}  // namespace dizidoda::py

namespace dizidoda::gpu {

namespace {

constexpr const char* kStepDocTail = "\n\n`params` and `grads` must be lists of `GpuTensor` of the same length.";

// Puts each stepped tensor back into its object, one object at a time: the
// same object may stand twice in `params`, or in `params` and `grads`.
void write_back(const TensorList& params) {
  for (std::size_t i = 0; i < params.objects.size(); ++i) {
    py::Exclusive<PyGpuTensor> t(py::instance_of<PyGpuTensor>(params.objects[i].get()));
    t->tensor = params.tensors[i];
  }
}

PyGpuSGD make_sgd(const PyGpuDevice& device, std::uint64_t n_params, F32 lr, F32 momentum, F32 weight_decay) {
  PyGpuSGD s{og::GpuSGD(device.device, n_params, lr.value)};
  s.optimizer.momentum = momentum.value;
  s.optimizer.weight_decay = weight_decay.value;
  return s;
}

void sgd_step(PyGpuSGD& self, TensorList params, TensorList grads) {
  self.optimizer.step(params.tensors, grads.tensors);
  write_back(params);
}

PyGpuAdam make_adam(const PyGpuDevice& device, std::uint64_t n_params, F32 lr, F32 beta1, F32 beta2, F32 eps) {
  PyGpuAdam a{og::GpuAdam(device.device, n_params, lr.value)};
  a.optimizer.beta1 = beta1.value;
  a.optimizer.beta2 = beta2.value;
  a.optimizer.eps = eps.value;
  return a;
}

void adam_step(PyGpuAdam& self, TensorList params, TensorList grads) {
  self.optimizer.step(params.tensors, grads.tensors);
  write_back(params);
}


}  // namespace

}  // namespace dizidoda::gpu

namespace dgpu = dizidoda::gpu;

template <>
void dizidoda::py::define_class<dgpu::PyGpuSGD>(ClassBuilder<dgpu::PyGpuSGD>& c) {
  c.name("GpuSGD");
  c.thread_bound("dizidoda::gpu::PyGpuSGD");
  c.doc("(device, n_params, lr, momentum=0.0, weight_decay=0.0)",
        "GPU on-device SGD optimizer with optional momentum and weight decay.\n\n"
        "All parameter updates run entirely on the GPU via WGSL compute shaders.");
  c.constructor<&dgpu::make_sgd>();
  c.method<&dgpu::sgd_step>("step", "($self, params, grads)",
                          std::string("Perform one SGD step \u2014 updates `params` in-place on the GPU.") +
                              dgpu::kStepDocTail);
  c.repr("GpuSGD()", ReprBorrow::shared);
}

template <>
void dizidoda::py::define_class<dgpu::PyGpuAdam>(ClassBuilder<dgpu::PyGpuAdam>& c) {
  c.name("GpuAdam");
  c.thread_bound("dizidoda::gpu::PyGpuAdam");
  c.doc("(device, n_params, lr, beta1=0.9, beta2=0.999, eps=1e-8)",
        "GPU on-device Adam optimizer \u2014 all updates run on the GPU.\n\n"
        "Implements Adam with bias correction via WGSL compute shaders.");
  c.constructor<&dgpu::make_adam>();
  c.method<&dgpu::adam_step>("step", "($self, params, grads)",
                           std::string("Perform one Adam step \u2014 updates `params` in-place on the GPU.") +
                               dgpu::kStepDocTail);
  c.repr("GpuAdam()", ReprBorrow::shared);
}
