// The dense, convolution and embedding layer classes of `nn`. Each holds its
// library layer in an optional slot that a Sequential can empty, and follows
// the layer-class pattern of nn_layer.hpp; the constructors fill the defaults
// (bias=None: with bias; seed=None: 42) and seed the generator the library
// constructor draws the weights from.
#include <cstdint>
#include <optional>

#include "dizidoda/nn_layer.hpp"
#include "ondrel_nn/layer/conv.hpp"
#include "ondrel_nn/layer/conv3d.hpp"
#include "ondrel_nn/layer/embedding.hpp"
#include "ondrel_nn/layer/linear.hpp"
#include "voveve_zida/random/rng.hpp"

namespace dizidoda::nn {

namespace lin = ondrel_nn::layer::linear;
namespace cv = ondrel_nn::layer::conv;
namespace emb = ondrel_nn::layer::embedding;
using voveve_zida::random::Rng;

struct PyNnLinear {
  std::optional<lin::Linear> layer;
};
struct PyConv1d {
  std::optional<cv::Conv1d> layer;
};
struct PyConv2d {
  std::optional<cv::Conv2d> layer;
};
struct PyConv3d {
  std::optional<ondrel_nn::layer::conv3d::Conv3d> layer;
};
struct PyEmbedding {
  std::optional<emb::Embedding> layer;
};

namespace layers {

namespace {

constexpr std::uint64_t kDefaultSeed = 42;

Rng generator(std::optional<std::uint64_t> seed) { return Rng(seed.value_or(kDefaultSeed)); }

constexpr const char* kLinearSignature = "(in_features, out_features, bias=None, seed=None)";

PyNnLinear make_linear(std::uint64_t in_features, std::uint64_t out_features, std::optional<bool> bias,
                       std::optional<std::uint64_t> seed) {
  Rng rng = generator(seed);
  return PyNnLinear{lin::Linear(in_features, out_features, bias.value_or(true), rng)};
}

constexpr const char* kConv1dSignature = "(in_channels, out_channels, kernel_size, bias=None, seed=None)";

PyConv1d make_conv1d(std::uint64_t in_channels, std::uint64_t out_channels, std::uint64_t kernel_size,
                     std::optional<bool> bias, std::optional<std::uint64_t> seed) {
  Rng rng = generator(seed);
  return PyConv1d{cv::Conv1d(in_channels, out_channels, kernel_size, bias.value_or(true), rng)};
}

constexpr const char* kConv2dSignature = "(in_channels, out_channels, kernel_h, kernel_w, bias=None, seed=None)";

PyConv2d make_conv2d(std::uint64_t in_channels, std::uint64_t out_channels, std::uint64_t kernel_h,
                     std::uint64_t kernel_w, std::optional<bool> bias, std::optional<std::uint64_t> seed) {
  Rng rng = generator(seed);
  return PyConv2d{cv::Conv2d(in_channels, out_channels, kernel_h, kernel_w, bias.value_or(true), rng)};
}

constexpr const char* kConv3dSignature =
    "(in_channels, out_channels, kernel_d, kernel_h, kernel_w, bias=None, seed=None)";

PyConv3d make_conv3d(std::uint64_t in_channels, std::uint64_t out_channels, std::uint64_t kernel_d,
                     std::uint64_t kernel_h, std::uint64_t kernel_w, std::optional<bool> bias,
                     std::optional<std::uint64_t> seed) {
  Rng rng = generator(seed);
  return PyConv3d{ondrel_nn::layer::conv3d::Conv3d(in_channels, out_channels, {kernel_d, kernel_h, kernel_w},
                                                   bias.value_or(true), rng)};
}

constexpr const char* kEmbeddingSignature = "(num_embeddings, dim, seed=None)";

PyEmbedding make_embedding(std::uint64_t num_embeddings, std::uint64_t dim, std::optional<std::uint64_t> seed) {
  Rng rng = generator(seed);
  return PyEmbedding{emb::Embedding(num_embeddings, dim, rng)};
}

}  // namespace

void add_linear(py::Module& m) { m.add_class<PyNnLinear>(); }
void add_conv1d(py::Module& m) { m.add_class<PyConv1d>(); }
void add_conv2d(py::Module& m) { m.add_class<PyConv2d>(); }
void add_conv3d(py::Module& m) { m.add_class<PyConv3d>(); }
void add_embedding(py::Module& m) { m.add_class<PyEmbedding>(); }

}  // namespace layers
}  // namespace dizidoda::nn

namespace dn = dizidoda::nn;

template <>
void dizidoda::py::define_class<dn::PyNnLinear>(ClassBuilder<dn::PyNnLinear>& c) {
  c.name("Linear");
  c.thread_bound("dizidoda::nn::PyNnLinear");
  c.doc(dn::layers::kLinearSignature, "");
  c.constructor<&dn::layers::make_linear>();
  dn::layer_class::add_layer_methods(c, dn::layer_class::Docs::Layer);
}

template <>
void dizidoda::py::define_class<dn::PyConv1d>(ClassBuilder<dn::PyConv1d>& c) {
  c.name("Conv1d");
  c.thread_bound("dizidoda::nn::PyConv1d");
  c.doc(dn::layers::kConv1dSignature, "");
  c.constructor<&dn::layers::make_conv1d>();
  dn::layer_class::add_layer_methods(c, dn::layer_class::Docs::Layer);
}

template <>
void dizidoda::py::define_class<dn::PyConv2d>(ClassBuilder<dn::PyConv2d>& c) {
  c.name("Conv2d");
  c.thread_bound("dizidoda::nn::PyConv2d");
  c.doc(dn::layers::kConv2dSignature, "");
  c.constructor<&dn::layers::make_conv2d>();
  dn::layer_class::add_layer_methods(c, dn::layer_class::Docs::Layer);
}

template <>
void dizidoda::py::define_class<dn::PyConv3d>(ClassBuilder<dn::PyConv3d>& c) {
  c.name("Conv3d");
  c.thread_bound("dizidoda::nn::PyConv3d");
  c.doc(dn::layers::kConv3dSignature, "");
  c.constructor<&dn::layers::make_conv3d>();
  dn::layer_class::add_layer_methods(c, dn::layer_class::Docs::Layer);
}

template <>
void dizidoda::py::define_class<dn::PyEmbedding>(ClassBuilder<dn::PyEmbedding>& c) {
  c.name("Embedding");
  c.thread_bound("dizidoda::nn::PyEmbedding");
  c.doc(dn::layers::kEmbeddingSignature, "");
  c.constructor<&dn::layers::make_embedding>();
  dn::layer_class::add_layer_methods(c, dn::layer_class::Docs::Layer);
}
