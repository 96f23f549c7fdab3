/*
 * Rewrites an ONNX graph in place before it is run: BatchNormalization is merged into Conv
 * weights, constant nodes are computed into initializers, and Relu becomes a flag on the node
 * before it. The passes find producers, readers and constants through maps from names to positions
 * in the graph's vectors. Nodes and initializers to be removed are therefore only marked during a
 * pass and compacted at its end, so the positions stay true. Each candidate is tested before
 * anything is written, and one that fails the test is left in the graph.
 */
#include "ondrel_nn/onnx/executor/optimize.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ondrel_nn/error.hpp"
#include "ondrel_nn/onnx/executor/env.hpp"

namespace ondrel_nn::onnx::executor {

namespace {

using NameIndex = std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>>;

// The first initializer of each name.
NameIndex first_initializers(const OnnxGraph& g) {
  // emplace does nothing for a key already present, so of several initializers with one name the
  // lowest position stays.
  NameIndex m;
  for (std::size_t i = 0; i < g.initializers.size(); ++i) m.emplace(g.initializers[i].name, i);
  return m;
}

// Takes over the values without comparing their number with the shape; callers pass matching ones.
OnnxTensor float_tensor(std::string name, const std::vector<std::size_t>& shape, std::vector<float> values) {
  OnnxTensor t;
  t.name = std::move(name);
  for (std::size_t d : shape) t.dims.push_back(static_cast<std::int64_t>(d));
  t.data_type = OnnxDataType::Float;
  t.float_data = std::move(values);
  return t;
}

// One BatchNormalization merged into its Conv, when that is safe: the Conv's
// weights and bias are its alone, the intermediate value is not a declared
// output, and every tensor holds the values the merge reads.
struct Fuser {
  // Held by reference and edited during the merge, so the graph must outlive the Fuser.
  OnnxGraph& g;
  NameIndex init;                                    // first initializer of a name
  // Input slots reading each name: a node that takes the same value twice counts as two.
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> consumers;
  // Views into the names in g.outputs, which must not be changed while the Fuser lives.
  std::unordered_set<std::string_view> graph_outputs;
  NameIndex conv_of;                                 // Conv producing a name as output 0
  std::vector<bool> drop_node;
  // Runs parallel to g.initializers and has to grow with it.
  std::vector<bool> drop_init;

  explicit Fuser(OnnxGraph& graph)
      : g(graph), init(first_initializers(graph)), drop_node(graph.nodes.size()), drop_init(graph.initializers.size()) {
    // An empty name stands for an omitted optional input and is no use of anything.
    for (const OnnxNode& n : g.nodes)
      for (const std::string& in : n.inputs)
        if (!in.empty()) ++consumers[in];
    for (const OnnxValueInfo& o : g.outputs) graph_outputs.insert(o.name);
    for (std::size_t i = 0; i < g.nodes.size(); ++i)
      if (g.nodes[i].op_type == "Conv" && !g.nodes[i].outputs.empty()) conv_of.emplace(g.nodes[i].outputs[0], i);
  }

  std::size_t uses(std::string_view name) const {
    auto it = consumers.find(name);
    return it == consumers.end() ? 0 : it->second;
  }
  // Null when the name has no initializer. The pointer reaches into g.initializers, so the
  // push_back in try_fuse can invalidate it.
  const OnnxTensor* initializer(std::string_view name) const {
    auto it = init.find(name);
    return it == init.end() ? nullptr : &g.initializers[it->second];
  }
  // A missing tensor gives an empty vector, which the length checks in try_fuse then turn down.
  std::vector<float> values(std::string_view name) const {
    const OnnxTensor* t = initializer(name);
    return t ? t->to_f32_vec() : std::vector<float>{};
  }

  // Merges the node at bn_index into the Conv feeding it, or returns with the graph untouched: the
  // tests all come before the first write. With f = scale/√(var + eps), normalizing w·x + b gives
  // (f·w)·x + f·(b − mean) + shift, which is again a convolution with a bias.
  void try_fuse(std::size_t bn_index) {
    const OnnxNode& bn = g.nodes[bn_index];
    if (bn.inputs.size() < 5 || bn.outputs.empty() || bn.outputs[0].empty()) return;
    for (std::size_t k = 1; k < 5; ++k)
      if (!initializer(bn.inputs[k])) return;
    const std::string& x = bn.inputs[0];
    // The value x disappears in the merge, so this node must be its one reader and the graph must
    // not declare it as an output.
    if (uses(x) != 1 || graph_outputs.count(x)) return;
    auto c = conv_of.find(x);
    if (c == conv_of.end()) return;
    OnnxNode& conv = g.nodes[c->second];
    // The weights are rescaled in place, which a second reader or a declared output would see.
    if (conv.inputs.size() < 2 || !initializer(conv.inputs[1]) || uses(conv.inputs[1]) != 1 ||
        graph_outputs.count(conv.inputs[1]))
      return;
    // A third input that is present but has an empty name counts as no bias.
    const bool has_bias = conv.inputs.size() >= 3 && !conv.inputs[2].empty();
    if (has_bias && (!initializer(conv.inputs[2]) || uses(conv.inputs[2]) != 1 || graph_outputs.count(conv.inputs[2])))
      return;
    const std::vector<float> scale = values(bn.inputs[1]);
    const std::vector<float> shift = values(bn.inputs[2]);
    const std::vector<float> mean = values(bn.inputs[3]);
    const std::vector<float> var = values(bn.inputs[4]);
    // scale sets the channel count; the other three may be longer, and their surplus is ignored.
    const std::size_t C = scale.size();
    if (C == 0 || shift.size() < C || mean.size() < C || var.size() < C) return;
    const OnnxTensor& w_tensor = *initializer(conv.inputs[1]);
    // A Conv's weights have the output channels as first dimension, the same channels that the
    // normalization scales. The cast turns a negative dimension into a huge number that cannot
    // match.
    if (w_tensor.dims.empty() || static_cast<std::uint64_t>(w_tensor.dims[0]) != C) return;
    std::vector<float> w = w_tensor.to_f32_vec();
    if (w.size() < C) return;
    std::vector<float> b = has_bias ? values(conv.inputs[2]) : std::vector<float>(C, 0.0f);
    if (b.size() < C) return;
    std::string bias_name = has_bias ? conv.inputs[2] : x + "_fused_bias";
    // A made-up bias name that something else already reads would change that reader.
    if (!has_bias && (uses(bias_name) != 0 || graph_outputs.count(bias_name))) return;

    const float eps = bn.get_float_attr("epsilon", 1e-5f);
    // Weights per output channel: shape [8, 3, 3, 3] has 216 values, so 27 for each of 8 channels,
    // stored one channel after the other.
    const std::size_t per = w.size() / C;
    b.resize(C);
    for (std::size_t j = 0; j < C; ++j) {
      // With var 4, scale 3 and a negligible eps, f is 1.5; a bias of 2, mean 4 and shift 1 then
      // give 1.5·(2 − 4) + 1 = −2.
      const float f = (1.0f / std::sqrt(var[j] + eps)) * scale[j];
      for (std::size_t k = 0; k < per; ++k) w[j * per + k] = w[j * per + k] * f;
      b[j] = f * (b[j] - mean[j]) + shift[j];
    }
    // raw_data is emptied so the old weights do not remain beside the new ones.
    OnnxTensor& w_mut = g.initializers[init.find(conv.inputs[1])->second];
    w_mut.float_data = std::move(w);
    w_mut.raw_data.clear();

    // Lookups take the first initializer of a name, so earlier ones called bias_name have to go
    // for the appended one to be found.
    for (std::size_t i = 0; i < g.initializers.size(); ++i)
      if (!drop_init[i] && g.initializers[i].name == bias_name) drop_init[i] = true;
    g.initializers.push_back(float_tensor(bias_name, {C}, std::move(b)));
    // remove_marked reads this vector at the same positions as g.initializers, so the new entry
    // needs its mark too.
    drop_init.push_back(false);
    // With init and consumers brought up to date, the Conv's new bias passes the same tests if
    // another merge follows.
    init.insert_or_assign(bias_name, g.initializers.size() - 1);
    consumers[bias_name] = 1;
    if (has_bias) conv.inputs[2] = bias_name;
    else if (conv.inputs.size() >= 3) conv.inputs[2] = bias_name;
    else conv.inputs.push_back(bias_name);

    // The Conv takes over the output name of the normalization, so later readers need no change.
    // Registering it in conv_of lets a second BatchNormalization further down the list merge into
    // the same Conv.
    conv.outputs[0] = bn.outputs[0];
    conv_of.emplace(conv.outputs[0], c->second);
    drop_node[bn_index] = true;
  }
};

// Closes the gaps in one pass and keeps the order of what remains: {a, b, c} with b marked moves c
// to position 1 and shrinks to two. drop needs an entry for each item; the test on kept avoids
// moving an item onto itself.
template <class V>
void remove_marked(std::vector<V>& items, const std::vector<bool>& drop) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!drop[i]) {
      if (kept != i) items[kept] = std::move(items[i]);
      ++kept;
    }
  items.resize(kept);
}

}  // namespace

// Goes through the nodes in list order; none is added or removed until the loop is over, so the
// indices held by the Fuser stay right.
void fuse_conv_batchnorm(OnnxGraph& graph) {
  Fuser f(graph);
  for (std::size_t i = 0; i < graph.nodes.size(); ++i)
    if (graph.nodes[i].op_type == "BatchNormalization") f.try_fuse(i);
  remove_marked(graph.nodes, f.drop_node);
  remove_marked(graph.initializers, f.drop_init);
}

void fuse_relu(OnnxGraph& graph) {
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> producers, readers;
  // The last node to write a name; consulted only once producers has shown that there is just one.
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> producer;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const OnnxNode& n = graph.nodes[i];
    for (const std::string& out : n.outputs) {
      ++producers[out];
      producer.insert_or_assign(out, i);
    }
    for (const std::string& in : n.inputs)
      if (!in.empty()) ++readers[in];
  }
  for (const OnnxValueInfo& o : graph.outputs) ++readers[o.name];  // a declared output is read from outside
  const auto count = [](const auto& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? std::size_t{0} : it->second;
  };
  std::vector<bool> drop(graph.nodes.size(), false);
  for (std::size_t r = 0; r < graph.nodes.size(); ++r) {
    const OnnxNode& relu = graph.nodes[r];
    if (relu.op_type != "Relu" || relu.inputs.size() != 1 || relu.outputs.size() != 1) continue;
    const std::string& x = relu.inputs[0];
    const std::string& y = relu.outputs[0];
    // One producer of each name, so which node makes a value never changes.
    if (x.empty() || y.empty() || x == y || count(producers, x) != 1 || count(producers, y) != 1 ||
        count(readers, x) != 1)
      continue;
    OnnxNode& p = graph.nodes[producer.find(x)->second];
    // The flag must not be set twice, and x must be the producer's output 0, the one that is
    // renamed below.
    if ((p.op_type != "Conv" && p.op_type != "Gemm") || p.relu_after || p.outputs.empty() || p.outputs[0] != x)
      continue;
    // The maps are left as built: producer still gives the dropped Relu for y, so a second Relu
    // reading y finds no Conv or Gemm there and remains a node.
    p.outputs[0] = y;
    p.relu_after = true;
    drop[r] = true;
  }
  remove_marked(graph.nodes, drop);
}

FoldCounts fold_constants(OnnxGraph& graph) {
  FoldCounts counts;
  const std::size_t n = graph.nodes.size();
  // Constants by name as f32 tensors, made once each: an initializer's first
  // occurrence, then every folded result. A constant whose values do not fill
  // its shape is known but has no tensor, as a fetch of it fails.
  std::unordered_map<std::string, std::optional<Tensor<float>>, NameHash, std::equal_to<>> constants;
  const NameIndex first = first_initializers(graph);
  // Call this only with a name in `known`: such a name is either an initializer or already in
  // constants, so the unchecked lookup in first succeeds. Pointers to values of an unordered_map
  // survive rehashing, so tensors lent to an Env stay valid as more constants are made.
  auto constant = [&](const std::string& name) -> const Tensor<float>* {
    auto it = constants.find(name);
    if (it == constants.end()) {
      const OnnxTensor& t = graph.initializers[first.find(name)->second];
      std::optional<Tensor<float>> v;
      std::vector<float> values = t.to_f32_vec();
      std::vector<std::size_t> shape = t.dims_usize();
      std::size_t product = 1;
      bool overflow = false;
      // Without the overflow test a product that wraps around could happen to equal the number of
      // values. Empty dims leave 1, so a scalar needs one value.
      for (std::size_t d : shape) overflow = overflow || __builtin_mul_overflow(product, d, &product);
      if (!overflow && product == values.size()) v = Tensor<float>::from_vec(std::move(values), std::move(shape));
      it = constants.emplace(name, std::move(v)).first;
    }
    return it->second ? &*it->second : nullptr;
  };
  std::unordered_set<std::string, NameHash, std::equal_to<>> known;
  for (const OnnxTensor& t : graph.initializers) known.insert(t.name);

  // Dependency order, so one pass sees every producer before its readers.
  std::unordered_map<std::string_view, std::size_t> producer;
  for (std::size_t i = 0; i < n; ++i)
    for (const std::string& out : graph.nodes[i].outputs) producer.insert_or_assign(out, i);
  std::vector<std::size_t> waiting(n, 0);
  std::vector<std::vector<std::size_t>> dependents(n);
  for (std::size_t i = 0; i < n; ++i)
    for (const std::string& in : graph.nodes[i].inputs) {
      auto it = in.empty() ? producer.end() : producer.find(in);
      // Graph inputs and initializers have no producing node to wait for, and a node reading its
      // own output must not wait for itself. A node that reads one producer twice waits for two
      // and is listed twice among the dependents, so the count still comes down to 0.
      if (it == producer.end() || it->second == i) continue;
      ++waiting[i];
      dependents[it->second].push_back(i);
    }
  std::vector<std::size_t> queue;
  for (std::size_t i = 0; i < n; ++i)
    if (waiting[i] == 0) queue.push_back(i);

  std::vector<bool> folded(n, false);
  std::vector<OnnxTensor> added;
  std::size_t budget = kMaxFoldElements;
  // The queue grows while it is walked, hence the index in place of an iterator. Nodes on a cycle
  // never reach 0 and stay in the graph.
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const std::size_t i = queue[q];
    ++counts.examined;
    // Dependents are released whether or not this node folds; they land behind it in the queue, so
    // its result is settled before they are looked at.
    for (std::size_t d : dependents[i])
      if (--waiting[d] == 0) queue.push_back(d);
    const OnnxNode& node = graph.nodes[i];
    if (node.inputs.empty()) continue;
    bool all_constant = true;
    // An omitted optional input does not stand in the way of folding.
    for (const std::string& in : node.inputs) all_constant = all_constant && (in.empty() || known.contains(in));
    if (!all_constant) continue;
    Env<float> env;
    // Each node may make only what earlier results have left of the shared budget.
    env.max_elements = budget;
    for (const std::string& in : node.inputs)
      if (!in.empty())
        if (const Tensor<float>* t = constant(in)) env.borrow(in, *t);
    try {
      dispatch(node, env);
    } catch (const NnError&) {
      continue;
    } catch (const voveve_zida::error::CoreError&) {
      continue;
    }
    folded[i] = true;
    ++counts.folded;
    for (const std::string& out : node.outputs) {
      const Tensor<float>* r = env.find(out);
      if (!r) continue;
      // The min keeps the unsigned budget from wrapping below 0.
      budget -= std::min(budget, r->data().size());
      // Copies the result for the graph first; env.take below then hands the tensor itself to
      // constants, after which r must not be used.
      added.push_back(float_tensor(out, r->shape(), r->data()));
      // A later initializer of a known name does not change what folding reads by that name.
      if (!first.count(out) && !constants.count(out)) constants.emplace(out, env.take(out));
      known.insert(added.back().name);
    }
  }
  if (added.empty()) return counts;
  remove_marked(graph.nodes, folded);
  // Appended behind the existing initializers, so a lookup by first occurrence still prefers
  // those.
  for (OnnxTensor& t : added) graph.initializers.push_back(std::move(t));
  return counts;
}

// The order matters: fuse_conv_batchnorm does not look at relu_after, so it has to run before
// fuse_relu sets it. Otherwise a scale and shift that belong after the Relu would be moved in
// front of it.
void optimize_graph(OnnxGraph& graph) {
  fuse_conv_batchnorm(graph);
  fold_constants(graph);
  fuse_relu(graph);
}

}  // namespace ondrel_nn::onnx::executor
