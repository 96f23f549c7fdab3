#pragma once
// Recursive descent over the token list into one SelectStatement.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "ondrel_frame/sql/ast.hpp"
#include "ondrel_frame/sql/token.hpp"

namespace ondrel_frame::sql {

// Deepest nesting of parentheses, NOT and calls that a query may use: every
// level is a level of recursion here and in the executor.
inline constexpr int kMaxNesting = 256;
// Deepest expression tree, operator chains included (a+b+...+z nests one
// level per operator without any parentheses).
inline constexpr int kMaxTreeDepth = 1024;

class Parser {
 public:
  explicit Parser(std::span<const Token> tokens) : tokens_(tokens) {}

  SelectStatement parse_statement();

  void expect(TokenKind expected);
  std::string parse_ident_or_keyword();
  SqlExpr parse_expr();
  SqlExpr parse_and();
  SqlExpr parse_not();
  SqlExpr parse_addition();
  SqlExpr parse_multiplication();
  SqlExpr parse_primary();
  std::vector<SqlExpr> parse_expr_list();
  std::vector<OrderItem> parse_order_list();

 private:
  const Token& peek(std::size_t ahead = 0) const;
  const Token& advance();
  bool at(TokenKind k) const { return peek().kind == k; }
  TableRef parse_table_ref();
  std::vector<SqlExpr> parse_call_args();
  // Counts one level of recursive nesting for the scope of a parse step.
  struct NestGuard {
    explicit NestGuard(Parser& p);
    ~NestGuard() { --p.nesting_; }
    Parser& p;
  };
  // Records the tree depth of the expression a step returns.
  SqlExpr finish(SqlExpr e, int depth);

  std::span<const Token> tokens_;
  std::size_t pos_ = 0;
  static constexpr std::size_t kTokensPerCheck = std::size_t{1} << 14;
  int nesting_ = 0;
  int depth_ = 0;  // tree depth of the expression most recently returned
  static const Token kEof;
};

// Parses one whole statement. Throws FrameError::InvalidValue.
SelectStatement parse(std::span<const Token> tokens);

}  // namespace ondrel_frame::sql
