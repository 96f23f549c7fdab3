#pragma once
// Lazy expressions: a tree of owned nodes, copied deeply. Trees built from
// Python can be arbitrarily deep (a loop that keeps adding one operator), so
// copying and destroying walk the tree without recursion.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ondrel_frame/groupby/agg_func.hpp"

namespace ondrel_frame::lazy {

enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div, Eq, NotEq, Lt, LtEq, Gt, GtEq, And, Or };

// "Add", "Gt", ...: the variant name.
std::string_view binary_op_name(BinaryOp op) noexcept;
// "+", "==", "&&", ...: the symbol in result-column names.
std::string_view binary_op_symbol(BinaryOp op) noexcept;

class Expr;
using ExprBox = std::unique_ptr<Expr>;

class Expr {
 public:
  struct Col { std::string name; };
  struct LitF64 { double value; };
  struct LitI64 { std::int64_t value; };
  struct LitStr { std::string value; };
  struct LitBool { bool value; };
  struct BinaryOp { ExprBox left; lazy::BinaryOp op; ExprBox right; };
  struct Not { ExprBox expr; };
  struct Agg { ExprBox expr; AggFunc func; };
  struct Alias { ExprBox expr; std::string name; };
  struct Sort { ExprBox expr; bool ascending; };
  using Node = std::variant<Col, LitF64, LitI64, LitStr, LitBool, BinaryOp, Not, Agg, Alias, Sort>;

  Expr(Node node) : node_(std::move(node)) {}  // NOLINT: variants convert implicitly
  Expr(const Expr& other);
  Expr(Expr&&) noexcept = default;
  Expr& operator=(const Expr& other);
  Expr& operator=(Expr&& other) noexcept;
  ~Expr();

  const Node& node() const noexcept { return node_; }
  Node& node() noexcept { return node_; }
  template <class N>
  const N* as() const noexcept { return std::get_if<N>(&node_); }

  // Comparison builders: the receiver is the left operand.
  Expr eq(Expr right) &&;
  Expr neq(Expr right) &&;
  Expr lt(Expr right) &&;
  Expr lt_eq(Expr right) &&;
  Expr gt(Expr right) &&;
  Expr gt_eq(Expr right) &&;
  // Aggregation builders.
  Expr sum() &&;
  Expr mean() &&;
  Expr min() &&;
  Expr max() &&;
  Expr count() &&;
  Expr first() &&;
  Expr last() &&;

  // One-line structural rendering: BinaryOp { left: Col("a"), op: Gt, right: LitF64(1.0) }.
  void debug_to(std::string& out) const;
  std::string debug() const;

 private:
  Node node_;
};

Expr col(std::string_view name);
// Boxes an expression as an owned child.
ExprBox boxed(Expr e);
Expr binary(Expr left, BinaryOp op, Expr right);
// The aggregation `func` of an expression.
Expr aggregate(Expr e, AggFunc func);
// The comparison a symbol (">", "<", ">=", "<=", "==", "!=") names; refused
// for any other text.
BinaryOp parse_comparison(std::string_view symbol);
// The aggregation function a lower-case name names (see agg_func_named);
// refused, with the name, for any other text.
AggFunc parse_aggregation(std::string_view name);

}  // namespace ondrel_frame::lazy
