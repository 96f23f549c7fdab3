#pragma once
// What every ONNX operator works against: the environment of named tensors,
// and the two operations through which an operator reads its inputs and
// stores its outputs. The environment either owns a value or borrows one the
// caller keeps alive (the session's initializers, the caller's inputs), so a
// run never copies a constant it only reads.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ondrel_nn/onnx/ir.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_nn::onnx::executor {

using voveve_zida::Tensor;

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class T>
class Env {
 public:
  // The largest result an operator may make here: constant folding bounds the
  // work a file can ask for at load time; a run only refuses what cannot be counted.
  std::size_t max_elements = std::numeric_limits<std::size_t>::max();

  void borrow(std::string name, const Tensor<T>& t) { map_.insert_or_assign(std::move(name), Entry{&t, nullptr}); }
  void store(std::string name, Tensor<T> t) {
    auto own = std::make_unique<Tensor<T>>(std::move(t));
    const Tensor<T>* p = own.get();
    map_.insert_or_assign(std::move(name), Entry{p, std::move(own)});
  }
  const Tensor<T>* find(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : it->second.ptr;
  }
  // The value, moved out when owned (the entry is left empty), copied when borrowed.
  Tensor<T> take(std::string_view name) {
    auto it = map_.find(name);
    if (it->second.own) {
      Tensor<T> t = std::move(*it->second.own);
      map_.erase(it);
      return t;
    }
    return *it->second.ptr;
  }

 private:
  struct Entry {
    const Tensor<T>* ptr;
    std::unique_ptr<Tensor<T>> own;
  };
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> map_;
};

// The tensor named by the node's input k. Operators only read it; "{op}: missing
// input at index {k}" or "{op}: input tensor '{name}' not found".
template <class T>
const Tensor<T>& get_input(const OnnxNode& node, const Env<T>& env, std::size_t k);

// Stores the tensor under the node's output name k; "{op}: missing output at index {k}".
template <class T>
void set_output(const OnnxNode& node, Env<T>& env, std::size_t k, Tensor<T> t);

// The element count of an operator's result, refused ("{op}: result of shape
// {shape} is too large") when it cannot be counted, exceeds the environment's
// bound, or would take more bytes than memory can hold. Every operator whose
// result is not the size of an input asks it before allocating.
template <class T>
std::size_t checked_total(const OnnxNode& node, const Env<T>& env, const std::vector<std::size_t>& shape);

// Runs the operator the node's op_type names; "unsupported ONNX operator: {op}".
template <class T>
void dispatch(const OnnxNode& node, Env<T>& env);

}  // namespace ondrel_nn::onnx::executor
