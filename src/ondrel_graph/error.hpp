#pragma once
// The one error type of the graph library: a kind, its fields and the display
// text that reaches users.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace voveve_zida::error {
class CoreError;
}  // namespace voveve_zida::error

namespace ondrel_graph::error {

class GraphError : public std::exception {
 public:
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

  static GraphError node_not_found(std::uint64_t id);
  static GraphError edge_not_found(std::uint64_t u, std::uint64_t v);
  static GraphError empty_graph();
  static GraphError negative_weight();
  static GraphError negative_cycle();
  static GraphError cycle_detected();
  // `name` and `reason` must be texts of static lifetime: fixed strings chosen
  // at the place of failure, never formatted.
  static GraphError invalid_parameter(std::string_view name, std::string_view reason);
  static GraphError core(const voveve_zida::error::CoreError& e);

  Kind kind() const noexcept { return kind_; }
  // The display text, e.g. "node 7 not found".
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

  // Fields; each is meaningful only for the variants that carry it.
  std::uint64_t node() const noexcept { return u_; }  // NodeNotFound
  std::uint64_t u() const noexcept { return u_; }     // EdgeNotFound
  std::uint64_t v() const noexcept { return v_; }     // EdgeNotFound
  std::string_view name() const noexcept { return name_; }      // InvalidParameter
  std::string_view reason() const noexcept { return reason_; }  // InvalidParameter
  // CoreError: the wrapped error (null for every other variant).
  const voveve_zida::error::CoreError* core_error() const noexcept { return core_.get(); }

 private:
  explicit GraphError(Kind k) : kind_(k) {}
  void finish();  // builds the display text once the fields are set

  Kind kind_;
  std::uint64_t u_ = 0, v_ = 0;
  std::string_view name_, reason_;
  // Shared only so that the exception stays cheaply copyable; never mutated.
  std::shared_ptr<const voveve_zida::error::CoreError> core_;
  std::string display_;
};

}  // namespace ondrel_graph::error

namespace ondrel_graph {
using error::GraphError;
}  // namespace ondrel_graph
