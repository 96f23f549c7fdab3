/*
 * Builds each graph error in the same order: construct with the kind, store the fields that kind
 * uses, then call finish() to compose the display text from them. A field set after finish() would
 * be absent from the text.
 */
#include "ondrel_graph/error.hpp"

#include <string>

#include "voveve_zida/error/error.hpp"

namespace ondrel_graph::error {

GraphError GraphError::node_not_found(std::uint64_t id) {
  GraphError e(Kind::NodeNotFound);
  e.u_ = id;
  e.finish();
  return e;
}

GraphError GraphError::edge_not_found(std::uint64_t u, std::uint64_t v) {
  GraphError e(Kind::EdgeNotFound);
  e.u_ = u;
  e.v_ = v;
  e.finish();
  return e;
}

GraphError GraphError::empty_graph() {
  GraphError e(Kind::EmptyGraph);
  e.finish();
  return e;
}

GraphError GraphError::negative_weight() {
  GraphError e(Kind::NegativeWeight);
  e.finish();
  return e;
}

GraphError GraphError::negative_cycle() {
  GraphError e(Kind::NegativeCycle);
  e.finish();
  return e;
}

GraphError GraphError::cycle_detected() {
  GraphError e(Kind::CycleDetected);
  e.finish();
  return e;
}

GraphError GraphError::invalid_parameter(std::string_view name, std::string_view reason) {
  GraphError e(Kind::InvalidParameter);
  e.name_ = name;
  e.reason_ = reason;
  e.finish();
  return e;
}

GraphError GraphError::core(const voveve_zida::error::CoreError& c) {
  GraphError e(Kind::CoreError);
  // The error holds its own copy of c, shared between copies of the error. It must be set before
  // finish(), which dereferences core_.
  e.core_ = std::make_shared<const voveve_zida::error::CoreError>(c);
  e.finish();
  return e;
}

// Has one case per kind and no default, so a new kind needs its own case or its text is left
// unset.
void GraphError::finish() {
  std::string& s = display_;
  switch (kind_) {
    case Kind::NodeNotFound:
      s = "node " + std::to_string(u_) + " not found";
      break;
    case Kind::EdgeNotFound:
      // Edge (3, 5) gives "edge (3, 5) not found", source first.
      s = "edge (" + std::to_string(u_) + ", " + std::to_string(v_) + ") not found";
      break;
    case Kind::EmptyGraph:
      s = "graph is empty";
      break;
    case Kind::NegativeWeight:
      s = "negative edge weight not allowed";
      break;
    case Kind::NegativeCycle:
      s = "negative cycle detected";
      break;
    case Kind::CycleDetected:
      s = "cycle detected";
      break;
    case Kind::InvalidParameter:
      s = "invalid parameter `";
      // Name "sink" with reason "must differ from source" reads: invalid parameter `sink`: must
      // differ from source.
      s.append(name_).append("`: ").append(reason_);
      break;
    case Kind::CoreError:
      s = "core error: ";
      s += core_->display();
      break;
  }
}

}  // namespace ondrel_graph::error
