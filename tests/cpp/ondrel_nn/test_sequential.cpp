// Sequential stops at the first layer error: what Python cannot observe is
// that the later layers never run.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ondrel_nn/layer/sequential.hpp"

using ondrel_nn::NnError;
using ondrel_nn::Variable;
using ondrel_nn::layer::Layer;
using ondrel_nn::variable::Tensor;

namespace {

// Hands its input through and counts the calls in an int owned by the test, or throws after
// counting when fails is set.
class Counting final : public Layer {
 public:
  explicit Counting(int* calls, bool fails) : calls_(calls), fails_(fails) {}
  Variable forward(const Variable& x) const override {
    // Counted before the throw, so the failing layer shows one call too. forward is const, and the
    // pointer lets it count all the same.
    ++*calls_;
    if (fails_) throw NnError::empty_input();
    return x;
  }
  std::vector<Variable> parameters() const override { return {}; }

 private:
  int* calls_;
  bool fails_;
};

}  // namespace

TEST(SequentialTest, FirstErrorStopsThePass) {
  int calls[3] = {0, 0, 0};
  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(std::make_unique<Counting>(&calls[0], false));
  layers.push_back(std::make_unique<Counting>(&calls[1], true));
  layers.push_back(std::make_unique<Counting>(&calls[2], false));
  // Takes over the layers; calls is declared first and so outlives their pointers into it.
  ondrel_nn::layer::sequential::Sequential seq(std::move(layers));
  Variable x(Tensor::ones({2}), false);
  EXPECT_THROW(seq.forward(x), NnError);
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(calls[1], 1);
  EXPECT_EQ(calls[2], 0);
}

TEST(SequentialTest, EmptyReturnsTheInputNode) {
  ondrel_nn::layer::sequential::Sequential seq;
  Variable x(Tensor::ones({2}), false);
  // same_node asks for the very same node, not for equal values.
  EXPECT_TRUE(same_node(seq.forward(x), x));
  EXPECT_TRUE(seq.parameters().empty());
}
