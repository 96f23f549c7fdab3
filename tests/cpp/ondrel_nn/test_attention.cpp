// Construction of the attention layers and transformer blocks: a refused size
// is reported before anything is drawn, so the caller's generator is left as
// it was. Python cannot see a generator it lends, so these run here.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ondrel_nn/layer/attention.hpp"
#include "ondrel_nn/layer/attention_variants.hpp"
#include "ondrel_nn/layer/transformer_decoder.hpp"

using ondrel_nn::NnError;
using voveve_zida::random::Rng;
namespace at = ondrel_nn::layer::attention;
namespace av = ondrel_nn::layer::attention_variants;
namespace td = ondrel_nn::layer::transformer_decoder;

namespace {

// One construction that must fail: build makes the layer from the generator it is given, and name
// is the parameter that the error must report.
struct Refusal {
  std::function<void(Rng&)> build;
  std::string name;
};

}  // namespace

TEST(AttentionConstruction, RefusalsComeFirstAndDrawNothing) {
  // The sizes break one rule per case: zero heads, a d_model of 10 that 3 heads do not divide, a
  // block size of 0, zero key-value heads, or 4 heads that 3 key-value heads do not divide.
  const std::vector<Refusal> cases = {
      {[](Rng& r) { at::MultiHeadAttention(8, 0, 3, r); }, "num_heads"},
      {[](Rng& r) { at::MultiHeadAttention(10, 3, 3, r); }, "d_model"},
      {[](Rng& r) { at::TransformerEncoderLayer(10, 3, 4, 3, r); }, "d_model"},
      {[](Rng& r) { td::TransformerDecoderLayer(8, 0, 4, 3, false, r); }, "num_heads"},
      {[](Rng& r) { av::FlashAttention(10, 3, 3, 0, r); }, "d_model"},
      {[](Rng& r) { av::FlashAttention(8, 2, 3, 0, r); }, "block_size"},
      {[](Rng& r) { av::MultiQueryAttention(8, 0, 3, r); }, "num_heads"},
      {[](Rng& r) { av::GroupedQueryAttention(8, 2, 0, 3, r); }, "num_kv_heads"},
      {[](Rng& r) { av::GroupedQueryAttention(8, 4, 3, 3, r); }, "num_heads"},
  };
  for (const Refusal& c : cases) {
    // Each case gets its own generator, so a draw made in one cannot disturb the next.
    Rng rng(7);
    try {
      c.build(rng);
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const NnError& e) {
      // A null pointer here means another kind of error; the assertion ends the test before the
      // next line dereferences it.
      ASSERT_NE(e.as<NnError::InvalidParameter>(), nullptr);
      EXPECT_EQ(e.as<NnError::InvalidParameter>()->name, c.name);
    }
    // A generator with the same seed gives the same next number only if the refused constructor
    // drew nothing.
    Rng fresh(7);
    EXPECT_EQ(rng.next_u64(), fresh.next_u64()) << c.name;
  }
}

TEST(AttentionConstruction, LayerBuiltAfterARefusalHasTheWeightsOfAFreshGenerator) {
  Rng used(3), fresh(3);
  // The refused construction uses the same generator that then builds layer a, so a stray draw
  // would shift all the weights compared below.
  EXPECT_THROW(av::GroupedQueryAttention(8, 4, 3, 3, used), NnError);
  av::GroupedQueryAttention a(8, 4, 2, 3, used), b(8, 4, 2, 3, fresh);
  const auto pa = a.parameters(), pb = b.parameters();
  ASSERT_EQ(pa.size(), 8u);
  for (std::size_t i = 0; i < pa.size(); ++i) EXPECT_EQ(pa[i].data(), pb[i].data()) << i;
}
