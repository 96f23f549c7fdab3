#pragma once
// The one error type of the graph library: a kind, its fields and the display
// text that reaches users.
#include <cstdint>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_graph::error {

using base::error::Text;

struct GraphKinds {
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    NodeNotFound,
    EdgeNotFound,
    EmptyGraph,
    NegativeWeight,
    NegativeCycle,
    CycleDetected,
    InvalidParameter,
    CoreError,
  };

  // "node 7 not found".
  struct NodeNotFound {
    void display(Text& t) const { t << "node " << node << " not found"; }
    std::uint64_t node;
  };
  struct EdgeNotFound {
    void display(Text& t) const { t << "edge (" << u << ", " << v << ") not found"; }
    std::uint64_t u;
    std::uint64_t v;
  };
  using EmptyGraph = base::error::Fixed<"EmptyGraph", "graph is empty">;
  using NegativeWeight = base::error::Fixed<"NegativeWeight", "negative edge weight not allowed">;
  using NegativeCycle = base::error::Fixed<"NegativeCycle", "negative cycle detected">;
  using CycleDetected = base::error::Fixed<"CycleDetected", "cycle detected">;
  using InvalidParameter = base::error::InvalidParameter;
  using CoreError = base::error::Wrapped<voveve_zida::error::CoreError, "CoreError", "core error: ">;
  using Payload = std::variant<NodeNotFound, EdgeNotFound, EmptyGraph, NegativeWeight, NegativeCycle, CycleDetected,
                               InvalidParameter, CoreError>;
};

class GraphError : public base::error::Error<GraphKinds> {
 public:
  using Error::Error;

  static GraphError node_not_found(std::uint64_t id) { return GraphError(NodeNotFound{id}); }
  static GraphError edge_not_found(std::uint64_t u, std::uint64_t v) { return GraphError(EdgeNotFound{u, v}); }
  static GraphError empty_graph() { return GraphError(EmptyGraph{}); }
  static GraphError negative_weight() { return GraphError(NegativeWeight{}); }
  static GraphError negative_cycle() { return GraphError(NegativeCycle{}); }
  static GraphError cycle_detected() { return GraphError(CycleDetected{}); }
  // `name` and `reason` must be texts of static lifetime: fixed strings chosen
  // at the place of failure, never formatted.
  static GraphError invalid_parameter(std::string_view name, std::string_view reason) {
    return GraphError(InvalidParameter{name, reason});
  }
  static GraphError core(const voveve_zida::error::CoreError& e) { return GraphError(e); }
};

}  // namespace ondrel_graph::error

namespace ondrel_graph {
using error::GraphError;
}  // namespace ondrel_graph
