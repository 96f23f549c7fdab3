/*
 * Turns a span of tokens into one SelectStatement by recursive descent, with a position that only
 * moves forward. Expressions run down a ladder of methods, from OR through AND, NOT, comparison,
 * addition and multiplication to the primary, so an operator further down binds tighter;
 * parentheses and call arguments re-enter at the top. Two counters limit the recursion: nesting_
 * rises and falls with NestGuard, and depth_ hands the tree depth of the expression just returned
 * to the caller, who must read it before parsing another one. A token that does not fit ends the
 * parse through fail, without recovery.
 */
#include "ondrel_frame/sql/parser.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/cancel.hpp"
#include "ondrel_frame/error.hpp"

namespace ondrel_frame::sql {

namespace {

// Being noreturn, it can stand last in a function that returns a value, as in
// parse_ident_or_keyword and parse_primary.
[[noreturn]] void fail(std::string reason) { throw FrameError::invalid_value(std::move(reason)); }

bool is_comparison(TokenKind k) {
  switch (k) {
    case TokenKind::Eq: case TokenKind::NotEq: case TokenKind::Lt:
    case TokenKind::LtEq: case TokenKind::Gt: case TokenKind::GtEq:
      return true;
    default:
      return false;
  }
}

// Call it only for a token that is_comparison accepted: a kind outside the five named cases comes
// out as GtEq.
SqlBinaryOp comparison_op(TokenKind k) {
  switch (k) {
    case TokenKind::Eq: return SqlBinaryOp::Eq;
    case TokenKind::NotEq: return SqlBinaryOp::NotEq;
    case TokenKind::Lt: return SqlBinaryOp::Lt;
    case TokenKind::LtEq: return SqlBinaryOp::LtEq;
    case TokenKind::Gt: return SqlBinaryOp::Gt;
    default: return SqlBinaryOp::GtEq;
  }
}

// Doubles as the test for an aggregate keyword. A caller must check for nullptr, or know the kind
// already, before making a string of the result.
const char* aggregate_name(TokenKind k) {
  switch (k) {
    case TokenKind::Sum: return "SUM";
    case TokenKind::Avg: return "AVG";
    case TokenKind::Min: return "MIN";
    case TokenKind::Max: return "MAX";
    case TokenKind::Count: return "COUNT";
    default: return nullptr;
  }
}

// The identifier's text in upper case (ASCII), or nothing for another token.
std::string upper_word(const Token& t) {
  // The empty text equals neither FULL nor an unsupported word, so callers may pass a token of any
  // kind.
  if (t.kind != TokenKind::Ident) return {};
  std::string w = t.text();
  for (char& c : w)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return w;
}

// Words of wider SQL that this grammar lacks. Written after a table they
// would be read as its alias and the rest of the query would run as
// something else, so there they are refused (an alias of such a name needs AS).
constexpr std::array<std::string_view, 10> kUnsupportedWords = {
    "CROSS", "NATURAL", "USING", "UNION", "INTERSECT", "EXCEPT", "OFFSET", "FETCH", "WINDOW", "LATERAL",
};

bool is_unsupported_word(std::string_view w) {
  return std::find(kUnsupportedWords.begin(), kUnsupportedWords.end(), w) != kUnsupportedWords.end();
}

// FULL starts a join; the unsupported words are refused where they stand.
bool ends_table_ref(const Token& t) {
  // Without the FULL test, FROM a FULL JOIN b would take FULL as the alias of a and go on to read
  // an inner join.
  const std::string w = upper_word(t);
  return w == "FULL" || is_unsupported_word(w);
}

}  // namespace

const Token Parser::kEof = Token::simple(TokenKind::Eof);

// The count rises before the test, so level 256 passes and level 257 fails.
Parser::NestGuard::NestGuard(Parser& parser) : p(parser) {
  if (++p.nesting_ > kMaxNesting) {
    // A constructor that throws gets no matching destructor call, so the level is given back by
    // hand.
    --p.nesting_;
    fail("expression nested too deeply (more than " + std::to_string(kMaxNesting) + " levels)");
  }
}

// Operator chains are built in loops that NestGuard does not see, yet each operator puts the tree
// so far under a new node: a has depth 1, a+b 2, a+b+c 3. A chain of 1024 plain operands therefore
// passes and one more fails. Each node the expression methods build must come through here, or the
// limit and depth_ go wrong.
SqlExpr Parser::finish(SqlExpr e, int depth) {
  if (depth > kMaxTreeDepth)
    fail("expression too deeply nested (more than " + std::to_string(kMaxTreeDepth) + " levels)");
  depth_ = depth;
  return e;
}

// A look past the last token reads as Eof, so lookahead needs no bounds check and a span without a
// closing Eof still ends.
const Token& Parser::peek(std::size_t ahead) const {
  return pos_ + ahead < tokens_.size() ? tokens_[pos_ + ahead] : kEof;
}

// The reference points into the caller's tokens or at kEof, not at parser state, so it stays valid
// as the position moves on; parse_primary relies on this when it reads t after advancing.
const Token& Parser::advance() {
  const Token& t = peek();
  ++pos_;
  // A query of millions of tokens takes a good part of a second to parse.
  if (pos_ % kTokensPerCheck == 0) base::check_cancel();
  return t;
}

void Parser::expect(TokenKind expected) {
  const Token& t = advance();
  if (t.kind != expected)
    fail("expected " + std::string(token_kind_name(expected)) + ", got " + t.debug());
}

std::string Parser::parse_ident_or_keyword() {
  const Token& t = advance();
  if (t.kind == TokenKind::Ident) return t.text();
  // Aggregate keywords may serve as names here. Their tokens carry no spelling, so t.count yields
  // the column name COUNT.
  if (const char* name = aggregate_name(t.kind)) return name;
  fail("expected identifier, got " + t.debug());
}

SqlExpr Parser::parse_expr() {
  SqlExpr left = parse_and();
  // Kept in a local because parsing the right operand overwrites depth_.
  int depth = depth_;
  while (at(TokenKind::Or)) {
    advance();
    SqlExpr right = parse_and();
    // The new node is one deeper than its deeper side: a left of depth 3 and a right of depth 1
    // give 4.
    depth = std::max(depth, depth_) + 1;
    left = finish(SqlExpr::binary(std::move(left), SqlBinaryOp::Or, std::move(right)), depth);
  }
  depth_ = depth;
  return left;
}

// Taking whole NOT and comparison terms as operands makes a OR b AND c come out as a OR (b AND c).
SqlExpr Parser::parse_and() {
  SqlExpr left = parse_not();
  int depth = depth_;
  while (at(TokenKind::And)) {
    advance();
    SqlExpr right = parse_not();
    depth = std::max(depth, depth_) + 1;
    left = finish(SqlExpr::binary(std::move(left), SqlBinaryOp::And, std::move(right)), depth);
  }
  depth_ = depth;
  return left;
}

// NOT binds looser than a comparison, so NOT a = b negates the whole of a = b. Operands of a
// comparison come from parse_addition, which knows no NOT, so a = NOT b needs parentheses around
// NOT b.
SqlExpr Parser::parse_not() {
  if (at(TokenKind::Not)) {
    advance();
    // Must live through the recursive call, so that NOT NOT a holds two levels at once.
    NestGuard guard(*this);
    SqlExpr operand = parse_not();
    return finish(SqlExpr::negate(std::move(operand)), depth_ + 1);
  }
  SqlExpr left = parse_addition();
  int depth = depth_;
  // Comparisons and IS NULL share one level and group to the left: a = b IS NULL tests the result
  // of a = b, and a < b < c compares the result of a < b with c.
  for (;;) {
    const TokenKind k = peek().kind;
    if (is_comparison(k)) {
      advance();
      SqlExpr right = parse_addition();
      depth = std::max(depth, depth_) + 1;
      left = finish(SqlExpr::binary(std::move(left), comparison_op(k), std::move(right)), depth);
    } else if (k == TokenKind::Is) {
      advance();
      // Only NULL may follow IS; the negated test is written NOT a IS NULL.
      expect(TokenKind::Null);
      depth += 1;
      left = finish(SqlExpr::is_null(std::move(left)), depth);
    } else {
      break;
    }
  }
  depth_ = depth;
  return left;
}

SqlExpr Parser::parse_addition() {
  SqlExpr left = parse_multiplication();
  int depth = depth_;
  // Folding to the left matters for subtraction: a - b - c must become (a - b) - c. The same holds
  // for division one level down.
  for (;;) {
    const TokenKind k = peek().kind;
    if (k != TokenKind::Plus && k != TokenKind::Minus) break;
    advance();
    SqlExpr right = parse_multiplication();
    depth = std::max(depth, depth_) + 1;
    left = finish(SqlExpr::binary(std::move(left), k == TokenKind::Plus ? SqlBinaryOp::Add : SqlBinaryOp::Sub,
                                  std::move(right)),
                  depth);
  }
  depth_ = depth;
  return left;
}

SqlExpr Parser::parse_multiplication() {
  SqlExpr left = parse_primary();
  int depth = depth_;
  for (;;) {
    const TokenKind k = peek().kind;
    // A star after an operand is multiplication; parse_primary reads it as a wildcard only where
    // an operand should start.
    if (k != TokenKind::Star && k != TokenKind::Slash) break;
    advance();
    SqlExpr right = parse_primary();
    depth = std::max(depth, depth_) + 1;
    left = finish(SqlExpr::binary(std::move(left), k == TokenKind::Star ? SqlBinaryOp::Mul : SqlBinaryOp::Div,
                                  std::move(right)),
                  depth);
  }
  depth_ = depth;
  return left;
}

// The caller has already consumed the opening parenthesis. On return depth_ holds the depth of the
// deepest argument, or 0 for none, and the caller adds one for the call: in SUM(a+b) the argument
// has depth 2 and the call 3.
std::vector<SqlExpr> Parser::parse_call_args() {
  NestGuard guard(*this);
  std::vector<SqlExpr> args;
  int depth = 0;
  if (!at(TokenKind::RParen)) {
    for (;;) {
      args.push_back(parse_expr());
      depth = std::max(depth, depth_);
      if (!at(TokenKind::Comma)) break;
      // An expression must follow the comma, so f(a,) fails in parse_primary.
      advance();
    }
  }
  expect(TokenKind::RParen);
  depth_ = depth;
  return args;
}

// An operand cannot start with a sign: Minus falls to the default case, so -5 is refused while 0 -
// 5 parses.
SqlExpr Parser::parse_primary() {
  const Token& t = peek();
  switch (t.kind) {
    case TokenKind::Null:
      advance();
      return finish(SqlExpr::literal(SqlNull{}), 1);
    case TokenKind::Integer:
      advance();
      return finish(SqlExpr::literal(t.int_value()), 1);
    case TokenKind::Float:
      advance();
      return finish(SqlExpr::literal(t.float_value()), 1);
    case TokenKind::StringLit:
      advance();
      return finish(SqlExpr::literal(t.text()), 1);
    case TokenKind::Sum: case TokenKind::Avg: case TokenKind::Min:
    case TokenKind::Max: case TokenKind::Count: {
      advance();
      // The case labels are exactly the kinds aggregate_name knows, so this is not null. The
      // parenthesis is required next, so a bare count is not read as a column.
      std::string name = aggregate_name(t.kind);
      expect(TokenKind::LParen);
      std::vector<SqlExpr> args = parse_call_args();
      return finish(SqlExpr::function(std::move(name), std::move(args)), depth_ + 1);
    }
    case TokenKind::Ident: {
      std::string name = t.text();
      const TokenKind next = peek(1).kind;
      if (next == TokenKind::Dot) {
        if (peek(2).kind == TokenKind::Star) {
          // Steps over the name, the dot and the star, all seen by the lookahead.
          pos_ += 3;
          return finish(SqlExpr::qualified(std::move(name), "*"), 1);
        }
        pos_ += 2;
        std::string column = parse_ident_or_keyword();
        return finish(SqlExpr::qualified(std::move(name), std::move(column)), 1);
      }
      if (next == TokenKind::LParen) {
        pos_ += 2;
        // Makes abs and ABS the same function name; column names keep their spelling.
        for (char& ch : name)
          if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        std::vector<SqlExpr> args = parse_call_args();
        return finish(SqlExpr::function(std::move(name), std::move(args)), depth_ + 1);
      }
      advance();
      return finish(SqlExpr::column(std::move(name)), 1);
    }
    case TokenKind::Star:
      advance();
      return finish(SqlExpr::star(), 1);
    case TokenKind::LParen: {
      advance();
      NestGuard guard(*this);
      SqlExpr inner = parse_expr();
      expect(TokenKind::RParen);
      // Parentheses add no node, and depth_ still holds the inner depth: ((a)) uses two nesting
      // levels but has tree depth 1.
      return inner;
    }
    default:
      fail("unexpected token in expression: " + t.debug());
  }
}

std::vector<SqlExpr> Parser::parse_expr_list() {
  std::vector<SqlExpr> list;
  list.push_back(parse_expr());
  while (at(TokenKind::Comma)) {
    advance();
    list.push_back(parse_expr());
  }
  return list;
}

std::vector<OrderItem> Parser::parse_order_list() {
  std::vector<OrderItem> list;
  for (;;) {
    OrderItem item{parse_expr(), true};
    if (at(TokenKind::Asc)) {
      advance();
    } else if (at(TokenKind::Desc)) {
      advance();
      item.ascending = false;
    }
    list.push_back(std::move(item));
    if (!at(TokenKind::Comma)) break;
    advance();
  }
  return list;
}

TableRef Parser::parse_table_ref() {
  TableRef ref{parse_ident_or_keyword(), std::nullopt};
  if (at(TokenKind::As)) {
    advance();
    ref.alias = parse_ident_or_keyword();
  } else if (at(TokenKind::Ident) && !ends_table_ref(peek())) {
    ref.alias = advance().text();
  }
  return ref;
}

SelectStatement Parser::parse_statement() {
  SelectStatement st;
  expect(TokenKind::Select);

  // Directly after SELECT a star stands for the whole list, and FROM must follow. In SELECT a, *
  // it comes from parse_expr as a star expression instead.
  if (at(TokenKind::Star)) {
    advance();
    st.items.push_back(SelectItem{SelectItem::Wildcard{}});
  } else {
    for (;;) {
      SelectItem::Expr item{parse_expr(), std::nullopt};
      // An alias needs AS here, unlike after a table: SELECT a b stops at the check for FROM.
      if (at(TokenKind::As)) {
        advance();
        item.alias = parse_ident_or_keyword();
      }
      st.items.push_back(SelectItem{std::move(item)});
      if (!at(TokenKind::Comma)) break;
      advance();
    }
  }

  expect(TokenKind::From);
  for (;;) {
    st.from.push_back(parse_table_ref());
    if (!at(TokenKind::Comma)) break;
    advance();
  }

  // The string w stays in scope for the branches after the FULL test. It is empty for a token that
  // is no identifier, so WHERE or Eof reaches the break.
  for (;;) {
    JoinType type;
    const TokenKind k = peek().kind;
    if (k == TokenKind::Join) {
      advance();
      type = JoinType::Inner;
    } else if (k == TokenKind::Inner || k == TokenKind::Left || k == TokenKind::Right) {
      advance();
      type = k == TokenKind::Inner ? JoinType::Inner : k == TokenKind::Left ? JoinType::Left : JoinType::Right;
      if (k != TokenKind::Inner && at(TokenKind::Outer)) advance();
      expect(TokenKind::Join);
    } else if (const std::string w = upper_word(peek()); w == "FULL") {
      advance();
      type = JoinType::Outer;
      if (at(TokenKind::Outer)) advance();
      expect(TokenKind::Join);
    } else if (is_unsupported_word(w)) {
      fail("unsupported SQL keyword: " + w);
    } else {
      break;
    }
    TableRef table = parse_table_ref();
    expect(TokenKind::On);
    SqlExpr on = parse_expr();
    st.joins.push_back(JoinClause{type, std::move(table), std::move(on)});
  }

  // Each clause is tried once, in this order. One out of place, such as WHERE after GROUP BY,
  // stays unread and fails the Eof check at the end.
  if (at(TokenKind::Where)) {
    advance();
    st.where_clause = parse_expr();
  }
  if (at(TokenKind::Group)) {
    advance();
    expect(TokenKind::By);
    st.group_by = parse_expr_list();
  }
  if (at(TokenKind::Having)) {
    advance();
    st.having = parse_expr();
  }
  if (at(TokenKind::Order)) {
    advance();
    expect(TokenKind::By);
    st.order_by = parse_order_list();
  }
  if (at(TokenKind::Limit)) {
    advance();
    const Token& t = advance();
    if (t.kind != TokenKind::Integer) fail("expected integer after LIMIT, got " + t.debug());
    // The tokenizer makes a minus sign a token of its own, so a negative value can come only from
    // a token list built another way.
    if (t.int_value() < 0) fail("LIMIT must be non-negative");
    st.limit = static_cast<std::uint64_t>(t.int_value());
  }
  if (!at(TokenKind::Eof)) fail("unexpected token after statement: " + peek().debug());
  return st;
}

SelectStatement parse(std::span<const Token> tokens) { return Parser(tokens).parse_statement(); }

}  // namespace ondrel_frame::sql
