#include "ondrel_nn/variable.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "base/cancel.hpp"
#include "base/fault.hpp"
#include "ondrel_nn/internal/buffer.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_nn::variable {

using base::ensure;
using base::fault;

struct Node {
  Tensor data;
  std::optional<Tensor> grad;
  std::unique_ptr<BackwardFn> backward_fn;
  std::vector<Variable> inputs;
  std::uint64_t id;
  bool requires_grad;
  // Handles to this node; plain, as nodes never leave their thread.
  std::uint32_t refs = 1;
  // > 0: readers; -1: a writer.
  mutable std::int32_t borrow = 0;
};

namespace {

void begin_read(const Node& n) {
  if (n.borrow < 0) fault("variable node is being written; it cannot be read now");
  ++n.borrow;
}
void end_read(const Node& n) noexcept { --n.borrow; }

class Write {
 public:
  explicit Write(Node& n) : n_(n) {
    if (n_.borrow != 0) fault("variable node is in use; it cannot be written now");
    n_.borrow = -1;
  }
  Write(const Write&) = delete;
  Write& operator=(const Write&) = delete;
  ~Write() { n_.borrow = 0; }

 private:
  Node& n_;
};

// Adds g into acc element by element (acc + g, in that order), after checking
// the shapes, so a mismatch leaves acc untouched.
void add_into(Tensor& acc, const Tensor& g) {
  if (acc.shape() != g.shape()) {
    fault("gradient shape " + voveve_zida::error::list_form(g.shape()) + " differs from the stored gradient's " +
          voveve_zida::error::list_form(acc.shape()));
  }
  double* a = acc.raw_mut();
  const double* b = g.raw();
  base::in_runs(acc.numel(), voveve_zida::tensor::buffer::kCancelRun, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) a[i] = a[i] + b[i];
  });
}

// Node id -> position in the post-order list: the visited set of the ordering
// walk. Open addressing with linear probing; ids never reach the empty marker.
class IdIndex {
 public:
  static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

  IdIndex() { rehash(64); }

  std::uint32_t find(std::uint64_t id) const noexcept {
    for (std::size_t i = slot(id);; i = (i + 1) & mask_) {
      if (keys_[i] == id) return values_[i];
      if (keys_[i] == kEmpty) return kAbsent;
    }
  }
  bool contains(std::uint64_t id) const noexcept { return find(id) != kAbsent; }

  void insert(std::uint64_t id, std::uint32_t value) {
    if ((size_ + 1) * 2 > keys_.size()) rehash(keys_.size() * 2);
    place(id, value);
    ++size_;
  }

 private:
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();

  std::size_t slot(std::uint64_t id) const noexcept {
    return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void place(std::uint64_t id, std::uint32_t value) noexcept {
    std::size_t i = slot(id);
    while (keys_[i] != kEmpty) i = (i + 1) & mask_;
    keys_[i] = id;
    values_[i] = value;
  }
  void rehash(std::size_t capacity) {
    std::vector<std::uint64_t> keys = std::move(keys_);
    std::vector<std::uint32_t> values = std::move(values_);
    keys_.assign(capacity, kEmpty);
    values_.assign(capacity, 0);
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != kEmpty) place(keys[i], values[i]);
    }
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> values_;
  std::size_t mask_ = 0;
  int shift_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

struct Graph {
  static Node* node_of(const Variable& v) noexcept { return v.node_; }

  // Releases a node whose last handle went away, and every input that this
  // leaves without a handle, without recursing: a chain of a million nodes is
  // freed in a loop, not in a million nested destructor calls.
  static void destroy(Node* n) noexcept {
    std::vector<Node*> more;  // allocated only where the graph branches
    Node* cur = n;
    while (cur) {
      Node* next = nullptr;
      for (Variable& in : cur->inputs) {
        Node* child = std::exchange(in.node_, nullptr);
        if (child && --child->refs == 0) {
          if (!next) {
            next = child;
          } else {
            more.push_back(child);
          }
        }
      }
      delete cur;
      if (!next && !more.empty()) {
        next = more.back();
        more.pop_back();
      }
      cur = next;
    }
  }

  static void sweep(const Variable& root);
};

Variable::Variable(Tensor value, bool requires_grad)
    : node_(new Node{std::move(value), std::nullopt, nullptr, {}, next_id::take(), requires_grad}) {}

Variable Variable::from_op(Tensor value, std::vector<Variable> inputs, std::unique_ptr<BackwardFn> fn) {
  buffer::keep_freed_memory();
  return Variable(new Node{std::move(value), std::nullopt, std::move(fn), std::move(inputs), next_id::take(), true});
}

Variable::Variable(const Variable& o) noexcept : node_(o.node_) {
  if (node_) ++node_->refs;
}

Variable& Variable::operator=(const Variable& o) noexcept {
  Variable copy(o);
  std::swap(node_, copy.node_);
  return *this;
}

Variable& Variable::operator=(Variable&& o) noexcept {
  Variable taken(std::move(o));
  std::swap(node_, taken.node_);
  return *this;
}

Variable::~Variable() {
  if (node_ && --node_->refs == 0) Graph::destroy(node_);
}

Node& Variable::node() const {
  ensure(node_ != nullptr, "variable handle was moved from");
  return *node_;
}

Variable::Read::Read(const Node* n) : n_(n) { begin_read(*n_); }
Variable::Read::~Read() { end_read(*n_); }
const Tensor& Variable::Read::data() const noexcept { return n_->data; }
Variable::Read Variable::read() const { return Read(&node()); }

Variable::Update::Update(Node* n) : n_(n) {
  if (n_->borrow != 0) fault("variable node is in use; it cannot be written now");
  n_->borrow = -1;
}
Variable::Update::~Update() { n_->borrow = 0; }
Tensor& Variable::Update::data() noexcept { return n_->data; }
const std::optional<Tensor>& Variable::Update::grad() const noexcept { return n_->grad; }
Variable::Update Variable::update() const { return Update(&node()); }

Tensor Variable::data() const {
  Read r(&node());
  return r.data();
}

Shape Variable::shape() const {
  Read r(&node());
  return r.data().shape();
}

std::optional<Tensor> Variable::grad() const {
  const Node& n = node();
  begin_read(n);
  std::optional<Tensor> g = n.grad;
  end_read(n);
  return g;
}

bool Variable::requires_grad() const { return node().requires_grad; }
std::uint64_t Variable::id() const { return node().id; }

void Variable::set_data(Tensor value) const {
  Node& n = node();
  Write w(n);
  n.data = std::move(value);
}

void Variable::zero_grad() const {
  Node& n = node();
  Write w(n);
  n.grad.reset();
}

void Variable::acc_grad(const Tensor& g) const {
  Node& n = node();
  Write w(n);
  if (n.grad) {
    add_into(*n.grad, g);
  } else {
    n.grad = g;
  }
}

// The sweep keeps, per node, the gradient that this sweep has brought so far
// (`pending`); a node passes only that share to its backward function, and adds
// it to its stored sum once every consumer has contributed.
void Graph::sweep(const Variable& root) {
  Node* r = &root.node();

  // Ordering walk: an explicit stack, so the graph's depth is not limited by the call stack.
  std::vector<Node*> order;  // post-order: every node after all nodes reachable from it
  IdIndex position;
  std::vector<std::pair<Node*, bool>> stack{{r, false}};
  while (!stack.empty()) {
    auto [n, expanded] = stack.back();
    stack.pop_back();
    if (position.contains(n->id)) continue;
    if (expanded) {
      ensure(order.size() < IdIndex::kAbsent, "graph has fewer than 2^32 nodes");
      position.insert(n->id, static_cast<std::uint32_t>(order.size()));
      order.push_back(n);
      continue;
    }
    stack.emplace_back(n, true);
    begin_read(*n);
    for (const Variable& in : n->inputs) {
      if (!position.contains(in.node_->id)) stack.emplace_back(in.node_, false);
    }
    end_read(*n);
  }

  std::vector<std::optional<Tensor>> pending(order.size());
  pending.back() = Tensor::ones(r->data.shape());  // the root is last in post-order

  // Reverse post-order: the root first, every node before its inputs.
  for (std::size_t i = order.size(); i-- > 0;) {
    Node* n = order[i];
    if (!pending[i]) continue;
    Tensor g = std::move(*pending[i]);
    pending[i].reset();
    if (n->backward_fn) {
      Grads grads;
      {
        Variable::Read reading(n);
        grads = (*n->backward_fn)(g);
      }
      const std::size_t k = std::min(grads.size(), n->inputs.size());
      for (std::size_t j = 0; j < k; ++j) {
        Node* in = n->inputs[j].node_;
        if (!in->requires_grad) continue;
        std::optional<Tensor>& slot = pending[position.find(in->id)];
        if (slot) {
          add_into(*slot, grads[j]);
        } else {
          slot = std::move(grads[j]);
        }
      }
    }
    Write w(*n);
    if (n->grad) {
      add_into(*n->grad, g);
    } else {
      n->grad = std::move(g);
    }
  }
}

void Variable::backward() const { Graph::sweep(*this); }

}  // namespace ondrel_nn::variable
