#pragma once
// Node scores: degree centralities, betweenness on unweighted shortest paths
// (Brandes' method) and PageRank by power iteration. Every score list has one
// value per slot, 0 for dead slots; weights play no part.
#include <cstdint>
#include <vector>

#include "ondrel_graph/digraph.hpp"
#include "ondrel_graph/graph.hpp"

namespace ondrel_graph::centrality {

// The length of each live node's list over (live nodes - 1), all 0 with at
// most one live node. A self loop adds 1, so a score may exceed 1.
std::vector<double> degree_centrality(const Graph& g);
std::vector<double> in_degree_centrality(const DiGraph& g);
std::vector<double> out_degree_centrality(const DiGraph& g);

// Pair dependencies summed from every live source, each unordered pair thus
// counted from both ends, then scaled by 2 / ((n - 1)(n - 2)): the middle of a
// three-node path scores 2. All 0 with at most two live nodes.
std::vector<double> betweenness_centrality(const Graph& g);

// InvalidParameter ("damping") unless 0 <= damping <= 1 (NaN refused), before
// anything else; empty for a graph without live nodes; 1/n per live node when
// max_iter is 0. Otherwise iterates until the summed absolute change falls
// below tol or max_iter iterations have run, dangling mass spread evenly, and
// returns the last vector without renormalising.
std::vector<double> pagerank(const DiGraph& g, double damping, std::uint64_t max_iter, double tol);

}  // namespace ondrel_graph::centrality
