#pragma once
// The `gpu` submodule's binding types, shared by its binding files. Every class
// of the submodule is bound to the thread that creates its objects.
#include "dizidoda/py.hpp"
#include "ondrel_gpu/device.hpp"
#include "ondrel_gpu/optim.hpp"
#include "ondrel_gpu/tensor.hpp"

namespace dizidoda::gpu {

struct PyGpuDevice {
  ondrel_gpu::GpuDevice device;
};

struct PyGpuTensor {
  ondrel_gpu::GpuTensor tensor;
};

struct PyGpuSGD {
  ondrel_gpu::GpuSGD optimizer;
};

struct PyGpuAdam {
  ondrel_gpu::GpuAdam optimizer;
};

// A Python number rounded to the nearest f32 (beyond the f32 range: ±inf).
struct F32 {
  float value;
};

// Wraps a library tensor as a new GpuTensor object.
py::Ref wrap_tensor(ondrel_gpu::GpuTensor t);

}  // namespace dizidoda::gpu

namespace dizidoda::py {

template <>
void define_class<gpu::PyGpuDevice>(ClassBuilder<gpu::PyGpuDevice>& c);
template <>
void define_class<gpu::PyGpuTensor>(ClassBuilder<gpu::PyGpuTensor>& c);

template <>
void define_class<gpu::PyGpuSGD>(ClassBuilder<gpu::PyGpuSGD>& c);
template <>
void define_class<gpu::PyGpuAdam>(ClassBuilder<gpu::PyGpuAdam>& c);

template <>
struct From<gpu::F32> {
  static gpu::F32 convert(PyObject* o);
};

}  // namespace dizidoda::py
