// The layer classes of `nn` and the Sequential container. Layers with state
// hold their library layer in an optional slot that a Sequential can empty;
// pools and the stateless classes (activations, Flatten) own theirs for good.
// All follow the layer-class pattern of nn_layer.hpp; the constructors fill
// the defaults (bias=None: with bias; seed=None: 42; stride=None: the kernel)
// and seed the generator the library constructor draws the weights from.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dizidoda/nn_layer.hpp"
#include "dizidoda/tensor.hpp"
#include "ondrel_nn/layer/activation.hpp"
#include "ondrel_nn/layer/attention.hpp"
#include "ondrel_nn/layer/attention_variants.hpp"
#include "ondrel_nn/layer/batchnorm.hpp"
#include "ondrel_nn/layer/batchnorm2d.hpp"
#include "ondrel_nn/layer/conv.hpp"
#include "ondrel_nn/layer/conv3d.hpp"
#include "ondrel_nn/layer/dropout.hpp"
#include "ondrel_nn/layer/embedding.hpp"
#include "ondrel_nn/layer/flatten.hpp"
#include "ondrel_nn/layer/gnn.hpp"
#include "ondrel_nn/layer/layernorm.hpp"
#include "ondrel_nn/layer/linear.hpp"
#include "ondrel_nn/layer/pool.hpp"
#include "ondrel_nn/layer/positional.hpp"
#include "ondrel_nn/layer/rnn.hpp"
#include "ondrel_nn/layer/sequential.hpp"
#include "ondrel_nn/layer/transformer_decoder.hpp"
#include "voveve_zida/random/rng.hpp"

namespace dizidoda::nn {

namespace lin = ondrel_nn::layer::linear;
namespace cv = ondrel_nn::layer::conv;
namespace emb = ondrel_nn::layer::embedding;
using voveve_zida::random::Rng;

// The slot is full from the constructor until take_slot empties it. After that the shared methods
// differ: forward raises through consumed_err, parameters gives an empty list, and train and eval
// do nothing. The member has to be called `layer`, because layer_of, take_slot and the constructor
// templates reach it by that name.
struct PyNnLinear {
  std::optional<lin::Linear> layer;
};
struct PyConv1d {
  std::optional<cv::Conv1d> layer;
};
// Being an aggregate with the slot as its one member, it is built by the constructors as
// PyConv2d{library layer}, which fills the optional in one step.
struct PyConv2d {
  std::optional<cv::Conv2d> layer;
};
struct PyConv3d {
  std::optional<ondrel_nn::layer::conv3d::Conv3d> layer;
};
struct PyEmbedding {
  std::optional<emb::Embedding> layer;
};
struct PyLayerNorm {
  std::optional<ondrel_nn::layer::layernorm::LayerNorm> layer;
};
struct PyBatchNorm1d {
  std::optional<ondrel_nn::layer::batchnorm::BatchNorm1d> layer;
};
struct PyBatchNorm2d {
  std::optional<ondrel_nn::layer::batchnorm2d::BatchNorm2d> layer;
};
// SimpleRNN, LSTM and GRU share one constructor template, which reads the library type from the
// optional's value_type. Changing `layer` to a bare library layer would break that template and
// the stateful row in kRows.
struct PySimpleRNN {
  std::optional<ondrel_nn::layer::rnn::SimpleRNN> layer;
};
struct PyLSTM {
  std::optional<ondrel_nn::layer::rnn::LSTM> layer;
};
struct PyGRU {
  std::optional<ondrel_nn::layer::rnn::GRU> layer;
};
struct PyMultiHeadAttention {
  std::optional<ondrel_nn::layer::attention::MultiHeadAttention> layer;
};
// Shares make_attention with PyMultiHeadAttention, as both library constructors take the same four
// arguments; the grouped and flash variants take one more and have constructors of their own.
struct PyMultiQueryAttention {
  std::optional<ondrel_nn::layer::attention_variants::MultiQueryAttention> layer;
};
struct PyGroupedQueryAttention {
  std::optional<ondrel_nn::layer::attention_variants::GroupedQueryAttention> layer;
};
struct PyFlashAttention {
  std::optional<ondrel_nn::layer::attention_variants::FlashAttention> layer;
};
struct PyTransformerEncoderLayer {
  std::optional<ondrel_nn::layer::attention::TransformerEncoderLayer> layer;
};
struct PyTransformerDecoderLayer {
  std::optional<ondrel_nn::layer::transformer_decoder::TransformerDecoderLayer> layer;
};
// Has no trainable weights to hand over, but is still a slot class: Sequential takes this very
// layer, with its p and seed, where a fresh default one would lose them.
struct PyDropout {
  std::optional<ondrel_nn::layer::dropout::Dropout> layer;
};
struct PySinusoidalPositionalEncoding {
  std::optional<ondrel_nn::layer::positional::SinusoidalPositionalEncoding> layer;
};
// Sequential never takes it: the slot stays full.
struct PyRotaryPositionalEncoding {
  // An optional although nothing empties it; rotary_forward relies on that and dereferences it
  // without a test.
  std::optional<ondrel_nn::layer::positional::RotaryPositionalEncoding> layer;
};
// The graph layers are held by value, so their methods have no emptied state to handle. They have
// no row in kRows either, and Sequential refuses them with a TypeError.
struct PyGCNConv {
  ondrel_nn::layer::gnn::GCNConv layer;
};
struct PyGATConv {
  ondrel_nn::layer::gnn::GATConv layer;
};
struct PySAGEConv {
  ondrel_nn::layer::gnn::SAGEConv layer;
};
// Pools are owned by value and, like the graph layers, have no row in kRows, so a pool in a
// Sequential's list is refused as an unsupported type.
struct PyAvgPool1d {
  ondrel_nn::layer::pool::AvgPool1d layer;
};
struct PyMaxPool1d {
  ondrel_nn::layer::pool::MaxPool1d layer;
};
struct PyAvgPool2d {
  ondrel_nn::layer::pool::AvgPool2d layer;
};
struct PyMaxPool2d {
  ondrel_nn::layer::pool::MaxPool2d layer;
};
// The library layer must be default constructible: make_relu value-initializes it, and fresh
// builds another one for each place the object has in a Sequential.
struct PyReLULayer {
  ondrel_nn::layer::activation::ReLU layer;
};
struct PySigmoidLayer {
  ondrel_nn::layer::activation::Sigmoid layer;
};
struct PyTanhLayer {
  ondrel_nn::layer::activation::Tanh layer;
};
// Treated as an activation throughout: it takes that family's docstrings and, through it, no
// thread binding, and its row in kRows is a stateless one.
struct PyFlattenLayer {
  ondrel_nn::layer::flatten::Flatten layer;
};
// The member is `seq` and not `layer`, so the templates of layer_class do not apply, and the class
// gets its own methods in the sequential namespace.
struct PySequential {
  ondrel_nn::layer::sequential::Sequential seq;
};

namespace layers {

namespace {

// Shared by generator and make_dropout. The graph layers do not read it: their default of 42 is
// written in their signature strings, so a change here must be made there as well.
constexpr std::uint64_t kDefaultSeed = 42;

// Gives a new generator for each layer, so the draws of one constructor never shift those of
// another. The reverse side is that two layers built without a seed start from identically seeded
// generators. Only None selects the default; a seed of 0 is present and is used as 0.
Rng generator(std::optional<std::uint64_t> seed) { return Rng(seed.value_or(kDefaultSeed)); }

// The text signature must list the parameters of make_linear in the same order. The two stand side
// by side here and are joined only in the class table at the end, where nothing compares them.
constexpr const char* kLinearSignature = "(in_features, out_features, bias=None, seed=None)";

PyNnLinear make_linear(std::uint64_t in_features, std::uint64_t out_features, std::optional<bool> bias,
                       std::optional<std::uint64_t> seed) {
  Rng rng = generator(seed);
  // An explicit False passes through value_or unchanged; only a missing value or None becomes
  // true.
  return PyNnLinear{lin::Linear(in_features, out_features, bias.value_or(true), rng)};
}

// In the convolution signatures bias stands before seed, so a number meant as the seed is best
// passed by keyword: the fourth positional argument of Conv1d is bias.
constexpr const char* kConv1dSignature = "(in_channels, out_channels, kernel_size, bias=None, seed=None)";

PyConv1d make_conv1d(std::uint64_t in_channels, std::uint64_t out_channels, std::uint64_t kernel_size,
                     std::optional<bool> bias, std::optional<std::uint64_t> seed) {
  Rng rng = generator(seed);
  return PyConv1d{cv::Conv1d(in_channels, out_channels, kernel_size, bias.value_or(true), rng)};
}

constexpr const char* kConv2dSignature = "(in_channels, out_channels, kernel_h, kernel_w, bias=None, seed=None)";

// The kernel is given as two separate numbers, height first; kernel_h 3 with kernel_w 5 is a
// kernel three rows high and five columns wide.
PyConv2d make_conv2d(std::uint64_t in_channels, std::uint64_t out_channels, std::uint64_t kernel_h,
                     std::uint64_t kernel_w, std::optional<bool> bias, std::optional<std::uint64_t> seed) {
  Rng rng = generator(seed);
  return PyConv2d{cv::Conv2d(in_channels, out_channels, kernel_h, kernel_w, bias.value_or(true), rng)};
}

constexpr const char* kConv3dSignature =
    "(in_channels, out_channels, kernel_d, kernel_h, kernel_w, bias=None, seed=None)";

// The Python side takes three flat kernel numbers, and the library takes them as one braced group.
PyConv3d make_conv3d(std::uint64_t in_channels, std::uint64_t out_channels, std::uint64_t kernel_d,
                     std::uint64_t kernel_h, std::uint64_t kernel_w, std::optional<bool> bias,
                     std::optional<std::uint64_t> seed) {
  Rng rng = generator(seed);
  // The order inside the braces is depth, height, width. Since the three have the same type, a
  // swap would compile and only change the kernel's shape: arguments 1, 3, 5 must arrive as {1, 3,
  // 5}.
  return PyConv3d{ondrel_nn::layer::conv3d::Conv3d(in_channels, out_channels, {kernel_d, kernel_h, kernel_w},
                                                   bias.value_or(true), rng)};
}

constexpr const char* kEmbeddingSignature = "(num_embeddings, dim, seed=None)";

// Has no bias option, so seed is the third positional argument here, while in Linear that place
// belongs to bias.
PyEmbedding make_embedding(std::uint64_t num_embeddings, std::uint64_t dim, std::optional<std::uint64_t> seed) {
  Rng rng = generator(seed);
  return PyEmbedding{emb::Embedding(num_embeddings, dim, rng)};
}

// One string for SimpleRNN, LSTM and GRU, matched to make_recurrent; an argument added for one of
// them would need a signature and a constructor of its own.
constexpr const char* kRecurrentSignature = "(input_size, hidden_size, seq_len, seed=None)";

// Builds any slot class whose library layer is constructed from two sizes, a sequence length and a
// generator. P cannot be deduced from the arguments, so the class table names it, as in
// make_recurrent<dnn::PyLSTM>.
template <class P>
P make_recurrent(std::uint64_t input_size, std::uint64_t hidden_size, std::uint64_t seq_len,
                 std::optional<std::uint64_t> seed) {
  Rng rng = generator(seed);
  // decltype(P::layer) is the optional type and value_type the library class in it: for PyLSTM
  // that is std::optional<LSTM> and then LSTM. The outer braces put the new layer into the slot.
  return P{typename decltype(P::layer)::value_type(input_size, hidden_size, seq_len, rng)};
}

constexpr const char* kLayerNormSignature = "(num_features)";
// Takes no seed, and neither do the two batch normalizations below: their library constructors are
// given a size and no generator.
PyLayerNorm make_layernorm(std::uint64_t num_features) {
  return PyLayerNorm{ondrel_nn::layer::layernorm::LayerNorm(num_features)};
}

constexpr const char* kBatchNorm1dSignature = "(num_features)";
PyBatchNorm1d make_batchnorm1d(std::uint64_t num_features) {
  return PyBatchNorm1d{ondrel_nn::layer::batchnorm::BatchNorm1d(num_features)};
}

constexpr const char* kBatchNorm2dSignature = "(num_channels)";
PyBatchNorm2d make_batchnorm2d(std::uint64_t num_channels) {
  return PyBatchNorm2d{ondrel_nn::layer::batchnorm2d::BatchNorm2d(num_channels)};
}

// p has no default, so it must be given; seed alone may be left out.
constexpr const char* kDropoutSignature = "(p, seed=None)";
// Unlike the weighted layers, Dropout is given the seed number itself and not a generator, hence
// value_or here and no call to generator.
PyDropout make_dropout(double p, std::optional<std::uint64_t> seed) {
  return PyDropout{ondrel_nn::layer::dropout::Dropout(p, seed.value_or(kDefaultSeed))};
}

// ---- attention and transformer layers: block_size None is 64, pre_norm None is false ----

constexpr std::uint64_t kDefaultBlockSize = 64;

// Used by both MultiHeadAttention and MultiQueryAttention, because both are built by
// make_attention.
constexpr const char* kAttentionSignature = "(d_model, num_heads, seq_len, seed=None)";
// num_kv_heads stands before seq_len. In a positional call (64, 8, 2, 10) the 2 is num_kv_heads
// and the 10 is seq_len, whereas MultiHeadAttention would read the third value as seq_len.
constexpr const char* kGroupedSignature = "(d_model, num_heads, num_kv_heads, seq_len, seed=None)";
// The fourth positional value is block_size here but seed in kAttentionSignature:
// FlashAttention(64, 8, 16, 32) has block size 32 and seed 42, while MultiHeadAttention(64, 8, 16,
// 32) has seed 32.
constexpr const char* kFlashSignature = "(d_model, num_heads, seq_len, block_size=None, seed=None)";
constexpr const char* kEncoderSignature = "(d_model, num_heads, d_ff, seq_len, seed=None)";
// pre_norm is placed before seed, so the fifth positional argument is the seed for the encoder and
// pre_norm for the decoder.
constexpr const char* kDecoderSignature = "(d_model, num_heads, d_ff, seq_len, pre_norm=None, seed=None)";

// The attention counterpart of make_recurrent, with P again named in the class table. It fits only
// library layers constructed from exactly these three sizes and a generator.
template <class P>
P make_attention(std::uint64_t d_model, std::uint64_t num_heads, std::uint64_t seq_len,
                 std::optional<std::uint64_t> seed) {
  Rng rng = generator(seed);
  return P{typename decltype(P::layer)::value_type(d_model, num_heads, seq_len, rng)};
}

// Apart from make_attention because of the additional head count; all four sizes are of one type,
// so only their order keeps them apart.
PyGroupedQueryAttention make_grouped(std::uint64_t d_model, std::uint64_t num_heads, std::uint64_t num_kv_heads,
                                     std::uint64_t seq_len, std::optional<std::uint64_t> seed) {
  Rng rng = generator(seed);
  return PyGroupedQueryAttention{
      ondrel_nn::layer::attention_variants::GroupedQueryAttention(d_model, num_heads, num_kv_heads, seq_len, rng)};
}

// block_size is replaced by the default only when it is absent or None; a value of 0 counts as
// given and goes to the library as it is.
PyFlashAttention make_flash(std::uint64_t d_model, std::uint64_t num_heads, std::uint64_t seq_len,
                            std::optional<std::uint64_t> block_size, std::optional<std::uint64_t> seed) {
  Rng rng = generator(seed);
  return PyFlashAttention{ondrel_nn::layer::attention_variants::FlashAttention(
      d_model, num_heads, seq_len, block_size.value_or(kDefaultBlockSize), rng)};
}

PyTransformerEncoderLayer make_encoder(std::uint64_t d_model, std::uint64_t num_heads, std::uint64_t d_ff,
                                       std::uint64_t seq_len, std::optional<std::uint64_t> seed) {
  Rng rng = generator(seed);
  return PyTransformerEncoderLayer{
      ondrel_nn::layer::attention::TransformerEncoderLayer(d_model, num_heads, d_ff, seq_len, rng)};
}

// Passing None for pre_norm and passing False lead to the same layer, as value_or maps the missing
// value to false.
PyTransformerDecoderLayer make_decoder(std::uint64_t d_model, std::uint64_t num_heads, std::uint64_t d_ff,
                                       std::uint64_t seq_len, std::optional<bool> pre_norm,
                                       std::optional<std::uint64_t> seed) {
  Rng rng = generator(seed);
  return PyTransformerDecoderLayer{ondrel_nn::layer::transformer_decoder::TransformerDecoderLayer(
      d_model, num_heads, d_ff, seq_len, pre_norm.value_or(false), rng)};
}

// ---- positional encodings: max_len None is 5000, base None is 10000.0 ----

constexpr std::uint64_t kDefaultMaxLen = 5000;
// A double, so that value_or on the optional base keeps the fraction of a given value and the
// default has the same type.
constexpr double kDefaultRopeBase = 10000.0;

constexpr const char* kSinusoidalSignature = "(d_model, max_len=None)";
// Draws nothing at random, so it has no seed. Although it is a positional encoding like the rotary
// one, its forward needs only x, which is why it can use the class table and be taken by
// Sequential.
PySinusoidalPositionalEncoding make_sinusoidal(std::uint64_t d_model, std::optional<std::uint64_t> max_len) {
  return PySinusoidalPositionalEncoding{
      ondrel_nn::layer::positional::SinusoidalPositionalEncoding(d_model, max_len.value_or(kDefaultMaxLen))};
}

constexpr const char* kRotarySignature = "(d_model, base=None)";
// The slot is filled here and has no other writer in this file, which is what lets rotary_forward
// skip the emptied case.
PyRotaryPositionalEncoding make_rotary(std::uint64_t d_model, std::optional<double> base) {
  return PyRotaryPositionalEncoding{
      ondrel_nn::layer::positional::RotaryPositionalEncoding(d_model, base.value_or(kDefaultRopeBase))};
}

// Stands in for layer_class::forward, which has no way to pass seq_len on. It also calls apply and
// not forward on the library layer.
py::Ref rotary_forward(const PyRotaryPositionalEncoding& self, const PyVariable& x, std::uint64_t seq_len) {
  // Dereferences the slot without asking whether it is full. That holds as long as the class has
  // no row in kRows; giving it one would require the consumed_err test of layer_class::forward
  // here.
  return wrap(self.layer->apply(x.var, seq_len));
}
// Always a new empty list.
py::Ref no_parameters(const PyRotaryPositionalEncoding&) {
  // The callback is there because list_of wants one; with a count of 0 there is no index to call
  // it for.
  return py::list_of(0, [](std::size_t) { return py::Ref(); });
}

// ---- graph layers: the adjacency is an f64 tensor read in place ----

constexpr const char* kGraphBiasSignature = "(in_features, out_features, bias=True, seed=42)";
// For GATConv, whose constructor has no bias. Pairing it with make_gcn or make_sage would shift
// the seed into the place of bias.
constexpr const char* kGraphSignature = "(in_features, out_features, seed=42)";

// bias and seed are plain values and not optionals, so there is no value_or: the defaults True and
// 42 live in kGraphBiasSignature alone. This differs from the other layers, whose signatures say
// None and whose defaults are filled in here in C++.
PyGCNConv make_gcn(std::uint64_t in_features, std::uint64_t out_features, bool bias, std::uint64_t seed) {
  Rng rng(seed);
  return PyGCNConv{ondrel_nn::layer::gnn::GCNConv(in_features, out_features, bias, rng)};
}
PySAGEConv make_sage(std::uint64_t in_features, std::uint64_t out_features, bool bias, std::uint64_t seed) {
  Rng rng(seed);
  return PySAGEConv{ondrel_nn::layer::gnn::SAGEConv(in_features, out_features, bias, rng)};
}
// One parameter fewer than its two neighbours, so the third positional argument is the seed here
// and bias there.
PyGATConv make_gat(std::uint64_t in_features, std::uint64_t out_features, std::uint64_t seed) {
  Rng rng(seed);
  return PyGATConv{ondrel_nn::layer::gnn::GATConv(in_features, out_features, rng)};
}

// The layer is a plain member and is used without a consumed test. The tensor comes as a PyTensor
// and not as a Variable, so it reaches the library as data beside the graph node x. Despite its
// name, edge_index is an adjacency matrix by the docstrings: three nodes need a 3 by 3 tensor and
// not a list of index pairs.
template <class P>
py::Ref graph_forward(const P& self, const PyVariable& x, const tensor::PyTensor& edge_index) {
  return wrap(self.layer.forward(x.var, tensor::as_f64(edge_index)));
}
// Works like layer_class::parameters without the emptied case.
template <class P>
py::Ref graph_parameters(const P& self) {
  const std::vector<ondrel_nn::Variable> params = self.layer.parameters();
  // The vector is const and local, so wrap receives a copy of each handle; the Python objects own
  // those copies and stay valid after the vector is gone.
  return py::list_of(params.size(), [&](std::size_t i) { return wrap(params[i]); });
}

// ---- pools: stride None is the kernel size, padding None is 0 ----

constexpr const char* kPool1dSignature = "(kernel_size, stride=None)";
// Each option is given per axis, height before width, and stride comes before padding, so the
// third and fourth positional arguments are strides.
constexpr const char* kPool2dSignature =
    "(kernel_h, kernel_w, stride_h=None, stride_w=None, padding_h=None, padding_w=None)";

// Builds the pool with its kernel alone and changes the stride only if one was given; otherwise
// the library's own default stands.
template <class Pool>
Pool pool_1d(std::uint64_t kernel_size, std::optional<std::uint64_t> stride) {
  Pool pool(kernel_size);
  // The test is for presence and not for the value, so a stride of 0 is handed to the library too.
  // The pool that set_stride returns is the one passed on, so nothing here depends on the original
  // being changed in place.
  return stride ? pool.set_stride(*stride) : pool;
}

// The library setters take both axes at once while Python may give just one, so each setter is
// called if either half is present and the other half is filled in here.
template <class Pool>
Pool pool_2d(std::uint64_t kernel_h, std::uint64_t kernel_w, std::optional<std::uint64_t> stride_h,
             std::optional<std::uint64_t> stride_w, std::optional<std::uint64_t> padding_h,
             std::optional<std::uint64_t> padding_w) {
  Pool pool(kernel_h, kernel_w);
  // A missing half falls back to its own axis of the kernel. With a 3 by 2 kernel and only
  // stride_h=1 the call is set_stride(1, 2); with neither given, no call is made.
  if (stride_h || stride_w) pool = pool.set_stride(stride_h.value_or(kernel_h), stride_w.value_or(kernel_w));
  // Applied to the pool that already carries the stride, so both settings survive. A missing half
  // is 0: only padding_w=1 gives set_padding(0, 1).
  if (padding_h || padding_w) pool = pool.set_padding(padding_h.value_or(0), padding_w.value_or(0));
  return pool;
}

// The public pool constructors only pick the library type and wrap the result. They are not one
// template over P as in make_recurrent, because the helper returns the library pool and each
// wrapper names its own binding type.
PyAvgPool1d make_avgpool1d(std::uint64_t kernel_size, std::optional<std::uint64_t> stride) {
  return PyAvgPool1d{pool_1d<ondrel_nn::layer::pool::AvgPool1d>(kernel_size, stride)};
}
PyMaxPool1d make_maxpool1d(std::uint64_t kernel_size, std::optional<std::uint64_t> stride) {
  return PyMaxPool1d{pool_1d<ondrel_nn::layer::pool::MaxPool1d>(kernel_size, stride)};
}
// Six integers of one type family are passed straight through, so the order here, in pool_2d and
// in kPool2dSignature has to stay the same.
PyAvgPool2d make_avgpool2d(std::uint64_t kernel_h, std::uint64_t kernel_w, std::optional<std::uint64_t> stride_h,
                           std::optional<std::uint64_t> stride_w, std::optional<std::uint64_t> padding_h,
                           std::optional<std::uint64_t> padding_w) {
  return PyAvgPool2d{
      pool_2d<ondrel_nn::layer::pool::AvgPool2d>(kernel_h, kernel_w, stride_h, stride_w, padding_h, padding_w)};
}
PyMaxPool2d make_maxpool2d(std::uint64_t kernel_h, std::uint64_t kernel_w, std::optional<std::uint64_t> stride_h,
                           std::optional<std::uint64_t> stride_w, std::optional<std::uint64_t> padding_h,
                           std::optional<std::uint64_t> padding_w) {
  return PyMaxPool2d{
      pool_2d<ondrel_nn::layer::pool::MaxPool2d>(kernel_h, kernel_w, stride_h, stride_w, padding_h, padding_w)};
}

constexpr const char* kStatelessSignature = "()";
// The empty braces value-initialize the wrapper and with it the library layer; this and the three
// constructors below take no arguments, which the signature "()" states.
PyReLULayer make_relu() { return {}; }
PySigmoidLayer make_sigmoid() { return {}; }
PyTanhLayer make_tanh() { return {}; }
PyFlattenLayer make_flatten() { return {}; }

}  // namespace


// ---- Sequential ----

namespace sequential {

namespace {

using ondrel_nn::layer::Layer;

// The `layers` argument: a list (or a list subclass), never another sequence.
struct LayerList {
  // A borrowed pointer: convert takes no reference, so the struct is good only during the call,
  // while the caller's argument keeps the list alive.
  PyObject* list;
};

}  // namespace

}  // namespace sequential
}  // namespace layers
}  // namespace dizidoda::nn

// Specializes a template of dizidoda::py, which has to happen outside the nn namespaces; that is
// why they are closed above and opened again below. It lets make name LayerList as a parameter
// type and receive an argument whose type is already checked.
template <>
struct dizidoda::py::From<dizidoda::nn::layers::sequential::LayerList> {
  static dizidoda::nn::layers::sequential::LayerList convert(PyObject* o) {
    // PyList_GET_SIZE and PyList_GET_ITEM in make do no type check of their own, so this is the
    // test they rest on. A tuple of layers is refused here.
    if (!PyList_Check(o)) conversion_error(o, "PyList");
    return {o};
  }
};

namespace dizidoda::nn::layers::sequential {

namespace {

// One row per accepted class, in the order an item's class is tested. A
// stateless class adds a new library layer of its kind and leaves the object
// as it was; a stateful class hands over the layer in its slot.
struct Row {
  // Must be asked first: filled and take cast the object to the row's class and count on the
  // match.
  bool (*matches)(PyObject*);
  // Stateful rows: whether the slot still holds its layer (borrowing the
  // object exclusively for the look); null for stateless rows.
  bool (*filled)(PyObject*);
  // Hands the layer to the caller. For a stateful row it requires a slot that filled has reported
  // as full.
  std::unique_ptr<Layer> (*take)(PyObject*);
};

// instance_of gives null for an object of another class, so the comparison turns the lookup into a
// plain yes or no without raising.
template <class P>
bool matches(PyObject* o) {
  return py::instance_of<P>(o) != nullptr;
}

// Called only after matches has said yes for the same P, so instance_of does not give null here.
template <class P>
bool filled(PyObject* o) {
  // Takes the same kind of borrow as take_slot, so a conflict over the object shows up in the
  // checking pass, before any slot is emptied. The borrow ends on return; held longer, it would
  // stand in the way of the one in take_slot.
  py::Exclusive<P> obj(py::instance_of<P>(o));
  return obj->layer.has_value();
}

// Moves the library layer out of the Python object onto the heap and leaves the slot empty. The
// Python object lives on, but from now on its forward raises through consumed_err.
template <class P>
std::unique_ptr<Layer> take_slot(PyObject* o) {
  py::Exclusive<P> obj(py::instance_of<P>(o));
  using L = typename decltype(P::layer)::value_type;
  // The dereference requires a full slot, which make has checked. The move happens inside
  // make_unique after its allocation, so a failed allocation leaves this slot untouched.
  auto layer = std::make_unique<L>(std::move(*obj->layer));
  // Needed after the move: an optional whose value was moved from still counts as full. Without
  // the reset layer_of would return the hollow layer, and forward would run it instead of
  // reporting it as consumed.
  obj->layer.reset();
  return layer;
}

// Ignores the object and builds a new default layer, so one ReLU object may stand several times in
// a list or in several Sequentials, and remains usable by itself.
template <class P>
std::unique_ptr<Layer> fresh(PyObject*) {
  // In a stateless class P::layer is the library layer itself and not an optional, so its type is
  // used directly, without value_type.
  return std::make_unique<decltype(P::layer)>();
}

// The null in the middle is more than an unused entry: make reads it as the mark of a stateless
// class and skips both the duplicate and the slot test.
template <class P>
constexpr Row stateless() {
  return {&matches<P>, nullptr, &fresh<P>};
}
// Requires an optional slot in P, since filled calls has_value on it and take_slot reads its
// value_type; a class that owns its layer by value does not compile here.
template <class P>
constexpr Row stateful() {
  return {&matches<P>, &filled<P>, &take_slot<P>};
}

// Later layer classes add their rows at their place in this order.
constexpr Row kRows[] = {
    stateless<PyReLULayer>(),   stateless<PySigmoidLayer>(), stateless<PyTanhLayer>(),
    stateless<PyFlattenLayer>(), stateful<PyNnLinear>(),      stateful<PyConv1d>(),
    stateful<PyConv2d>(),       stateful<PyBatchNorm1d>(),   stateful<PyBatchNorm2d>(),
    stateful<PyDropout>(),      stateful<PyEmbedding>(),     stateful<PyLayerNorm>(),
    stateful<PyLSTM>(),         stateful<PyGRU>(),           stateful<PyMultiHeadAttention>(),
    stateful<PyConv3d>(),       stateful<PySimpleRNN>(),     stateful<PyTransformerEncoderLayer>(),
    stateful<PyTransformerDecoderLayer>(), stateful<PyMultiQueryAttention>(), stateful<PyGroupedQueryAttention>(),
    stateful<PyFlashAttention>(), stateful<PySinusoidalPositionalEncoding>(),
};

// A linear search in which the first matching row wins. The result points into the constant table
// and so stays valid for the whole run. It is null for classes without a row, among them the
// pools, the graph layers, the rotary encoding and Sequential itself, so Sequentials do not nest.
const Row* row_of(PyObject* item) {
  for (const Row& row : kRows) {
    if (row.matches(item)) return &row;
  }
  return nullptr;
}

constexpr const char* kSignature = "(layers=None)";

// Every item is checked (its class, a filled slot, no stateful object twice)
// before any layer is taken, so a refused list leaves every object as it was.
// Nothing here runs Python code, so the list cannot change between the passes.
PySequential make(std::optional<LayerList> layers) {
  // Both a call without arguments and an explicit None end here. An empty list takes the way
  // through the loops below, which then have nothing to do.
  if (!layers) return PySequential{};
  PyObject* list = layers->list;
  const auto size = static_cast<std::size_t>(PyList_GET_SIZE(list));
  // Remembers the row found for each position, so the second pass takes the layers without
  // searching the table again.
  std::vector<const Row*> rows(size);
  // Holds plain addresses and no references; that suffices because the list keeps its items alive
  // during the call.
  std::unordered_set<PyObject*> seen;
  for (std::size_t i = 0; i < size; ++i) {
    PyObject* item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
    rows[i] = row_of(item);
    // The first offending item in list order decides the error: for [a, pool, a] with a Linear a,
    // the TypeError at index 1 comes before the repeated a at index 2 is looked at.
    if (!rows[i]) py::type_error("unsupported layer type for Sequential");
    // Stateless objects never enter the set, so [relu, relu] is accepted and yields two separate
    // layers.
    if (!rows[i]->filled) continue;
    // A stateful object met twice would be consumed at its first place.
    if (!seen.insert(item).second || !rows[i]->filled(item)) consumed_err();
  }
  std::vector<std::unique_ptr<Layer>> taken;
  // Reserving here, before the first take, means push_back does not have to grow the vector while
  // slots are being emptied; a failed allocation of this block still finds all objects whole.
  taken.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    // For [linear1, relu, linear2] this moves the layers out of linear1 and linear2, builds a new
    // ReLU between them, and keeps the list order. Afterwards both Linear objects are empty and
    // the relu object is unchanged.
    taken.push_back(rows[i]->take(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i))));
  }
  // Ownership passes on to the library container, so the layers now live as long as this
  // Sequential and no longer depend on the Python objects they came from.
  return PySequential{ondrel_nn::layer::sequential::Sequential(std::move(taken))};
}

// Needs no consumed test: the container is a plain member, and no code here takes it out again.
py::Ref forward(const PySequential& self, const PyVariable& x) { return wrap(self.seq.forward(x.var)); }

// Once layers have been taken, this is the way to their parameters, as the emptied layer objects
// report an empty list. An optimizer given the lists of those objects after the Sequential was
// built would get nothing.
py::Ref parameters(const PySequential& self) {
  const std::vector<ondrel_nn::Variable> params = self.seq.parameters();
  return py::list_of(params.size(), [&](std::size_t i) { return wrap(params[i]); });
}

// Takes the object non-const, in contrast to forward. Calling train or eval on a consumed layer
// object has no effect, so the mode of a taken layer is changed through its Sequential.
void train(PySequential& self) { self.seq.train(); }
void eval(PySequential& self) { self.seq.eval(); }

// Shows the count and not the layers, with a fixed plural: one layer gives "Sequential(1 layers)".
std::string repr(const PySequential& s) { return "Sequential(" + std::to_string(s.seq.size()) + " layers)"; }

// A raw slot function that the interpreter calls directly, so no C++ exception may leave it. guard
// gives -1 on failure, the value by which CPython recognizes an error from a length slot.
Py_ssize_t slot_len(PyObject* self) noexcept {
  return py::guard<Py_ssize_t>(-1, [&] {
    // The interpreter passes a bare object pointer here, so the lookup and the shared borrow that
    // the registered methods are spared must be done by hand.
    py::Shared<PySequential> s(py::instance_of<PySequential>(self));
    return static_cast<Py_ssize_t>(s->seq.size());
  });
}

}  // namespace

}  // namespace dizidoda::nn::layers::sequential

namespace dizidoda::nn::layers {

// These small functions are the link to register_module, which declares them itself and calls them
// in its own order; the order in which they stand here has no effect. Renaming one means changing
// its declaration in nn.cpp as well.
void add_linear(py::Module& m) { m.add_class<PyNnLinear>(); }
void add_conv1d(py::Module& m) { m.add_class<PyConv1d>(); }
void add_conv2d(py::Module& m) { m.add_class<PyConv2d>(); }
void add_conv3d(py::Module& m) { m.add_class<PyConv3d>(); }
void add_embedding(py::Module& m) { m.add_class<PyEmbedding>(); }
void add_layernorm(py::Module& m) { m.add_class<PyLayerNorm>(); }
void add_lstm(py::Module& m) { m.add_class<PyLSTM>(); }
void add_gru(py::Module& m) { m.add_class<PyGRU>(); }
void add_simple_rnn(py::Module& m) { m.add_class<PySimpleRNN>(); }
void add_batchnorm1d(py::Module& m) { m.add_class<PyBatchNorm1d>(); }
void add_multi_head_attention(py::Module& m) { m.add_class<PyMultiHeadAttention>(); }
// Also registers the three attention variants, which thus appear in the module right after the
// transformer layers and not beside MultiHeadAttention.
void add_transformers(py::Module& m) {
  m.add_class<PyTransformerEncoderLayer>();
  m.add_class<PyTransformerDecoderLayer>();
  m.add_class<PyMultiQueryAttention>();
  m.add_class<PyGroupedQueryAttention>();
  m.add_class<PyFlashAttention>();
}
void add_batchnorm2d(py::Module& m) { m.add_class<PyBatchNorm2d>(); }
void add_dropout(py::Module& m) { m.add_class<PyDropout>(); }
// Within one function the order of the lines is the order of registration: the max pools come
// before the average pools.
void add_pools(py::Module& m) {
  m.add_class<PyMaxPool1d>();
  m.add_class<PyMaxPool2d>();
  m.add_class<PyAvgPool1d>();
  m.add_class<PyAvgPool2d>();
}
void add_stateless(py::Module& m) {
  m.add_class<PyReLULayer>();
  m.add_class<PySigmoidLayer>();
  m.add_class<PyTanhLayer>();
  m.add_class<PyFlattenLayer>();
}
void add_sequential(py::Module& m) { m.add_class<PySequential>(); }
// The two encodings are registered together but defined differently: the sinusoidal one by a row
// of the class table, the rotary one by its own define_class.
void add_positional(py::Module& m) {
  m.add_class<PySinusoidalPositionalEncoding>();
  m.add_class<PyRotaryPositionalEncoding>();
}
// register_module calls this last, after Sequential and the training functions, apart from the
// other layer classes.
void add_graph(py::Module& m) {
  m.add_class<PyGCNConv>();
  m.add_class<PyGATConv>();
  m.add_class<PySAGEConv>();
}

}  // namespace dizidoda::nn::layers

namespace dnn = dizidoda::nn;

// The layer classes, one row each: the binding type, the Python name, the
// constructor and its text signature (both in dnn::layers), the class docstring
// and the family whose methods it takes.
#define DIZIDODA_LAYER_CLASS(P, name, make, signature, doc, family)                                          \
  template <>                                                                                               \
  void dizidoda::py::define_class<dnn::P>(ClassBuilder<dnn::P> & c) {                                         \
    dnn::layer_class::define<&dnn::layers::make>(c, name, dnn::layers::signature, doc, dnn::layer_class::Docs::family); \
  }
// This row becomes define_class<dnn::PyNnLinear>, which calls define<&dnn::layers::make_linear>
// with "Linear", kLinearSignature and Docs::Layer. The macro puts dnn:: only before the first
// argument, so a type inside a constructor name, as in make_recurrent<dnn::PyLSTM>, must be
// qualified by hand. A constructor with two template arguments would not fit, because the
// preprocessor splits at the comma. The last entry decides more than docstrings: Pooling and
// Activation replace train and eval by no-ops, and Activation also drops the thread binding.
DIZIDODA_LAYER_CLASS(PyNnLinear, "Linear", make_linear, kLinearSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyConv1d, "Conv1d", make_conv1d, kConv1dSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyConv2d, "Conv2d", make_conv2d, kConv2dSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyConv3d, "Conv3d", make_conv3d, kConv3dSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyEmbedding, "Embedding", make_embedding, kEmbeddingSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyLayerNorm, "LayerNorm", make_layernorm, kLayerNormSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PySimpleRNN, "SimpleRNN", make_recurrent<dnn::PySimpleRNN>, kRecurrentSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyLSTM, "LSTM", make_recurrent<dnn::PyLSTM>, kRecurrentSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyGRU, "GRU", make_recurrent<dnn::PyGRU>, kRecurrentSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyBatchNorm1d, "BatchNorm1d", make_batchnorm1d, kBatchNorm1dSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyBatchNorm2d, "BatchNorm2d", make_batchnorm2d, kBatchNorm2dSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyDropout, "Dropout", make_dropout, kDropoutSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyMultiHeadAttention, "MultiHeadAttention", make_attention<dnn::PyMultiHeadAttention>,
                     kAttentionSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyMultiQueryAttention, "MultiQueryAttention", make_attention<dnn::PyMultiQueryAttention>,
                     kAttentionSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyGroupedQueryAttention, "GroupedQueryAttention", make_grouped, kGroupedSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyFlashAttention, "FlashAttention", make_flash, kFlashSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyTransformerEncoderLayer, "TransformerEncoderLayer", make_encoder, kEncoderSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyTransformerDecoderLayer, "TransformerDecoderLayer", make_decoder, kDecoderSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PySinusoidalPositionalEncoding, "SinusoidalPositionalEncoding", make_sinusoidal,
                     kSinusoidalSignature, "", Layer)
DIZIDODA_LAYER_CLASS(PyMaxPool1d, "MaxPool1d", make_maxpool1d, kPool1dSignature, "1-D max pooling layer.", Pooling)
DIZIDODA_LAYER_CLASS(PyMaxPool2d, "MaxPool2d", make_maxpool2d, kPool2dSignature, "2-D max pooling layer.", Pooling)
DIZIDODA_LAYER_CLASS(PyAvgPool1d, "AvgPool1d", make_avgpool1d, kPool1dSignature, "1-D average pooling layer.", Pooling)
DIZIDODA_LAYER_CLASS(PyAvgPool2d, "AvgPool2d", make_avgpool2d, kPool2dSignature, "2-D average pooling layer.", Pooling)
DIZIDODA_LAYER_CLASS(PyReLULayer, "ReLU", make_relu, kStatelessSignature, "", Activation)
DIZIDODA_LAYER_CLASS(PySigmoidLayer, "Sigmoid", make_sigmoid, kStatelessSignature, "", Activation)
DIZIDODA_LAYER_CLASS(PyTanhLayer, "Tanh", make_tanh, kStatelessSignature, "", Activation)
DIZIDODA_LAYER_CLASS(PyFlattenLayer, "Flatten", make_flatten, kStatelessSignature, "", Activation)
#undef DIZIDODA_LAYER_CLASS

template <>
void dizidoda::py::define_class<dnn::PySequential>(ClassBuilder<dnn::PySequential>& c) {
  namespace sq = dnn::layers::sequential;
  // Defined by hand instead of by a table row, because the class has no `layer` member and adds a
  // repr and a length to the four usual methods.
  c.name("Sequential");
  c.thread_bound();
  c.doc(sq::kSignature, "A sequential container that chains layers in order.");
  // make is the whole constructor, so a list that it refuses raises from the Python call and no
  // Sequential object comes into being.
  c.constructor<&sq::make>();
  c.method<&sq::forward>("forward", "($self, x)",
                         "Run a forward pass through all layers in sequence.\n\n"
                         "Parameters: x \u2014 input Variable. Returns the output Variable.");
  c.method<&sq::parameters>("parameters", "Return all trainable parameters from every layer in the sequence.");
  c.method<&sq::train>("train", "Set all layers to training mode.");
  c.method<&sq::eval>("eval", "Set all layers to evaluation mode.");
  c.repr<&sq::repr>();
  // The slot table stores untyped pointers, hence the cast; the compiler no longer checks the
  // function's type, so slot_len must keep the form Py_ssize_t(PyObject*). Python also uses the
  // length for truth tests when a class has no other rule, so an empty Sequential counts as false.
  c.slot(Py_mp_length, reinterpret_cast<void*>(&sq::slot_len));  // __len__
}

// Outside the table because its forward has an additional argument. Code that calls layers
// uniformly as forward(x) cannot use this class.
template <>
void dizidoda::py::define_class<dnn::PyRotaryPositionalEncoding>(ClassBuilder<dnn::PyRotaryPositionalEncoding>& c) {
  c.name("RotaryPositionalEncoding");
  c.thread_bound();
  c.doc(dnn::layers::kRotarySignature,
        "Rotary Positional Encoding (RoPE) layer.\n\n"
        "Unlike other layers, RoPE requires a `seq_len` argument in its `forward` call\n"
        "because the rotation depends on the sequence length.");
  c.constructor<&dnn::layers::make_rotary>();
  // seq_len is part of the flattened second dimension given in the docstring: with seq_len 4 and
  // d_model 8 each row of x holds 32 values.
  c.method<&dnn::layers::rotary_forward>("forward", "($self, x, seq_len)",
                                        "Apply rotary positional encoding to the input Variable.\n\n"
                                        "Parameters: x \u2014 input Variable [batch, seq_len * d_model], "
                                        "seq_len \u2014 sequence length.");
  // Uses no_parameters and not the shared template, so the held layer is not consulted at all.
  c.method<&dnn::layers::no_parameters>("parameters", "Return trainable parameters (empty for RoPE).");
  // Borrows the no-op of the pooling family, so that code which switches the mode of a group of
  // layers can include this one.
  c.method<&dnn::layer_class::no_mode<dnn::PyRotaryPositionalEncoding>>("train",
                                                                     "Set the layer to training mode (no-op).");
  c.method<&dnn::layer_class::no_mode<dnn::PyRotaryPositionalEncoding>>("eval",
                                                                     "Set the layer to evaluation mode (no-op).");
}

namespace {

// The three graph classes: forward, parameters and a fixed repr that does not
// borrow the object.
template <class P, auto Make>
void graph_class(dizidoda::py::ClassBuilder<P>& c, const char* name, const char* sig, const char* doc,
                 const char* forward_doc, const char* repr) {
  // Compared with add_layer_methods, the graph classes get no train and eval, and forward takes
  // the adjacency tensor as a second argument.
  c.name(name);
  c.thread_bound();
  c.doc(sig, doc);
  // P and Make are both written out by the callers below. Make must return exactly the P of the
  // builder, and its parameters must fit the signature string passed as sig.
  c.template constructor<Make>();
  c.template method<&dnn::layers::graph_forward<P>>("forward", "($self, x, edge_index)", forward_doc);
  c.template method<&dnn::layers::graph_parameters<P>>("parameters", "Return all learnable parameters of this layer.");
  c.repr(repr, dizidoda::py::ReprBorrow::none);
}

}  // namespace

// Pairs kGraphBiasSignature with the four-parameter make_gcn. The signature is the source of this
// class's defaults, so the two have to be changed together.
template <>
void dizidoda::py::define_class<dnn::PyGCNConv>(ClassBuilder<dnn::PyGCNConv>& c) {
  graph_class<dnn::PyGCNConv, &dnn::layers::make_gcn>(
      c, "GCNConv", dnn::layers::kGraphBiasSignature,
      "Graph Convolutional Network layer (Kipf & Welling, 2017).\n\n"
      "Computes `out = D^{-1/2} A_hat D^{-1/2} X W + b` where `A_hat = A + I`.",
      "Forward pass through the GCN layer.\n\n"
      "Parameters: x \u2014 node features Variable [n_nodes, in_features],\n"
      "edge_index \u2014 adjacency matrix Tensor [n_nodes, n_nodes].\n"
      "Returns output Variable [n_nodes, out_features].",
      "GCNConv(...)");
}

// The one graph class with kGraphSignature: make_gat has no bias parameter, so passing bias from
// Python is not possible.
template <>
void dizidoda::py::define_class<dnn::PyGATConv>(ClassBuilder<dnn::PyGATConv>& c) {
  graph_class<dnn::PyGATConv, &dnn::layers::make_gat>(
      c, "GATConv", dnn::layers::kGraphSignature,
      "Graph Attention Network layer (Veli\u010dkovi\u0107 et al., 2018).\n\n"
      "Single-head attention: transforms features, computes attention coefficients\n"
      "using LeakyReLU, applies masked softmax over neighbors, and aggregates.",
      "Forward pass through the GAT layer.\n\n"
      "Parameters: x \u2014 node features Variable [n_nodes, in_features],\n"
      "edge_index \u2014 adjacency matrix Tensor [n_nodes, n_nodes].\n"
      "Returns output Variable [n_nodes, out_features].",
      "GATConv(...)");
}

// Has the same constructor form as GCNConv, so the two can be exchanged in Python without touching
// the arguments.
template <>
void dizidoda::py::define_class<dnn::PySAGEConv>(ClassBuilder<dnn::PySAGEConv>& c) {
  graph_class<dnn::PySAGEConv, &dnn::layers::make_sage>(
      c, "SAGEConv", dnn::layers::kGraphBiasSignature,
      "GraphSAGE mean-aggregator layer (Hamilton et al., 2017).\n\n"
      "Aggregates neighbor features via mean pooling, concatenates with self\n"
      "features, and applies a linear transformation.",
      "Forward pass through the GraphSAGE layer.\n\n"
      "Parameters: x \u2014 node features Variable [n_nodes, in_features],\n"
      "edge_index \u2014 adjacency matrix Tensor [n_nodes, n_nodes].\n"
      "Returns output Variable [n_nodes, out_features].",
      "SAGEConv(...)");
}
