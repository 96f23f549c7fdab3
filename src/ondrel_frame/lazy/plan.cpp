/*
 * Assembles query plans as a chain and hands the finished chain to execute(). Each builder puts
 * the current plan on the heap as the input of a new root, so the root is the last step to run and
 * the Scan sits at the bottom. Copying, releasing and printing follow the input slots in a loop,
 * and slot_of is the one place that finds the slot for any node type. Builders and collect leave
 * the frame they are called on with an emptied plan.
 */
#include "ondrel_frame/lazy/plan.hpp"

#include <charconv>

#include "base/escape.hpp"
#include "ondrel_frame/lazy/executor.hpp"

namespace ondrel_frame::lazy {

namespace {

// A copy of the node's own fields with an empty input slot.
LogicalPlan::Node shallow_copy(const LogicalPlan::Node& node) {
  return std::visit(
      [](const auto& n) -> LogicalPlan::Node {
        using N = std::decay_t<decltype(n)>;
        using P = LogicalPlan;
        // A PlanBox cannot be copied, so each type that owns an input is rebuilt with a null slot.
        // The last branch names GroupByAgg's fields, so a new node type needs its own case.
        if constexpr (std::is_same_v<N, P::Scan>) return P::Scan{n.df};
        else if constexpr (std::is_same_v<N, P::Select>) return P::Select{nullptr, n.exprs};
        else if constexpr (std::is_same_v<N, P::Filter>) return P::Filter{nullptr, n.predicate};
        else if constexpr (std::is_same_v<N, P::Sort>) return P::Sort{nullptr, n.by_column, n.ascending};
        else if constexpr (std::is_same_v<N, P::Limit>) return P::Limit{nullptr, n.n};
        else return P::GroupByAgg{nullptr, n.group_cols, n.agg_exprs};
      },
      node);
}

PlanBox* slot_of(LogicalPlan::Node& node) {
  return std::visit(
      [](auto& n) -> PlanBox* {
        // A node has an input exactly when it has a member of that name, so Scan yields null and
        // ends each walk. The pointer leads into the node and holds only while the node stays in
        // place.
        if constexpr (requires { n.input; }) return &n.input;
        else return nullptr;
      },
      node);
}

// Releases the chain below `node` one node at a time.
void release_chain(LogicalPlan::Node& node) {
  PlanBox* slot = slot_of(node);
  PlanBox next = slot ? std::move(*slot) : nullptr;
  while (next) {
    PlanBox* inner = next->input_slot();
    // Detaches the rest first, so the node freed by the next assignment has an empty slot and its
    // destructor stops at once. With Limit over Filter over Scan, called on the Limit, this frees
    // Filter and then Scan.
    PlanBox after = inner ? std::move(*inner) : nullptr;
    next = std::move(after);
  }
}

void append_expr_list(std::string& out, const std::vector<Expr>& exprs) {
  out += '[';
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    if (i) out += ", ";
    exprs[i].debug_to(out);
  }
  out += ']';
}

}  // namespace

const LogicalPlan* LogicalPlan::input() const noexcept {
  PlanBox* slot = slot_of(const_cast<Node&>(node_));
  return slot ? slot->get() : nullptr;
}

PlanBox* LogicalPlan::input_slot() noexcept { return slot_of(node_); }

LogicalPlan::LogicalPlan(const LogicalPlan& other) : node_(shallow_copy(other.node_)) {
  const LogicalPlan* from = other.input();
  LogicalPlan* to = this;
  while (from) {
    // `to` holds the same node type as the parent of `from`, so it has a slot whenever there is
    // something to copy into it.
    PlanBox* slot = to->input_slot();
    *slot = std::make_unique<LogicalPlan>(shallow_copy(from->node_));
    to = slot->get();
    from = from->input();
  }
}

LogicalPlan& LogicalPlan::operator=(const LogicalPlan& other) {
  if (this != &other) {
    LogicalPlan copy(other);
    *this = std::move(copy);
  }
  return *this;
}

LogicalPlan& LogicalPlan::operator=(LogicalPlan&& other) noexcept {
  if (this != &other) {
    // `other` may be part of this chain; take it over before releasing ours.
    Node incoming = std::move(other.node_);
    release_chain(node_);
    node_ = std::move(incoming);
  }
  return *this;
}

LogicalPlan::~LogicalPlan() { release_chain(node_); }

void LogicalPlan::debug_to(std::string& out) const {
  // Each node opens with its name and input, and closes with its other
  // fields once the input below it has been written.
  std::vector<std::string> closers;
  // Limit over Scan writes "Limit { input: ", then the scan, and keeps ", n: 5 }" for the end.
  for (const LogicalPlan* p = this; p; p = p->input()) {
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          std::string close;
          if constexpr (std::is_same_v<N, Scan>) {
            out += "Scan(";
            n.df->debug_to(out);
            out += ')';
            return;
          } else if constexpr (std::is_same_v<N, Select>) {
            out += "Select { input: ";
            close = ", exprs: ";
            append_expr_list(close, n.exprs);
          } else if constexpr (std::is_same_v<N, Filter>) {
            out += "Filter { input: ";
            close = ", predicate: ";
            n.predicate.debug_to(close);
          } else if constexpr (std::is_same_v<N, Sort>) {
            out += "Sort { input: ";
            close = ", by_column: ";
            base::escape::append_quoted(close, n.by_column);
            close += n.ascending ? ", ascending: true" : ", ascending: false";
          } else if constexpr (std::is_same_v<N, Limit>) {
            out += "Limit { input: ";
            close = ", n: ";
            // The largest 64-bit count has 20 digits, so the buffer always suffices.
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, n.n);
            close.append(buf, r.ptr);
          } else {
            out += "GroupByAgg { input: ";
            close = ", group_cols: [";
            for (std::size_t i = 0; i < n.group_cols.size(); ++i) {
              if (i) close += ", ";
              base::escape::append_quoted(close, n.group_cols[i]);
            }
            close += "], agg_exprs: ";
            append_expr_list(close, n.agg_exprs);
          }
          close += " }";
          closers.push_back(std::move(close));
        },
        p->node_);
  }
  // The innermost node must close first, so the closers go out in reverse.
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) out += *it;
}

std::string LogicalPlan::debug() const {
  std::string out;
  debug_to(out);
  return out;
}

// The old plan and the predicate are moved, not copied, so adding a step costs the same however
// long the chain is.
LazyFrame LazyFrame::filter(Expr predicate) && {
  return LazyFrame(LogicalPlan(LogicalPlan::Filter{std::make_unique<LogicalPlan>(std::move(plan_)), std::move(predicate)}));
}

// The caller keeps its list; the expressions are deep-copied into the plan.
LazyFrame LazyFrame::select(const std::vector<Expr>& exprs) && {
  return LazyFrame(LogicalPlan(LogicalPlan::Select{std::make_unique<LogicalPlan>(std::move(plan_)), exprs}));
}

LazyFrame LazyFrame::sort(std::string_view column, bool ascending) && {
  return LazyFrame(LogicalPlan(
      LogicalPlan::Sort{std::make_unique<LogicalPlan>(std::move(plan_)), std::string(column), ascending}));
}

LazyFrame LazyFrame::limit(std::uint64_t n) && {
  return LazyFrame(LogicalPlan(LogicalPlan::Limit{std::make_unique<LogicalPlan>(std::move(plan_)), n}));
}

LazyFrame LazyFrame::groupby_agg(const std::vector<std::string>& group_cols,
                                 const std::vector<Expr>& agg_exprs) && {
  return LazyFrame(LogicalPlan(
      LogicalPlan::GroupByAgg{std::make_unique<LogicalPlan>(std::move(plan_)), group_cols, agg_exprs}));
}

// To run the same query twice, copy the frame first: this call takes its plan away.
DataFrame LazyFrame::collect() && {
  // The plan is released on success and on failure alike.
  const LogicalPlan plan = std::move(plan_);
  return execute(plan);
}

std::string LazyFrame::repr() const {
  std::string out = "LazyFrame(plan=";
  plan_.debug_to(out);
  out += ')';
  return out;
}

}  // namespace ondrel_frame::lazy
