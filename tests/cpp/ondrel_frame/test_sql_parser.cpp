#include <gtest/gtest.h>

#include <string>

#include "ondrel_frame/error.hpp"
#include "ondrel_frame/sql/parser.hpp"
#include "../case_names.hpp"

namespace {

using ondrel_frame::FrameError;
using namespace ondrel_frame::sql;

SelectStatement parse_text(std::string_view q) { return parse(tokenize(q)); }

std::string error_of(std::string_view q) {
  try {
    parse_text(q);
  } catch (const FrameError& e) {
    EXPECT_EQ(e.kind(), FrameError::Kind::InvalidValue);
    return e.what();
  }
  return "<no error>";
}

SqlExpr col(std::string n) { return SqlExpr::column(std::move(n)); }
SqlExpr lit(std::int64_t v) { return SqlExpr::literal(v); }
SqlExpr bin(SqlExpr l, SqlBinaryOp op, SqlExpr r) { return SqlExpr::binary(std::move(l), op, std::move(r)); }

const SqlExpr& item_expr(const SelectStatement& st, std::size_t i) {
  const auto* e = st.items.at(i).as_expr();
  EXPECT_NE(e, nullptr);
  return e->expr;
}

TEST(Parse, StarFromTable) {
  const auto st = parse_text("SELECT * FROM t");
  ASSERT_EQ(st.items.size(), 1u);
  EXPECT_TRUE(st.items[0].is_wildcard());
  ASSERT_EQ(st.from.size(), 1u);
  EXPECT_EQ(st.from[0].name, "t");
  EXPECT_FALSE(st.from[0].alias);
  EXPECT_TRUE(st.joins.empty());
  EXPECT_FALSE(st.where_clause);
  EXPECT_TRUE(st.group_by.empty());
  EXPECT_FALSE(st.having);
  EXPECT_TRUE(st.order_by.empty());
  EXPECT_FALSE(st.limit);
}

TEST(Parse, SelectListItemsAndAliases) {
  auto st = parse_text("SELECT a, * FROM t x");
  EXPECT_EQ(item_expr(st, 1), SqlExpr::star());
  EXPECT_EQ(st.from[0].alias, "x");

  st = parse_text("SELECT COUNT(*) AS n FROM t AS u");
  EXPECT_EQ(item_expr(st, 0), SqlExpr::function("COUNT", {SqlExpr::star()}));
  EXPECT_EQ(st.items[0].as_expr()->alias, "n");
  EXPECT_EQ(st.from[0].alias, "u");

  st = parse_text("SELECT count(*) AS count FROM t");
  EXPECT_EQ(st.items[0].as_expr()->alias, "COUNT");

  st = parse_text("SELECT upper(name), f() FROM t");
  EXPECT_EQ(item_expr(st, 0), SqlExpr::function("UPPER", {col("name")}));
  EXPECT_EQ(item_expr(st, 1), SqlExpr::function("F", {}));

  st = parse_text("SELECT t.*, t.count, \"sum\" FROM t");
  EXPECT_EQ(item_expr(st, 0), SqlExpr::qualified("t", "*"));
  EXPECT_EQ(item_expr(st, 1), SqlExpr::qualified("t", "COUNT"));
  EXPECT_EQ(item_expr(st, 2), col("sum"));

  st = parse_text("SELECT 1, 2.5, 'x', NULL FROM t");
  EXPECT_EQ(item_expr(st, 0), lit(1));
  EXPECT_EQ(item_expr(st, 1), SqlExpr::literal(2.5));
  EXPECT_EQ(item_expr(st, 2), SqlExpr::literal(std::string("x")));
  EXPECT_EQ(item_expr(st, 3), SqlExpr::literal(SqlNull{}));
}

TEST(Parse, Precedence) {
  auto st = parse_text("SELECT a FROM t WHERE a = 1 OR b = 2 AND NOT c = 3");
  const SqlExpr expected =
      bin(bin(col("a"), SqlBinaryOp::Eq, lit(1)), SqlBinaryOp::Or,
          bin(bin(col("b"), SqlBinaryOp::Eq, lit(2)), SqlBinaryOp::And,
              SqlExpr::negate(bin(col("c"), SqlBinaryOp::Eq, lit(3)))));
  EXPECT_EQ(*st.where_clause, expected);

  st = parse_text("SELECT a FROM t WHERE a - b - c * d / e > 0 - 1");
  const SqlExpr arith = bin(bin(col("a"), SqlBinaryOp::Sub, col("b")), SqlBinaryOp::Sub,
                            bin(bin(col("c"), SqlBinaryOp::Mul, col("d")), SqlBinaryOp::Div, col("e")));
  EXPECT_EQ(*st.where_clause, bin(arith, SqlBinaryOp::Gt, bin(lit(0), SqlBinaryOp::Sub, lit(1))));

  st = parse_text("SELECT a FROM t WHERE (a = b) = c");
  EXPECT_EQ(*st.where_clause, bin(bin(col("a"), SqlBinaryOp::Eq, col("b")), SqlBinaryOp::Eq, col("c")));
  st = parse_text("SELECT a FROM t WHERE a = b = c");
  EXPECT_EQ(*st.where_clause, bin(bin(col("a"), SqlBinaryOp::Eq, col("b")), SqlBinaryOp::Eq, col("c")));

  st = parse_text("SELECT a FROM t WHERE NOT x IS NULL");
  EXPECT_EQ(*st.where_clause, SqlExpr::negate(SqlExpr::is_null(col("x"))));
  st = parse_text("SELECT a FROM t WHERE x IS NULL = b AND NOT NOT y <> 2");
  EXPECT_EQ(*st.where_clause,
            bin(bin(SqlExpr::is_null(col("x")), SqlBinaryOp::Eq, col("b")), SqlBinaryOp::And,
                SqlExpr::negate(SqlExpr::negate(bin(col("y"), SqlBinaryOp::NotEq, lit(2))))));
}

TEST(Parse, Clauses) {
  auto st = parse_text(
      "SELECT k, SUM(v) AS s FROM t LEFT OUTER JOIN u ON t.k = u.k RIGHT JOIN w ON k = k2 "
      "INNER JOIN z ON a = b JOIN y ON c = d full JOIN f ON e = g FULL OUTER JOIN h ON i = j "
      "WHERE v > 0 GROUP BY k, j HAVING s > 1 ORDER BY s DESC, k ASC, j LIMIT 0");
  ASSERT_EQ(st.joins.size(), 6u);
  EXPECT_EQ(st.joins[0].join_type, JoinType::Left);
  EXPECT_EQ(st.joins[0].table.name, "u");
  EXPECT_EQ(st.joins[0].on, bin(SqlExpr::qualified("t", "k"), SqlBinaryOp::Eq, SqlExpr::qualified("u", "k")));
  EXPECT_EQ(st.joins[1].join_type, JoinType::Right);
  EXPECT_EQ(st.joins[2].join_type, JoinType::Inner);
  EXPECT_EQ(st.joins[3].join_type, JoinType::Inner);
  EXPECT_EQ(st.joins[4].join_type, JoinType::Outer);
  EXPECT_EQ(st.joins[5].join_type, JoinType::Outer);
  EXPECT_EQ(st.joins[5].table.name, "h");
  EXPECT_EQ(st.group_by.size(), 2u);
  EXPECT_TRUE(st.having);
  ASSERT_EQ(st.order_by.size(), 3u);
  EXPECT_FALSE(st.order_by[0].ascending);
  EXPECT_TRUE(st.order_by[1].ascending);
  EXPECT_TRUE(st.order_by[2].ascending);
  EXPECT_EQ(st.limit, 0u);

  st = parse_text("SELECT a FROM t HAVING a > 1 LIMIT 5");
  EXPECT_TRUE(st.having);
  EXPECT_EQ(st.limit, 5u);

  st = parse_text("SELECT a FROM t, u v");
  ASSERT_EQ(st.from.size(), 2u);
  EXPECT_EQ(st.from[1].alias, "v");
}

TEST(Parse, TreesCopyDeeply) {
  auto st = parse_text("SELECT a FROM t WHERE NOT (a > 1 AND f(b, c) = 2)");
  SelectStatement copy = st;
  EXPECT_EQ(*copy.where_clause, *st.where_clause);
  st.where_clause.reset();
  EXPECT_TRUE(copy.where_clause->is<SqlExpr::Not>());
}

struct ErrorCase {
  const char* query;
  const char* message;
};

class ParseError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseError, Fails) { EXPECT_EQ(error_of(GetParam().query), GetParam().message) << GetParam().query; }

INSTANTIATE_TEST_SUITE_P(
    Statements, ParseError,
    ::testing::Values(
        ErrorCase{"", "invalid value: expected Select, got Eof"},
        ErrorCase{"FROM t", "invalid value: expected Select, got From"},
        ErrorCase{"SELECT *, a FROM t", "invalid value: expected From, got Comma"},
        ErrorCase{"SELECT a b FROM t", "invalid value: expected From, got Ident(\"b\")"},
        ErrorCase{"SELECT sum FROM t", "invalid value: expected LParen, got From"},
        ErrorCase{"SELECT a AS ORDER FROM t", "invalid value: expected identifier, got Order"},
        ErrorCase{"SELECT a FROM t WHERE x IS NOT NULL", "invalid value: expected Null, got Not"},
        ErrorCase{"SELECT a FROM t WHERE x > -1", "invalid value: unexpected token in expression: Minus"},
        ErrorCase{"SELECT a FROM t WHERE x IN (1, 2)", "invalid value: unexpected token after statement: In"},
        ErrorCase{"SELECT a FROM t INNER u", "invalid value: expected Join, got Ident(\"u\")"},
        ErrorCase{"SELECT a FROM t JOIN u WHERE a = 1", "invalid value: expected On, got Where"},
        // Words this grammar lacks are refused where they would otherwise be an alias.
        ErrorCase{"SELECT a FROM t CROSS JOIN u", "invalid value: unsupported SQL keyword: CROSS"},
        ErrorCase{"SELECT a FROM t x natural JOIN u", "invalid value: unsupported SQL keyword: NATURAL"},
        ErrorCase{"SELECT a FROM t UNION SELECT a FROM u", "invalid value: unsupported SQL keyword: UNION"},
        ErrorCase{"SELECT a FROM t FULL u ON a = b", "invalid value: expected Join, got Ident(\"u\")"},
        ErrorCase{"SELECT a FROM t GROUP a", "invalid value: expected By, got Ident(\"a\")"},
        ErrorCase{"SELECT a FROM t ORDER a", "invalid value: expected By, got Ident(\"a\")"},
        ErrorCase{"SELECT a FROM t LIMIT 'x'", "invalid value: expected integer after LIMIT, got StringLit(\"x\")"},
        ErrorCase{"SELECT a FROM t LIMIT 2.5", "invalid value: expected integer after LIMIT, got Float(2.5)"},
        ErrorCase{"SELECT a FROM t LIMIT 5 LIMIT 6", "invalid value: unexpected token after statement: Limit"},
        ErrorCase{"SELECT a FROM t WHERE a = 1 WHERE b = 2",
                  "invalid value: unexpected token after statement: Where"},
        ErrorCase{"SELECT a FROM t ORDER BY a WHERE b = 1",
                  "invalid value: unexpected token after statement: Where"},
        ErrorCase{"SELECT a, FROM t", "invalid value: unexpected token in expression: From"},
        ErrorCase{"SELECT a FROM t ORDER BY a,", "invalid value: unexpected token in expression: Eof"},
        ErrorCase{"SELECT (a FROM t", "invalid value: expected RParen, got From"},
        ErrorCase{"SELECT f(a FROM t", "invalid value: expected RParen, got From"},
        ErrorCase{"SELECT a FROM", "invalid value: expected identifier, got Eof"}),
    case_names::by([](const ErrorCase& c) { return c.query; }));

TEST(Parse, EmptyTokenList) {
  EXPECT_THROW(parse(std::vector<Token>{}), FrameError);
  try {
    parse(std::vector<Token>{});
  } catch (const FrameError& e) {
    EXPECT_STREQ(e.what(), "invalid value: expected Select, got Eof");
  }
}

TEST(Parse, NegativeLimitTokenIsRefused) {
  std::vector<Token> tokens = tokenize("SELECT a FROM t LIMIT 1");
  tokens[tokens.size() - 2] = Token::integer(-1);
  try {
    parse(tokens);
    ADD_FAILURE() << "no error";
  } catch (const FrameError& e) {
    EXPECT_STREQ(e.what(), "invalid value: LIMIT must be non-negative");
  }
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Parse, NestingLimit) {
  // 256 levels are accepted; one more is refused instead of exhausting the stack.
  EXPECT_NO_THROW(parse_text("SELECT " + repeat("(", 256) + "a" + repeat(")", 256) + " FROM t"));
  EXPECT_NO_THROW(parse_text("SELECT a FROM t WHERE " + repeat("NOT ", 256) + "a = 1"));
  EXPECT_NO_THROW(parse_text("SELECT " + repeat("f(", 256) + "a" + repeat(")", 256) + " FROM t"));
  const std::string too_deep = "invalid value: expression nested too deeply (more than 256 levels)";
  EXPECT_EQ(error_of("SELECT " + repeat("(", 257) + "a" + repeat(")", 257) + " FROM t"), too_deep);
  EXPECT_EQ(error_of("SELECT a FROM t WHERE " + repeat("NOT ", 257) + "a = 1"), too_deep);
  EXPECT_EQ(error_of("SELECT " + repeat("f(", 257) + "a" + repeat(")", 257) + " FROM t"), too_deep);
  EXPECT_EQ(error_of("SELECT " + repeat("(", 100000) + " FROM t"), too_deep);
  EXPECT_EQ(error_of("SELECT a FROM t WHERE " + repeat("NOT (", 200) + "a" + repeat(")", 200)), too_deep);
}

TEST(Parse, LongOperatorChainsAreBounded) {
  EXPECT_NO_THROW(parse_text("SELECT a FROM t WHERE a = 0" + repeat(" OR a = 1", 500)));
  const std::string too_deep = "invalid value: expression too deeply nested (more than 1024 levels)";
  EXPECT_EQ(error_of("SELECT a FROM t WHERE a = 0" + repeat(" OR a = 1", 100000)), too_deep);
  EXPECT_EQ(error_of("SELECT a" + repeat(" + a", 2000) + " FROM t"), too_deep);
  EXPECT_EQ(error_of("SELECT a FROM t WHERE a" + repeat(" IS NULL", 2000)), too_deep);
}

}  // namespace
