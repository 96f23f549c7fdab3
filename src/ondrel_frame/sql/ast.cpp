/*
 * Compares two expression trees node by node: both nodes must be of the same kind, then that
 * kind's own fields decide. Boxed children recurse through box_eq and function arguments through
 * vector equality, so operand and argument order count and names match by exact text.
 */
#include "ondrel_frame/sql/ast.hpp"

#include <bit>

namespace ondrel_frame::sql {

namespace {

// Two empty boxes are equal and an empty one never equals a filled one; this is settled before
// either is dereferenced.
bool box_eq(const Box<SqlExpr>& a, const Box<SqlExpr>& b) {
  if (!a.get() || !b.get()) return a.get() == b.get();
  return *a == *b;
}

}  // namespace

bool operator==(const SqlExpr& a, const SqlExpr& b) {
  if (a.node.index() != b.node.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using N = std::decay_t<decltype(x)>;
        // Cannot throw: the index check above has fixed b to the same alternative.
        const N& y = std::get<N>(b.node);
        if constexpr (std::is_same_v<N, SqlExpr::Column>) return x.name == y.name;
        else if constexpr (std::is_same_v<N, SqlExpr::QualifiedColumn>)
          return x.table == y.table && x.column == y.column;
        else if constexpr (std::is_same_v<N, SqlExpr::Literal>) {
          // Float literals compare by bits so that NaN equals itself.
          if (x.value.index() == 1 && y.value.index() == 1)
            return std::bit_cast<std::uint64_t>(std::get<double>(x.value)) ==
                   std::bit_cast<std::uint64_t>(std::get<double>(y.value));
          // Variant equality needs the same alternative, so integer 1 and float 1.0 differ.
          return x.value == y.value;
        } else if constexpr (std::is_same_v<N, SqlExpr::BinaryOp>)
          return x.op == y.op && box_eq(x.left, y.left) && box_eq(x.right, y.right);
        else if constexpr (std::is_same_v<N, SqlExpr::Not> || std::is_same_v<N, SqlExpr::IsNull>)
          return box_eq(x.operand, y.operand);
        else if constexpr (std::is_same_v<N, SqlExpr::Function>)
          return x.name == y.name && x.args == y.args;
        else
          return true;
      },
      a.node);
}

}  // namespace ondrel_frame::sql
