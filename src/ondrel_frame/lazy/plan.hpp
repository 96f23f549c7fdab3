#pragma once
// Lazy query plans: a chain of owned nodes from the root down to one Scan.
// A Python loop can stack any number of nodes, so copying, destroying,
// printing and running a plan walk the chain without recursion.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/lazy/expr.hpp"

namespace ondrel_frame::lazy {

class LogicalPlan;
using PlanBox = std::unique_ptr<LogicalPlan>;

class LogicalPlan {
 public:
  // The scanned frame never changes once scanned: copies of a plan share it
  // instead of copying every column.
  struct Scan { std::shared_ptr<const DataFrame> df; };
  struct Select { PlanBox input; std::vector<Expr> exprs; };
  struct Filter { PlanBox input; Expr predicate; };
  struct Sort { PlanBox input; std::string by_column; bool ascending; };
  struct Limit { PlanBox input; std::uint64_t n; };
  struct GroupByAgg { PlanBox input; std::vector<std::string> group_cols; std::vector<Expr> agg_exprs; };
  using Node = std::variant<Scan, Select, Filter, Sort, Limit, GroupByAgg>;

  LogicalPlan(Node node) : node_(std::move(node)) {}  // NOLINT: variants convert implicitly
  LogicalPlan(const LogicalPlan& other);
  LogicalPlan(LogicalPlan&&) noexcept = default;
  LogicalPlan& operator=(const LogicalPlan& other);
  LogicalPlan& operator=(LogicalPlan&& other) noexcept;
  ~LogicalPlan();

  const Node& node() const noexcept { return node_; }
  Node& node() noexcept { return node_; }
  template <class N>
  const N* as() const noexcept { return std::get_if<N>(&node_); }
  // The child plan; null for a Scan.
  const LogicalPlan* input() const noexcept;
  PlanBox* input_slot() noexcept;

  // One-line structural rendering, the scanned frame's data included.
  void debug_to(std::string& out) const;
  std::string debug() const;

 private:
  Node node_;
};

// Holds the root of one query. Builders consume the frame and wrap its plan
// in a new root; nothing is checked until collect.
class LazyFrame {
 public:
  explicit LazyFrame(LogicalPlan plan) : plan_(std::move(plan)) {}
  // A Scan over a copy of the frame.
  static LazyFrame scan(const DataFrame& df) {
    return LazyFrame(LogicalPlan(LogicalPlan::Scan{std::make_shared<const DataFrame>(df)}));
  }

  const LogicalPlan& plan() const noexcept { return plan_; }

  LazyFrame filter(Expr predicate) &&;
  LazyFrame select(const std::vector<Expr>& exprs) &&;
  LazyFrame sort(std::string_view column, bool ascending) &&;
  LazyFrame limit(std::uint64_t n) &&;
  LazyFrame groupby_agg(const std::vector<std::string>& group_cols, const std::vector<Expr>& agg_exprs) &&;
  // Runs the plan; throws the FrameError of the first failing step.
  DataFrame collect() &&;

  // "LazyFrame(plan=<plan debug text>)": what Python shows for the object.
  std::string repr() const;

 private:
  LogicalPlan plan_;
};

}  // namespace ondrel_frame::lazy
