/*
 * Represents a SELECT as plain values: the statement holds its clauses in lists and optionals, and
 * the clauses hold expressions. An expression is a variant over node kinds, which nests through
 * Box for fixed operands and through a vector for function arguments. Trees are built from the
 * leaves up with the static factories, which move finished subtrees into their parent, and are
 * read back with as, is or a visit of the node.
 */
#pragma once
// The syntax tree of one SELECT statement. Every node owns its children and
// the whole tree copies deeply.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"


namespace ondrel_frame::sql {

// An owning pointer that copies its pointee: children of a node are values.
template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    // The copy is complete before the old pointee is freed, so a copy that throws changes nothing,
    // and o may even sit inside the tree being replaced.
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  // Needs a filled box: one default-constructed or moved from is empty. A const Box still gives
  // mutable access to its pointee.
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }

 private:
  // A pointer has a known size while T is incomplete, which lets SqlExpr contain boxes of itself.
  std::unique_ptr<T> p_;
};

using dataframe::JoinType;

enum class SqlBinaryOp : std::uint8_t { Eq, NotEq, Lt, LtEq, Gt, GtEq, Add, Sub, Mul, Div, And, Or };

struct SqlNull {
  friend bool operator==(const SqlNull&, const SqlNull&) = default;
};
// Integer, Float, String, Null, in this order.
using SqlLiteral = std::variant<std::int64_t, double, std::string, SqlNull>;

struct SqlExpr {
  struct Column { std::string name; };
  struct QualifiedColumn { std::string table; std::string column; };
  struct Literal { SqlLiteral value; };
  struct BinaryOp { Box<SqlExpr> left; SqlBinaryOp op; Box<SqlExpr> right; };
  struct Not { Box<SqlExpr> operand; };
  // The name is always upper case.
  struct Function { std::string name; std::vector<SqlExpr> args; };
  struct IsNull { Box<SqlExpr> operand; };
  struct Star {};

  using Node = std::variant<Column, QualifiedColumn, Literal, BinaryOp, Not, Function, IsNull, Star>;
  Node node;

  // Null when the node is of another kind; otherwise the pointer refers into this expression and
  // lasts only while the node is not replaced.
  template <class N>
  const N* as() const noexcept { return std::get_if<N>(&node); }
  template <class N>
  bool is() const noexcept { return std::holds_alternative<N>(node); }

  static SqlExpr column(std::string name) { return {Column{std::move(name)}}; }
  static SqlExpr qualified(std::string table, std::string column) {
    return {QualifiedColumn{std::move(table), std::move(column)}};
  }
  static SqlExpr literal(SqlLiteral v) { return {Literal{std::move(v)}}; }
  static SqlExpr binary(SqlExpr l, SqlBinaryOp op, SqlExpr r) {
    return {BinaryOp{Box<SqlExpr>(std::move(l)), op, Box<SqlExpr>(std::move(r))}};
  }
  // Builds the logical NOT, not an arithmetic minus.
  static SqlExpr negate(SqlExpr e) { return {Not{Box<SqlExpr>(std::move(e))}}; }
  // Stores the name as given, so the caller supplies it in upper case.
  static SqlExpr function(std::string name, std::vector<SqlExpr> args) {
    return {Function{std::move(name), std::move(args)}};
  }
  static SqlExpr is_null(SqlExpr e) { return {IsNull{Box<SqlExpr>(std::move(e))}}; }
  static SqlExpr star() { return {Star{}}; }
};

// Structural equality of two trees (tests and the executor compare trees).
bool operator==(const SqlExpr& a, const SqlExpr& b);

struct SelectItem {
  struct Wildcard {};
  struct Expr { SqlExpr expr; std::optional<std::string> alias; };
  std::variant<Wildcard, Expr> item;

  bool is_wildcard() const noexcept { return std::holds_alternative<Wildcard>(item); }
  // Null for a wildcard item, so test the result before use.
  const Expr* as_expr() const noexcept { return std::get_if<Expr>(&item); }
};

struct TableRef {
  std::string name;
  std::optional<std::string> alias;
};

struct JoinClause {
  JoinType join_type;
  TableRef table;
  SqlExpr on;
};

struct OrderItem {
  SqlExpr expr;
  bool ascending = true;
};

// An absent optional means the clause was not given: a limit of 0 is a value, distinct from no
// limit.
struct SelectStatement {
  std::vector<SelectItem> items;
  std::vector<TableRef> from;
  std::vector<JoinClause> joins;
  std::optional<SqlExpr> where_clause;
  std::vector<SqlExpr> group_by;
  std::optional<SqlExpr> having;
  std::vector<OrderItem> order_by;
  std::optional<std::uint64_t> limit;
};

}  // namespace ondrel_frame::sql
