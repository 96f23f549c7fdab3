#pragma once
// Variables record differentiable computations as a graph of nodes, and the
// reverse sweep (backward) accumulates gradients into every node that asks for
// one. A Variable is a handle with shared ownership of one node; copying a
// handle never copies the node. Handles and nodes are confined to one thread:
// the reference count and the access flag are plain integers. The only atomic
// is the process-wide node-id counter.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_nn::variable {

using Tensor = voveve_zida::tensor::Tensor<double>;
using Shape = voveve_zida::tensor::Shape;
// One gradient per input of a node, in input order.
using Grads = std::vector<Tensor>;

namespace next_id {
// Each node takes the counter's value as its id and adds 1 in the same atomic
// step, so ids start at 0 and never repeat within the process.
inline std::atomic<std::uint64_t> counter{0};
inline std::uint64_t take() noexcept { return counter.fetch_add(1, std::memory_order_relaxed); }
}  // namespace next_id

// A node's backward function: maps the gradient of the node's value to one
// gradient per input. It owns copies of what it needs from the forward pass
// and never a handle to its own node.
class BackwardFn {
 public:
  virtual ~BackwardFn() = default;
  virtual Grads operator()(const Tensor& grad) const = 0;
};

template <class F>
class BackwardClosure final : public BackwardFn {
 public:
  explicit BackwardClosure(F f) : f_(std::move(f)) {}
  Grads operator()(const Tensor& grad) const override { return f_(grad); }

 private:
  F f_;
};

template <class F>
std::unique_ptr<BackwardFn> backward_fn(F f) {
  return std::make_unique<BackwardClosure<F>>(std::move(f));
}

struct Node;

class Variable {
 public:
  // A leaf: no inputs, no gradient, no backward function, the next id.
  Variable(Tensor value, bool requires_grad);
  // An operation node: no gradient, the next id, requires_grad always true.
  static Variable from_op(Tensor value, std::vector<Variable> inputs, std::unique_ptr<BackwardFn> fn);
  template <class F>
  static Variable from_op(Tensor value, std::vector<Variable> inputs, F f) {
    return from_op(std::move(value), std::move(inputs), backward_fn(std::move(f)));
  }

  Variable(const Variable& o) noexcept;
  Variable(Variable&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
  Variable& operator=(const Variable& o) noexcept;
  Variable& operator=(Variable&& o) noexcept;
  ~Variable();

  // Copies of the value, its shape and the gradient.
  Tensor data() const;
  Shape shape() const;
  std::optional<Tensor> grad() const;
  bool requires_grad() const;
  std::uint64_t id() const;

  // Replaces the value; gradient, inputs, backward function and flag stay.
  void set_data(Tensor value) const;
  // Discards the gradient (no tensor of zeros is kept).
  void zero_grad() const;
  // Stores a copy of g, or adds g to the stored gradient. A g whose shape
  // differs from the stored gradient's is an internal fault, raised before any
  // element changes.
  void acc_grad(const Tensor& g) const;

  // The reverse sweep from this node: seeds a tensor of ones of this node's
  // shape and propagates what this sweep adds, so that every node reachable
  // through inputs whose flag is set receives its share. Nodes keep their
  // sums: a second sweep from the same root doubles every gradient.
  void backward() const;

  // Read access to the node for the lifetime of the guard, for operations
  // that compute from the value without copying it first.
  class Read {
   public:
    explicit Read(const Node* n);
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    ~Read();
    const Tensor& data() const noexcept;

   private:
    const Node* n_;
  };
  Read read() const;

  // Exclusive access to the value and the gradient together, for updates that
  // rewrite the value in place from its own gradient (the optimisers): no
  // copy of either is made, and the value keeps its buffer.
  class Update {
   public:
    explicit Update(Node* n);
    Update(const Update&) = delete;
    Update& operator=(const Update&) = delete;
    ~Update();
    Tensor& data() noexcept;
    const std::optional<Tensor>& grad() const noexcept;

   private:
    Node* n_;
  };
  Update update() const;

  friend bool same_node(const Variable& a, const Variable& b) noexcept { return a.node_ == b.node_; }

 private:
  explicit Variable(Node* n) noexcept : node_(n) {}
  Node& node() const;
  // The sweep's and the release's own access to the node pointers.
  friend struct Graph;

  Node* node_;
};

}  // namespace ondrel_nn::variable

namespace ondrel_nn {
using variable::Variable;
}
