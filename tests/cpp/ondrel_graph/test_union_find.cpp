// The disjoint sets behind Kruskal's method: the union-by-rank rules, path
// compression, and agreement with a plain partition under random unions.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ondrel_graph/mst.hpp"

namespace {

using ondrel_graph::NodeId;
using ondrel_graph::mst::UnionFind;

TEST(UnionFind, RanksDecideWhichRootGoesUnder) {
  UnionFind s(6);
  EXPECT_TRUE(s.unite(0, 1));  // equal ranks: b's root under a's
  EXPECT_EQ(s.parent(1), 0u);
  EXPECT_EQ(s.rank(0), 1u);
  EXPECT_TRUE(s.unite(3, 2));
  EXPECT_EQ(s.parent(2), 3u);
  EXPECT_TRUE(s.unite(1, 2));  // roots 0 and 3, both rank 1
  EXPECT_EQ(s.parent(3), 0u);
  EXPECT_EQ(s.rank(0), 2u);
  EXPECT_TRUE(s.unite(4, 2));  // the lower rank (4) goes under
  EXPECT_EQ(s.parent(4), 0u);
  EXPECT_EQ(s.rank(4), 0u);
  EXPECT_EQ(s.rank(0), 2u);
  EXPECT_EQ(s.find(5), 5u);
}

TEST(UnionFind, JoinedMembersOnlyCompressPaths) {
  UnionFind s(4);
  s.unite(0, 1);
  s.unite(2, 3);
  s.unite(0, 2);  // 3 -> 2 -> 0
  ASSERT_EQ(s.parent(3), 2u);
  EXPECT_FALSE(s.unite(3, 1));
  EXPECT_EQ(s.parent(3), 0u);  // compressed by the find
  EXPECT_EQ(s.rank(0), 2u);
  EXPECT_EQ(s.rank(2), 1u);
}

TEST(UnionFind, AgreesWithAPlainPartition) {
  constexpr std::size_t n = 500;
  UnionFind s(n);
  std::vector<std::size_t> block(n);
  for (std::size_t i = 0; i < n; ++i) block[i] = i;
  std::mt19937_64 rng(7);
  for (int step = 0; step < 2000; ++step) {
    const NodeId a = rng() % n, b = rng() % n;
    const bool apart = block[a] != block[b];
    EXPECT_EQ(s.unite(a, b), apart);
    if (apart) {
      const std::size_t from = block[b], to = block[a];
      for (std::size_t& x : block)
        if (x == from) x = to;
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; j += 37) EXPECT_EQ(s.find(i) == s.find(j), block[i] == block[j]);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(s.parent(s.find(i)), s.find(i));
}

}  // namespace
