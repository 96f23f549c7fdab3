// What Python cannot reach of the reinforcement-learning library: the
// continuous-action buffer, the error kinds no binding raises, a custom
// reward function and the argument order of cooperative navigation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "ondrel_rl/env/multi_agent.hpp"
#include "ondrel_rl/error.hpp"
#include "ondrel_rl/her.hpp"
#include "ondrel_rl/replay.hpp"
#include "ondrel_rl/replay_continuous.hpp"
#include "voveve_zida/random/rng.hpp"

using ondrel_rl::RlError;
using voveve_zida::random::Rng;

// Compares the replay buffers and error texts with values that can be derived by hand. Random
// behaviour is checked with pairs of generators started from the same seed: if both yield the same
// next number after the calls, they have drawn equally often. The hindsight test follows an
// episode from push through end_episode to the stored copies, and the last test settles its main
// point at compile time.
TEST(RlError, DisplayTexts) {
  EXPECT_STREQ(RlError::invalid_parameter("x").what(), "invalid parameter: x");
  EXPECT_STREQ(RlError::environment_error("core: boom").what(), "environment error: core: boom");
  EXPECT_STREQ(RlError::not_trained("fit first").what(), "not trained: fit first");
  EXPECT_EQ(RlError::not_trained("m").kind(), RlError::Kind::NotTrained);
  EXPECT_EQ(RlError::not_trained("m").message(), "m");
}

TEST(ContinuousReplayBuffer, RingAndSamplingMatchTheDiscreteBuffer) {
  ondrel_rl::ContinuousReplayBuffer c(3);
  ondrel_rl::ReplayBuffer d(3);
  for (int i = 1; i <= 5; ++i) {
    const double v = i;
    // The reward repeats v, so a sampled reward identifies its transition and the expected action
    // {v, -v} can be rebuilt from the discrete batch.
    c.push({v}, {v, -v}, v, {v + 1}, i % 2 == 0);
    d.push({v}, static_cast<std::uint64_t>(i), v, {v + 1}, i % 2 == 0);
  }
  EXPECT_EQ(c.len(), 3u);
  // Five pushes into three slots overwrite the first two, leaving 4, 5, 3, with slot 2 next to be
  // written.
  EXPECT_EQ(c.position(), 2u);
  Rng r1(9), r2(9);
  const auto cb = c.sample(3, r1);
  const auto db = d.sample(3, r2);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cb.states[i], db.states[i]);
    EXPECT_EQ(cb.actions[i], (std::vector<double>{db.rewards[i], -db.rewards[i]}));
    EXPECT_EQ(cb.dones[i], db.dones[i]);
  }
  EXPECT_EQ(r1.next_u64(), r2.next_u64());
}

TEST(ContinuousReplayBuffer, RefusalsDrawNothing) {
  EXPECT_THROW(ondrel_rl::ContinuousReplayBuffer(0), RlError);
  ondrel_rl::ContinuousReplayBuffer c(4);
  Rng r(1), fresh(1);
  try {
    c.sample(1, r);
    FAIL() << "a batch larger than the buffer was drawn";
  } catch (const RlError& e) {
    EXPECT_STREQ(e.what(), "invalid parameter: batch_size (1) exceeds buffer length (0)");
  }
  // An empty batch is allowed even from an empty buffer, and like the refusal above it must not
  // advance the generator.
  EXPECT_TRUE(c.sample(0, r).states.empty());
  EXPECT_EQ(r.next_u64(), fresh.next_u64());
}

TEST(HerReplayBuffer, UsesTheGivenRewardFunction) {
  auto distance = [](std::span<const double> a, std::span<const double> d) { return -std::fabs(a[0] - d[0]); };
  ondrel_rl::HerReplayBuffer b(10, ondrel_rl::HerStrategy::Final, 0, distance);
  b.push({{0.0}, 0, -9.0, {1.0}, false, {5.0}, {1.0}});
  b.push({{1.0}, 1, -9.0, {2.0}, true, {5.0}, {4.0}});
  Rng r(3);
  // Ending the episode appends a relabelled copy of both transitions, with the last achieved goal
  // 4 as the desired goal. The rewards become -|1 - 4| = -3 and -|4 - 4| = 0 in place of the
  // pushed -9.
  b.end_episode(r);
  ASSERT_EQ(b.storage().size(), 4u);
  EXPECT_EQ(b.storage()[2].reward, -3.0);
  EXPECT_EQ(b.storage()[3].reward, 0.0);
  EXPECT_EQ(b.storage()[2].desired_goal, std::vector<double>{4.0});
}

TEST(CooperativeNavigation, SeedAndArenaCannotBeSwapped) {
  using ondrel_rl::env::CooperativeNavigation;
  static_assert(std::is_constructible_v<CooperativeNavigation, std::size_t, double, std::uint64_t>);
  // Integers and doubles normally convert into each other silently, so a swapped call would
  // compile unless the constructor ruled it out.
  static_assert(!std::is_constructible_v<CooperativeNavigation, std::size_t, std::uint64_t, double>);
  CooperativeNavigation env(2, 1.0, 42);
  EXPECT_EQ(env.num_agents(), 2u);
  EXPECT_EQ(env.arena_size(), 1.0);
}
