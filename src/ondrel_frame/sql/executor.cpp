#include "ondrel_frame/sql/executor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/cancel.hpp"
#include "base/escape.hpp"
#include "base/fault.hpp"
#include "base/sort.hpp"
#include "ondrel_frame/dataframe/internal/join_rows.hpp"
#include "ondrel_frame/dataframe/internal/key_codes.hpp"
#include "ondrel_frame/dataframe/internal/group_sums.hpp"
#include "ondrel_frame/dataframe/internal/top_rows.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/internal/buffer.hpp"
#include "ondrel_frame/series/string.hpp"
#include "ondrel_frame/series/text.hpp"

namespace ondrel_frame::sql {

namespace {

using dataframe::SeriesBox;
namespace group_sums = dataframe::group_sums;
using series::AnySeries;
using series::Mask;
using series::Series;
using series::StringSeries;

[[noreturn]] void fail(std::string reason) { throw FrameError::invalid_value(std::move(reason)); }

std::string quoted(std::string_view s) { return base::escape::quoted(s); }

// ---------------------------------------------------------------------------
// Scopes: a frame and, while the FROM and JOIN tables are still apart, which
// table each of its columns came from, so that qualified names find their
// own table's column.

struct Source {
  std::string name;
  std::optional<std::string> alias;
};

struct Origin {
  std::size_t source;
  std::string column;
};

// The join merges its two key columns into one, which reads the right
// table's key on rows that only the right table has. A qualified name must
// read its own table's key instead, null where that table has no partner
// row, so each join also appends both keys as they are on their own side:
// hidden columns, never part of SELECT *, that a qualified name prefers.
struct Provenance {
  std::vector<Source> sources;
  std::vector<Origin> origins;       // one per column of the frame
  std::vector<std::uint8_t> hidden;  // one per column of the frame
  std::size_t hidden_count = 0;      // numbers the hidden columns' names
  // The names of the columns the frame would have if joins kept every
  // column, hidden ones aside: a column left out still renames the columns
  // of a later join whose names it shares.
  std::vector<std::string> full_names;
};

struct Scope {
  const DataFrame& df;
  const Provenance* prov = nullptr;  // null once columns no longer map to tables
};

// How a qualifier names a table: by its alias when it has one, else by its
// name; a name that matches no table that way may still be a table's name.
std::optional<std::size_t> find_source(const std::vector<Source>& sources, std::string_view q) {
  for (std::size_t s = 0; s < sources.size(); ++s)
    if (sources[s].alias ? *sources[s].alias == q : sources[s].name == q) return s;
  for (std::size_t s = 0; s < sources.size(); ++s)
    if (sources[s].name == q) return s;
  return std::nullopt;
}

bool source_matches(const Source& s, std::string_view q) { return s.alias ? *s.alias == q : s.name == q; }

std::size_t column_index(const DataFrame& df, std::string_view name) {
  const auto& cols = df.columns();
  for (std::size_t j = 0; j < cols.size(); ++j)
    if (cols[j]->name() == name) return j;
  throw FrameError::column_not_found(std::string(name));
}

// The index of the column a Column or QualifiedColumn denotes.
std::size_t resolve_index(const Scope& scope, const SqlExpr& e) {
  if (const auto* c = e.as<SqlExpr::Column>()) return column_index(scope.df, c->name);
  const auto& q = std::get<SqlExpr::QualifiedColumn>(e.node);
  if (!scope.prov) return column_index(scope.df, q.column);
  const Provenance& p = *scope.prov;
  const auto s = find_source(p.sources, q.table);
  if (!s) fail("table not found: " + quoted(q.table));
  // Latest first: a key's hidden column comes after the merged one, and a
  // later join's copy of it after the earlier one.
  for (std::size_t j = p.origins.size(); j-- > 0;)
    if (p.origins[j].source == *s && p.origins[j].column == q.column) return j;
  throw FrameError::column_not_found(q.column);
}

bool is_column_ref(const SqlExpr& e) { return e.is<SqlExpr::Column>() || e.is<SqlExpr::QualifiedColumn>(); }

const AnySeries& resolve_column(const Scope& scope, const SqlExpr& e) {
  return *scope.df.columns()[resolve_index(scope, e)];
}

// ---------------------------------------------------------------------------
// Conditions, in three-valued logic: 0 false, 1 true, 2 unknown.

constexpr std::uint8_t kFalse = 0, kTrue = 1, kUnknown = 2;
using Truth = std::vector<std::uint8_t>;

enum class Kind : std::uint8_t { Num, Text, Null };

// One comparison operand, row by row: a number, a text or a null.
struct CmpValues {
  Kind base = Kind::Num;          // the kind of every row when `kinds` is empty
  std::vector<std::uint8_t> kinds;  // per-row Kind, when rows differ
  std::vector<double> num;        // per-row numbers (all rows, when base is Num)
  const StringSeries* strings = nullptr;  // text rows of a text column
  std::string text;               // the text of a text literal

  Kind kind_at(std::size_t i) const { return kinds.empty() ? base : static_cast<Kind>(kinds[i]); }
  std::string_view text_at(std::size_t i) const { return strings ? strings->data[i] : std::string_view(text); }
  bool all_numbers() const { return kinds.empty() && base == Kind::Num; }
};

template <class T>
void numeric_values(const Series<T>& s, std::size_t n, CmpValues& v) {
  v.num.resize(n);
  const std::size_t m = std::min(n, s.data.size());
  for (std::size_t i = 0; i < m; ++i) {
    if constexpr (std::is_same_v<T, float>) {
      // An f32 cell reads as the double of its shortest f32 digits, not as
      // the widened f32 value (0.1f compares equal to 0.1).
      v.num[i] = *series::text::parse_number(series::text::display(s.data[i]));
    } else {
      v.num[i] = static_cast<double>(s.data[i]);
    }
  }
  if (s.null_count() > 0 || m < n) {
    v.kinds.assign(n, static_cast<std::uint8_t>(Kind::Num));
    for (std::size_t i = 0; i < n; ++i)
      if (i >= m || s.is_null(i)) v.kinds[i] = static_cast<std::uint8_t>(Kind::Null);
  }
}

CmpValues column_values(const AnySeries& c, std::size_t n) {
  CmpValues v;
  if (visit_numeric(c, [&](const auto& s) { numeric_values(s, n, v); })) return v;
  v.num.assign(n, 0.0);
  v.kinds.assign(n, static_cast<std::uint8_t>(Kind::Text));
  if (const auto* s = c.as<StringSeries>()) {
    v.strings = s;
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= s->data.size() || s->is_null(i)) {
        v.kinds[i] = static_cast<std::uint8_t>(Kind::Null);
      } else if (const auto d = series::text::parse_number(s->data[i])) {
        v.kinds[i] = static_cast<std::uint8_t>(Kind::Num);
        v.num[i] = *d;
      }
    }
    return v;
  }
  base::fault("a table column is neither numeric nor text");
}

CmpValues operand_values(const SqlExpr& e, const Scope& scope) {
  const std::size_t n = scope.df.nrows();
  if (is_column_ref(e)) return column_values(resolve_column(scope, e), n);
  if (const auto* lit = e.as<SqlExpr::Literal>()) {
    CmpValues v;
    std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::int64_t>) v.num.assign(n, static_cast<double>(x));
          else if constexpr (std::is_same_v<X, double>) v.num.assign(n, x);
          else if constexpr (std::is_same_v<X, std::string>) { v.base = Kind::Text; v.text = x; }
          else v.base = Kind::Null;
        },
        lit->value);
    return v;
  }
  fail("unsupported expression type in comparison");
}

// Orders two non-null values: numbers numerically (NaN equal to everything),
// texts bytewise, a number against a text through the number's cell text.
int compare_at(const CmpValues& a, Kind ka, const CmpValues& b, Kind kb, std::size_t i) {
  if (ka == Kind::Num && kb == Kind::Num) {
    const double x = a.num[i], y = b.num[i];
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const std::string ta = ka == Kind::Num ? series::text::display(a.num[i]) : std::string(a.text_at(i));
  const std::string tb = kb == Kind::Num ? series::text::display(b.num[i]) : std::string(b.text_at(i));
  const int c = ta.compare(tb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool holds(SqlBinaryOp op, int c) {
  switch (op) {
    case SqlBinaryOp::Eq: return c == 0;
    case SqlBinaryOp::NotEq: return c != 0;
    case SqlBinaryOp::Lt: return c < 0;
    case SqlBinaryOp::LtEq: return c <= 0;
    case SqlBinaryOp::Gt: return c > 0;
    default: return c >= 0;
  }
}

// The all-numbers case in branch-free loops. With NaN equal to every
// number, "equal" is "neither less nor greater".
void compare_numbers(SqlBinaryOp op, const double* x, const double* y, std::size_t n, std::uint8_t* out) {
  switch (op) {
    case SqlBinaryOp::Eq: for (std::size_t i = 0; i < n; ++i) out[i] = !(x[i] < y[i]) & !(x[i] > y[i]); break;
    case SqlBinaryOp::NotEq: for (std::size_t i = 0; i < n; ++i) out[i] = (x[i] < y[i]) | (x[i] > y[i]); break;
    case SqlBinaryOp::Lt: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] < y[i]; break;
    case SqlBinaryOp::LtEq: for (std::size_t i = 0; i < n; ++i) out[i] = !(x[i] > y[i]); break;
    case SqlBinaryOp::Gt: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] > y[i]; break;
    default: for (std::size_t i = 0; i < n; ++i) out[i] = !(x[i] < y[i]); break;
  }
}

// The comparison seen from the other side: a < b is b > a.
SqlBinaryOp mirrored(SqlBinaryOp op) {
  switch (op) {
    case SqlBinaryOp::Lt: return SqlBinaryOp::Gt;
    case SqlBinaryOp::LtEq: return SqlBinaryOp::GtEq;
    case SqlBinaryOp::Gt: return SqlBinaryOp::Lt;
    case SqlBinaryOp::GtEq: return SqlBinaryOp::LtEq;
    default: return op;
  }
}

// A numeric column against a number, straight from the column's storage:
// no copy of the column, no column of the constant. Every value converts
// to double as in the general path; null rows are unknown.
// With `rows`, only those rows are compared, into out[0 .. rows->size()).
template <class T>
void compare_with_number(SqlBinaryOp op, const Series<T>& s, double y, std::uint8_t* out,
                         const std::vector<std::size_t>* rows = nullptr) {
  const T* d = s.data.data();
  const std::size_t n = rows ? rows->size() : s.data.size();
  const auto run = [&](auto holds_at) {
    if (rows)
      for (std::size_t k = 0; k < n; ++k) out[k] = holds_at(static_cast<double>(d[(*rows)[k]]));
    else
      for (std::size_t i = 0; i < n; ++i) out[i] = holds_at(static_cast<double>(d[i]));
  };
  switch (op) {
    case SqlBinaryOp::Eq: run([y](double x) { return !(x < y) & !(x > y); }); break;
    case SqlBinaryOp::NotEq: run([y](double x) { return (x < y) | (x > y); }); break;
    case SqlBinaryOp::Lt: run([y](double x) { return x < y; }); break;
    case SqlBinaryOp::LtEq: run([y](double x) { return !(x > y); }); break;
    case SqlBinaryOp::Gt: run([y](double x) { return x > y; }); break;
    default: run([y](double x) { return !(x < y); }); break;
  }
  if (s.null_count() > 0)
    for (std::size_t k = 0; k < n; ++k)
      if (s.is_null(rows ? (*rows)[k] : k)) out[k] = kUnknown;
}

std::optional<double> number_literal(const SqlExpr& e) {
  const auto* lit = e.as<SqlExpr::Literal>();
  if (!lit) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&lit->value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&lit->value)) return *d;
  return std::nullopt;
}

// Column against number, when the column holds numbers (f32 excepted: its
// cells read through their texts). Nothing when another path must decide.
std::optional<Truth> compare_column_number(const SqlExpr::BinaryOp& b, const Scope& scope,
                                           const std::vector<std::size_t>* rows = nullptr) {
  const SqlExpr* col = b.left.get();
  SqlBinaryOp op = b.op;
  std::optional<double> y = number_literal(*b.right);
  if (!y) {
    y = number_literal(*b.left);
    col = b.right.get();
    op = mirrored(op);
  }
  if (!y || !is_column_ref(*col)) return std::nullopt;
  const AnySeries& c = resolve_column(scope, *col);
  const std::size_t n = scope.df.nrows();
  if (c.len() != n || c.is<Series<float>>()) return std::nullopt;
  Truth out(rows ? rows->size() : n);
  if (!visit_numeric(c, [&](const auto& s) { compare_with_number(op, s, *y, out.data(), rows); }))
    return std::nullopt;
  return out;
}

bool is_text_literal(const CmpValues& v) { return v.kinds.empty() && v.base == Kind::Text; }

// A text column against a text literal compares the texts as written: the
// cell '5.0' equals the literal '5.0', though it reads as the number 5.
void as_written(CmpValues& column) {
  if (!column.strings) return;
  for (std::uint8_t& k : column.kinds)
    if (k == static_cast<std::uint8_t>(Kind::Num)) k = static_cast<std::uint8_t>(Kind::Text);
}

Truth compare(const SqlExpr::BinaryOp& b, const Scope& scope) {
  if (auto t = compare_column_number(b, scope)) return std::move(*t);
  const std::size_t n = scope.df.nrows();
  CmpValues l = operand_values(*b.left, scope);
  CmpValues r = operand_values(*b.right, scope);
  if (is_text_literal(r)) as_written(l);
  if (is_text_literal(l)) as_written(r);
  Truth out(n, kUnknown);
  if (l.base == Kind::Null && l.kinds.empty()) return out;
  if (r.base == Kind::Null && r.kinds.empty()) return out;
  if (l.all_numbers() && r.all_numbers()) {
    compare_numbers(b.op, l.num.data(), r.num.data(), n, out.data());
    return out;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Kind ka = l.kind_at(i), kb = r.kind_at(i);
    if (ka == Kind::Null || kb == Kind::Null) continue;
    out[i] = holds(b.op, compare_at(l, ka, r, kb, i)) ? kTrue : kFalse;
  }
  return out;
}

// AND after a selective left side whose right side compares a column with a
// number: the right side read only on the rows the left leaves open (a false
// left side decides the row whatever the right holds). Nothing, and `left`
// untouched, when the left side keeps too many rows or the right side is
// another expression.
std::optional<Truth> and_on_few_rows(Truth&& left, const SqlExpr& right, Scope scope);

Truth eval_condition(const SqlExpr& e, const Scope& scope) {
  const std::size_t n = scope.df.nrows();
  if (const auto* b = e.as<SqlExpr::BinaryOp>()) {
    switch (b->op) {
      case SqlBinaryOp::And:
      case SqlBinaryOp::Or: {
        Truth l = eval_condition(*b->left, scope);
        if (b->op == SqlBinaryOp::And)
          if (auto t = and_on_few_rows(std::move(l), *b->right, scope)) return std::move(*t);
        const Truth r = eval_condition(*b->right, scope);
        const std::size_t m = std::min(l.size(), r.size());
        l.resize(m);
        if (b->op == SqlBinaryOp::And) {
          // false wins over unknown, unknown over true
          for (std::size_t i = 0; i < m; ++i)
            l[i] = (l[i] == kFalse || r[i] == kFalse) ? kFalse : std::max(l[i], r[i]);
        } else {
          for (std::size_t i = 0; i < m; ++i)
            l[i] = (l[i] == kTrue || r[i] == kTrue) ? kTrue : std::max(l[i], r[i]);
        }
        return l;
      }
      case SqlBinaryOp::Add: case SqlBinaryOp::Sub: case SqlBinaryOp::Mul: case SqlBinaryOp::Div:
        fail("unsupported expression in WHERE clause");
      default:
        return compare(*b, scope);
    }
  }
  if (const auto* nt = e.as<SqlExpr::Not>()) {
    Truth t = eval_condition(*nt->operand, scope);
    for (auto& v : t)
      if (v != kUnknown) v = v == kTrue ? kFalse : kTrue;
    return t;
  }
  if (const auto* isnull = e.as<SqlExpr::IsNull>()) {
    const SqlExpr& operand = *isnull->operand;
    const AnySeries* c = nullptr;
    if (is_column_ref(operand)) {
      c = &resolve_column(scope, operand);
    } else {
      const std::string name = expr_to_column_name(operand);
      c = &scope.df.column(name);
    }
    Truth t(n, kFalse);
    if (c->null_count() > 0)
      for (std::size_t i = 0; i < n; ++i) t[i] = c->is_null(i) ? kTrue : kFalse;
    return t;
  }
  fail("unsupported expression in WHERE clause");
}

std::optional<Truth> and_on_few_rows(Truth&& left, const SqlExpr& right, Scope scope) {
  const auto* cmp = right.as<SqlExpr::BinaryOp>();
  if (!cmp || cmp->op == SqlBinaryOp::And || cmp->op == SqlBinaryOp::Or || cmp->op == SqlBinaryOp::Add ||
      cmp->op == SqlBinaryOp::Sub || cmp->op == SqlBinaryOp::Mul || cmp->op == SqlBinaryOp::Div)
    return std::nullopt;
  const std::size_t n = left.size();
  std::size_t open = 0;
  for (const std::uint8_t v : left) open += v != kFalse;
  // A gather per open row costs more than a pass per row beyond about one in eight.
  if (open > n / 8) return std::nullopt;
  std::vector<std::size_t> rows;
  rows.reserve(open);
  for (std::size_t i = 0; i < n; ++i)
    if (left[i] != kFalse) rows.push_back(i);
  const auto r = compare_column_number(*cmp, scope, &rows);
  if (!r) return std::nullopt;
  Truth out = std::move(left);
  // false wins over unknown, unknown over true
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::uint8_t& l = out[rows[k]];
    l = (*r)[k] == kFalse ? kFalse : std::max(l, (*r)[k]);
  }
  return out;
}

Mask condition_mask(const SqlExpr& e, const Scope& scope) {
  Truth t = eval_condition(e, scope);
  for (auto& v : t) v = v == kTrue;
  return t;
}

// WHERE as a chain of ANDs of numeric columns against numbers: a row is
// kept exactly when every comparison holds, since false and unknown (a
// null) both drop it. Such a chain is evaluated a block of rows at a time,
// each comparison on the rows its predecessors left open, straight into
// the rows kept: no per-row truth values of the whole table.
struct Conjunct {
  const AnySeries* column;
  SqlBinaryOp op;
  double y;
};

// The comparisons of the chain in evaluation order (left to right), or
// nothing at the first part of another shape (nothing after it is looked
// up, so a fault further right is reported by the general path in turn).
bool collect_conjuncts(const SqlExpr& e, const Scope& scope, std::vector<Conjunct>& out) {
  const auto* b = e.as<SqlExpr::BinaryOp>();
  if (!b) return false;
  if (b->op == SqlBinaryOp::And)
    return collect_conjuncts(*b->left, scope, out) && collect_conjuncts(*b->right, scope, out);
  if (b->op == SqlBinaryOp::Or || b->op == SqlBinaryOp::Add || b->op == SqlBinaryOp::Sub ||
      b->op == SqlBinaryOp::Mul || b->op == SqlBinaryOp::Div)
    return false;
  const SqlExpr* col = b->left.get();
  SqlBinaryOp op = b->op;
  std::optional<double> y = number_literal(*b->right);
  if (!y) {
    y = number_literal(*b->left);
    col = b->right.get();
    op = mirrored(op);
  }
  if (!y || !is_column_ref(*col)) return false;
  const AnySeries& c = resolve_column(scope, *col);
  if (c.len() != scope.df.nrows() || c.is<Series<float>>()) return false;
  if (!visit_numeric(c, [](const auto&) {})) return false;
  out.push_back(Conjunct{&c, op, *y});
  return true;
}

// flags[p] for rows first .. first+len-1: with `all`, whether the comparison
// holds; otherwise it is tested only where flags[p] is still set. Null rows
// are cleared.
#if defined(__SSE2__)
// The 0/1 bytes of eight comparison bits, lowest bit first.
constexpr auto kByteFlags = [] {
  std::array<std::uint64_t, 256> t{};
  for (std::size_t m = 0; m < 256; ++m)
    for (std::size_t b = 0; b < 8; ++b) t[m] |= static_cast<std::uint64_t>((m >> b) & 1) << (8 * b);
  return t;
}();

// flags[p] = (d[p] op y) over a whole block of doubles, eight rows a step:
// the comparisons' sign masks gathered into eight bits, spread into bytes
// by a table. The same tests as the scalar loop (NaN as there).
template <SqlBinaryOp Op>
std::size_t flag_doubles(const double* d, double y, std::size_t len, std::uint8_t* flags) {
  const __m128d yy = _mm_set1_pd(y);
  const auto test = [&](const double* x) {
    const __m128d v = _mm_loadu_pd(x);
    if constexpr (Op == SqlBinaryOp::Eq) return _mm_and_pd(_mm_cmpnlt_pd(v, yy), _mm_cmpngt_pd(v, yy));
    else if constexpr (Op == SqlBinaryOp::NotEq) return _mm_or_pd(_mm_cmplt_pd(v, yy), _mm_cmpgt_pd(v, yy));
    else if constexpr (Op == SqlBinaryOp::Lt) return _mm_cmplt_pd(v, yy);
    else if constexpr (Op == SqlBinaryOp::LtEq) return _mm_cmpngt_pd(v, yy);
    else if constexpr (Op == SqlBinaryOp::Gt) return _mm_cmpgt_pd(v, yy);
    else return _mm_cmpnlt_pd(v, yy);
  };
  std::size_t p = 0;
  for (; p + 8 <= len; p += 8) {
    const unsigned bits = static_cast<unsigned>(_mm_movemask_pd(test(d + p))) |
                          static_cast<unsigned>(_mm_movemask_pd(test(d + p + 2))) << 2 |
                          static_cast<unsigned>(_mm_movemask_pd(test(d + p + 4))) << 4 |
                          static_cast<unsigned>(_mm_movemask_pd(test(d + p + 6))) << 6;
    std::memcpy(flags + p, &kByteFlags[bits], 8);
  }
  return p;
}

std::size_t flag_doubles(SqlBinaryOp op, const double* d, double y, std::size_t len, std::uint8_t* flags) {
  switch (op) {
    case SqlBinaryOp::Eq: return flag_doubles<SqlBinaryOp::Eq>(d, y, len, flags);
    case SqlBinaryOp::NotEq: return flag_doubles<SqlBinaryOp::NotEq>(d, y, len, flags);
    case SqlBinaryOp::Lt: return flag_doubles<SqlBinaryOp::Lt>(d, y, len, flags);
    case SqlBinaryOp::LtEq: return flag_doubles<SqlBinaryOp::LtEq>(d, y, len, flags);
    case SqlBinaryOp::Gt: return flag_doubles<SqlBinaryOp::Gt>(d, y, len, flags);
    default: return flag_doubles<SqlBinaryOp::GtEq>(d, y, len, flags);
  }
}
#endif

template <class T>
void flag_rows(const Series<T>& s, SqlBinaryOp op, double y, std::size_t first, std::size_t len, bool all,
               std::uint8_t* flags) {
  const T* d = s.data.data() + first;
  std::size_t done = 0;  // the rows the vector loop flagged
#if defined(__SSE2__)
  if constexpr (std::is_same_v<T, double>)
    if (all) done = flag_doubles(op, d, y, len, flags);
#endif
  const auto run = [&](auto holds_at) {
    if (all)
      for (std::size_t p = done; p < len; ++p) flags[p] = holds_at(static_cast<double>(d[p]));
    else
      for (std::size_t p = 0; p < len; ++p)
        if (flags[p]) flags[p] = holds_at(static_cast<double>(d[p]));
  };
  switch (op) {
    case SqlBinaryOp::Eq: run([y](double x) { return !(x < y) & !(x > y); }); break;
    case SqlBinaryOp::NotEq: run([y](double x) { return (x < y) | (x > y); }); break;
    case SqlBinaryOp::Lt: run([y](double x) { return x < y; }); break;
    case SqlBinaryOp::LtEq: run([y](double x) { return !(x > y); }); break;
    case SqlBinaryOp::Gt: run([y](double x) { return x > y; }); break;
    default: run([y](double x) { return !(x < y); }); break;
  }
  if (s.null_count() > 0)
    for (std::size_t p = 0; p < len; ++p)
      if (flags[p] && s.is_null(first + p)) flags[p] = 0;
}

// The rows a WHERE keeps: their positions while they are few, the mask of
// every row once they are not (positions cost eight bytes a row kept, the
// mask one a row).
struct Kept {
  std::optional<std::vector<std::size_t>> rows;
  std::optional<Mask> mask;
  std::size_t count = 0;
};

std::optional<Kept> kept_by_conjunction(const SqlExpr& e, const Scope& scope) {
  std::vector<Conjunct> parts;
  if (!collect_conjuncts(e, scope, parts)) return std::nullopt;
  const std::size_t n = scope.df.nrows();
  Kept kept;
  kept.rows.emplace();
  const std::size_t few = n / 32;
  constexpr std::size_t kBlock = 2048;
  std::uint8_t flags[kBlock];
  for (std::size_t first = 0; first < n; first += kBlock) {
    const std::size_t len = std::min(kBlock, n - first);
    std::size_t open = len;
    for (std::size_t k = 0; k < parts.size() && open > 0; ++k) {
      // Beyond one open row in eight a full pass over the block is cheaper than a branch per row.
      const bool all = k == 0 || open > len / 8;
      if (all && k > 0) {
        std::uint8_t more[kBlock];
        visit_numeric(*parts[k].column,
                      [&](const auto& s) { flag_rows(s, parts[k].op, parts[k].y, first, len, true, more); });
        for (std::size_t p = 0; p < len; ++p) flags[p] &= more[p];
      } else {
        visit_numeric(*parts[k].column,
                      [&](const auto& s) { flag_rows(s, parts[k].op, parts[k].y, first, len, all, flags); });
      }
      open = 0;
      for (std::size_t p = 0; p < len; ++p) open += flags[p];
    }
    if (open == 0) continue;
    kept.count += open;
    if (kept.mask) {
      std::copy(flags, flags + len, kept.mask->begin() + static_cast<std::ptrdiff_t>(first));
      continue;
    }
    for (std::size_t p = 0; p < len; ++p)
      if (flags[p]) kept.rows->push_back(first + p);
    if (kept.rows->size() > few) {
      kept.mask = series::buffer::zeroed<std::uint8_t>(n);
      for (const std::size_t i : *kept.rows) (*kept.mask)[i] = 1;
      kept.rows.reset();
    }
  }
  return kept;
}

// ---------------------------------------------------------------------------
// Projection without aggregates.

SeriesBox literal_column(const SqlLiteral& value, std::size_t n) {
  return std::visit(
      [&](const auto& x) -> SeriesBox {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::int64_t>)
          return std::make_unique<Series<std::int64_t>>("literal", std::vector<std::int64_t>(n, x));
        else if constexpr (std::is_same_v<X, double>)
          return std::make_unique<Series<double>>("literal", std::vector<double>(n, x));
        else if constexpr (std::is_same_v<X, std::string>) {
          series::StringData d;
          d.reserve(n, n * x.size());
          for (std::size_t i = 0; i < n; ++i) d.push_back(x);
          return std::make_unique<StringSeries>("literal", std::move(d));
        } else
          return std::make_unique<Series<std::int64_t>>(
              Series<std::int64_t>::with_nulls("literal", std::vector<std::int64_t>(n, 0), Mask(n, 1)));
      },
      value);
}

bool is_hidden(const Scope& scope, std::size_t j) {
  return scope.prov && j < scope.prov->hidden.size() && scope.prov->hidden[j];
}

// One column of a projection, known before any row is read: a column of the
// working frame or a literal, under its output name. Rows are chosen first
// (WHERE, ORDER BY with LIMIT) and only the chosen rows of the shown columns
// are ever copied.
struct OutputColumn {
  std::optional<std::size_t> source;
  const SqlLiteral* literal = nullptr;
  std::string name;
};

std::vector<OutputColumn> plan_projection(const std::vector<SelectItem>& items, const Scope& scope) {
  const DataFrame& df = scope.df;
  std::vector<OutputColumn> out;
  base::CancelCounter cancel;
  for (const SelectItem& item : items) {
    cancel.add(16);
    if (item.is_wildcard()) {
      for (std::size_t j = 0; j < df.ncols(); ++j)
        if (!is_hidden(scope, j)) out.push_back(OutputColumn{j, nullptr, std::string(df.columns()[j]->name())});
      continue;
    }
    const auto& [expr, alias] = *item.as_expr();
    OutputColumn col;
    if (is_column_ref(expr)) {
      const std::size_t j = resolve_index(scope, expr);
      col.source = j;
      // A join key read on its own side shows under its own name.
      col.name = is_hidden(scope, j) ? scope.prov->origins[j].column : std::string(df.columns()[j]->name());
    } else if (const auto* lit = expr.as<SqlExpr::Literal>()) {
      col.literal = &lit->value;
      col.name = "literal";
    } else if (const auto* f = expr.as<SqlExpr::Function>()) {
      fail("unknown aggregate function: " + f->name);
    } else {
      fail("unsupported expression in SELECT");
    }
    if (alias) col.name = *alias;
    out.push_back(std::move(col));
  }
  return out;
}

std::size_t count_true(const Mask& mask) {
  std::size_t count = 0;
  for (const std::uint8_t b : mask) count += b;
  return count;
}

// The projection over `rows` of `df`, or over the rows `mask` keeps, or over
// every row in order when neither is given. `owned` (every row only) holds
// the columns of `df` when they are the query's own intermediate result: a
// column shown once is then moved rather than copied.
DataFrame materialize(const std::vector<OutputColumn>& plan, const DataFrame& df,
                      const std::vector<std::size_t>* rows, const Mask* mask = nullptr,
                      std::vector<SeriesBox>* owned = nullptr) {
  const std::size_t all_rows = owned ? (owned->empty() ? 0 : owned->front()->len()) : df.nrows();
  const std::size_t n = rows ? rows->size() : mask ? count_true(*mask) : all_rows;
  std::vector<std::size_t> uses(owned ? owned->size() : 0, 0);
  for (const OutputColumn& c : plan)
    if (c.source && *c.source < uses.size()) ++uses[*c.source];
  std::vector<SeriesBox> cols;
  cols.reserve(plan.size());
  for (const OutputColumn& c : plan) {
    base::check_cancel();
    SeriesBox col;
    if (c.source && *c.source < uses.size() && uses[*c.source] == 1) {
      col = std::move((*owned)[*c.source]);
    } else if (c.source) {
      const AnySeries& from = owned ? *(*owned)[*c.source] : *df.columns()[*c.source];
      col = rows ? from.take_indices(*rows) : mask ? from.filter_mask(*mask) : from.clone_box();
    } else {
      col = literal_column(*c.literal, n);
    }
    if (col->name() != c.name) col->set_name(c.name);
    cols.push_back(std::move(col));
  }
  return DataFrame(std::move(cols));
}

// ---------------------------------------------------------------------------
// Aggregation.

// The per-group sums and counts of one column, which SUM and AVG of that
// column share: `sums` holds a std::vector<T> for the column's element type.
struct ColumnSums {
  const AnySeries* column;
  std::shared_ptr<void> sums;
  std::vector<std::size_t> counts;
};

struct Groups {
  std::vector<std::uint32_t> codes;  // group of every row
  std::uint32_t count = 0;
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> first_rows;
  mutable std::vector<ColumnSums> sums;  // filled as aggregates ask
};

Groups single_group(std::size_t n) {
  Groups g;
  g.codes.assign(n, 0);
  g.count = 1;
  g.sizes = {n};
  return g;
}

bool is_aggregate_name(std::string_view name) {
  return name == "SUM" || name == "AVG" || name == "MIN" || name == "MAX" || name == "COUNT";
}

template <class T>
SeriesBox result_column(const std::string& name, std::vector<T> values, Mask nulls, bool any_null) {
  if (!any_null) return std::make_unique<Series<T>>(name, std::move(values));
  return std::make_unique<Series<T>>(Series<T>::with_nulls(name, std::move(values), std::move(nulls)));
}

// SUM, AVG, MIN and MAX of one numeric column per group. Null rows are
// skipped. MIN, MAX and AVG give the column's element type (an integer mean
// lies between two of the values), SUM a 64-bit integer or the float type.
template <class T>
SeriesBox aggregate_typed(std::string_view func, const std::string& out_name, const Series<T>& s,
                          const Groups& g) {
  using Acc = group_sums::Acc<T>;
  const std::size_t n = std::min(g.codes.size(), s.data.size());
  std::vector<Acc> sums;
  std::vector<T> acc;
  std::vector<std::size_t> seen(g.count, 0);
  const bool has_nulls = s.null_count() > 0;
  const T* v = s.data.data();
  const std::uint32_t* code = g.codes.data();
  const bool summing = func == "SUM" || func == "AVG";
  const auto cached = std::find_if(g.sums.begin(), g.sums.end(), [&](const ColumnSums& c) { return c.column == &s; });
  if (summing && cached != g.sums.end()) {
    sums = *static_cast<const std::vector<Acc>*>(cached->sums.get());
    seen = cached->counts;
  } else if (summing) {
    sums = group_sums::by_group(s, code, n, g.count);
    if (!has_nulls && n == g.codes.size()) {
      seen = g.sizes;
    } else {
      for (std::size_t i = 0; i < n; ++i)
        if (!has_nulls || !s.is_null(i)) ++seen[code[i]];
    }
    g.sums.push_back(ColumnSums{&s, std::make_shared<std::vector<Acc>>(sums), seen});
  } else {
    acc.assign(g.count, T(0));
    const bool is_min = func == "MIN";
    for (std::size_t i = 0; i < n; ++i) {
      if (has_nulls && s.is_null(i)) continue;
      const std::uint32_t c = code[i];
      if (seen[c]++ == 0) acc[c] = v[i];
      else if (is_min ? v[i] < acc[c] : v[i] > acc[c]) acc[c] = v[i];
    }
  }
  // A group whose rows are all null has no value: null, as in GroupBy. A
  // group without rows (a whole empty table) keeps 0, and NaN for a float
  // AVG; an integer AVG has nothing to divide by there and is null too.
  Mask nulls(g.count, 0);
  bool any_null = false;
  for (std::size_t c = 0; c < g.count; ++c) {
    const bool no_value = seen[c] == 0 && (g.sizes[c] > 0 || (func == "AVG" && std::is_integral_v<T>));
    nulls[c] = no_value;
    any_null |= no_value;
  }
  if (func == "SUM") {
    std::vector<group_sums::Result<T>> out(g.count);
    for (std::size_t c = 0; c < g.count; ++c) out[c] = group_sums::checked<T>(sums[c]);
    return result_column(out_name, std::move(out), std::move(nulls), any_null);
  }
  if (func == "AVG") {
    acc.assign(g.count, T(0));
    for (std::size_t c = 0; c < g.count; ++c)
      if (!nulls[c]) acc[c] = group_sums::mean<T>(sums[c], seen[c]);
  }
  return result_column(out_name, std::move(acc), std::move(nulls), any_null);
}

// The column an aggregate's argument names.
const AnySeries& argument_column(const SqlExpr& arg, const Scope& scope, const std::string& name) {
  if (is_column_ref(arg)) return resolve_column(scope, arg);
  return scope.df.column(name);
}

SeriesBox aggregate_function(const SqlExpr::Function& f, const Scope& scope, const Groups& g) {
  const std::string& name = f.name;
  if (name == "COUNT") {
    std::vector<std::int64_t> counts(g.count, 0);
    if (f.args.size() == 1 && !f.args[0].is<SqlExpr::Star>()) {
      const std::string arg_name = expr_to_column_name(f.args[0]);
      const AnySeries& c = argument_column(f.args[0], scope, arg_name);
      // COUNT of a column counts its non-null rows.
      const std::size_t n = std::min(g.codes.size(), c.len());
      const bool has_nulls = c.null_count() > 0;
      for (std::size_t i = 0; i < n; ++i)
        if (!has_nulls || !c.is_null(i)) ++counts[g.codes[i]];
      return std::make_unique<Series<std::int64_t>>("COUNT(" + arg_name + ")", std::move(counts));
    }
    for (std::size_t c = 0; c < g.count; ++c) counts[c] = static_cast<std::int64_t>(g.sizes[c]);
    return std::make_unique<Series<std::int64_t>>("count", std::move(counts));
  }
  if (name != "SUM" && name != "AVG" && name != "MIN" && name != "MAX") fail("unknown aggregate function: " + name);
  if (f.args.size() != 1) fail(name + " requires exactly one argument");
  const std::string arg_name = expr_to_column_name(f.args[0]);
  const AnySeries& c = argument_column(f.args[0], scope, arg_name);
  const std::string out_name = name + "(" + arg_name + ")";
  SeriesBox result;
  const bool numeric = visit_numeric(c, [&](const auto& s) { result = aggregate_typed(name, out_name, s, g); });
  if (numeric) return result;
  const DType t = c.dtype();
  if (t != DType::Str && t != DType::Bool && t != DType::Categorical && t != DType::DateTime)
    throw FrameError::type_mismatch(dtype::display_name(t), "unknown");
  fail("cannot aggregate column of type " + std::string(dtype::display_name(t)));
}

// One GROUP BY expression: its name and, once looked up, its column.
struct GroupKey {
  std::string name;
  std::optional<std::size_t> column;
};

SeriesBox group_item(const SqlExpr& e, const Scope& scope, const Groups& g, const std::vector<GroupKey>& keys) {
  if (const auto* f = e.as<SqlExpr::Function>()) return aggregate_function(*f, scope, g);
  const GroupKey* key = nullptr;
  std::string out_name;
  if (const auto* c = e.as<SqlExpr::Column>()) {
    for (const GroupKey& k : keys)
      if (k.name == c->name) { key = &k; break; }
    if (!key) fail("column " + quoted(c->name) + " must appear in GROUP BY or be in an aggregate");
    out_name = c->name;
  } else if (const auto* q = e.as<SqlExpr::QualifiedColumn>(); q && scope.prov) {
    // A qualified name is a key when it denotes the same column as one.
    const std::size_t j = resolve_index(scope, e);
    for (const GroupKey& k : keys)
      if (k.column == j) { key = &k; break; }
    if (!key) fail("column " + quoted(q->column) + " must appear in GROUP BY or be in an aggregate");
    out_name = q->column;
  } else {
    fail("unsupported expression in GROUP BY projection");
  }
  const std::size_t j = key->column ? *key->column : column_index(scope.df, key->name);
  // The key's value is that of the group's first row, null included.
  SeriesBox col = scope.df.columns()[j]->take_indices(g.first_rows);
  col->set_name(out_name);
  return col;
}

DataFrame aggregate(const SelectStatement& st, const Scope& scope) {
  const std::size_t n = scope.df.nrows();
  const bool grouped = !st.group_by.empty();
  Groups g;
  std::vector<GroupKey> keys;
  if (grouped) {
    std::vector<const AnySeries*> key_cols;
    for (const SqlExpr& e : st.group_by) keys.push_back(GroupKey{expr_to_column_name(e), std::nullopt});
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const SqlExpr& e = st.group_by[k];
      try {
        keys[k].column = is_column_ref(e) ? resolve_index(scope, e) : column_index(scope.df, keys[k].name);
      } catch (const FrameError&) {
        // Without rows no key is read; a select item that names the key
        // still fails when it looks the column up.
        if (n > 0) throw;
        continue;
      }
      key_cols.push_back(scope.df.columns()[*keys[k].column].get());
    }
    auto f = dataframe::keys::factorize(key_cols, n);
    g.codes = std::move(f.codes);
    g.count = f.count;
    g.first_rows = dataframe::keys::first_rows(g.codes, g.count);
    g.sizes.assign(g.count, 0);
    for (const std::uint32_t c : g.codes) ++g.sizes[c];
  } else {
    g = single_group(n);
  }
  std::vector<SeriesBox> cols;
  for (const SelectItem& item : st.items) {
    if (item.is_wildcard())
      fail(grouped ? "SELECT * not supported with GROUP BY" : "SELECT * not supported with aggregate functions");
    const auto& [expr, alias] = *item.as_expr();
    SeriesBox col = grouped ? group_item(expr, scope, g, keys) : group_item(expr, scope, g, {});
    if (alias) col->set_name(*alias);
    cols.push_back(std::move(col));
  }
  DataFrame out(std::move(cols));
  if (st.having) out = out.filter(condition_mask(*st.having, Scope{out}));
  return out;
}

// ---------------------------------------------------------------------------
// FROM and JOIN.

const DataFrame& resolve_table(const TableRefs& tables, const std::string& name) {
  const auto it = tables.find(name);
  if (it == tables.end()) fail("table not found: " + quoted(name));
  return *it->second;
}

// Which side of a join a key operand belongs to: a qualifier names one of the
// tables joined so far or the table being joined; an unqualified operand
// keeps its written side.
bool on_left_side(const SqlExpr& operand, const Provenance& left, const TableRef& right, bool written_left) {
  const auto* q = operand.as<SqlExpr::QualifiedColumn>();
  if (!q) return written_left;
  bool in_left = false;
  for (const Source& s : left.sources) in_left = in_left || source_matches(s, q->table);
  const bool in_right = source_matches(Source{right.name, right.alias}, q->table);
  if (in_left && in_right) return written_left;
  if (in_left) return true;
  if (in_right) return false;
  if (find_source(left.sources, q->table)) return true;
  if (right.name == q->table) return false;
  fail("table not found: " + quoted(q->table));
}

struct Working {
  const DataFrame* df;
  std::optional<DataFrame> owned;
  Provenance prov;

  void replace(DataFrame next) {
    owned = std::move(next);
    df = &*owned;
  }
};

// A column name no table column can have.
std::string hidden_name(Provenance& p) {
  std::string name = "\x1f";
  name += std::to_string(p.hidden_count++);
  return name;
}

void add_hidden(DataFrame& frame, Provenance& p, SeriesBox column, Origin origin) {
  column->set_name(hidden_name(p));
  frame.add_column(std::move(column));
  p.origins.push_back(std::move(origin));
  p.hidden.push_back(1);
}

// ---------------------------------------------------------------------------
// Which columns a query reads after a join, so that a join gathers only those.

// The names a statement can look a column up by: unqualified names (column
// names, and the names of aggregate calls, which a column may carry) and
// qualified (table, column) pairs.
struct Names {
  std::vector<std::string> plain;
  std::vector<std::pair<std::string, std::string>> qualified;
};

void collect_names(const SqlExpr& e, Names& out) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, SqlExpr::Column>) {
          out.plain.push_back(n.name);
        } else if constexpr (std::is_same_v<N, SqlExpr::QualifiedColumn>) {
          out.qualified.emplace_back(n.table, n.column);
        } else if constexpr (std::is_same_v<N, SqlExpr::BinaryOp>) {
          collect_names(*n.left, out);
          collect_names(*n.right, out);
        } else if constexpr (std::is_same_v<N, SqlExpr::Not> || std::is_same_v<N, SqlExpr::IsNull>) {
          collect_names(*n.operand, out);
        } else if constexpr (std::is_same_v<N, SqlExpr::Function>) {
          try {
            out.plain.push_back(expr_to_column_name(e));
          } catch (const FrameError&) {
            // a call without a name is refused where it is evaluated
          }
          for (const SqlExpr& a : n.args) collect_names(a, out);
        }
      },
      e.node);
}

// The names read after join `k`: everything but the ON conditions, and the
// ON conditions of the later joins.
Names names_after_join(const SelectStatement& st, std::size_t k) {
  Names out;
  for (const SelectItem& item : st.items)
    if (const auto* e = item.as_expr()) collect_names(e->expr, out);
  if (st.where_clause) collect_names(*st.where_clause, out);
  for (const SqlExpr& e : st.group_by) collect_names(e, out);
  if (st.having) collect_names(*st.having, out);
  for (const OrderItem& o : st.order_by) collect_names(o.expr, out);
  for (std::size_t j = k + 1; j < st.joins.size(); ++j) collect_names(st.joins[j].on, out);
  return out;
}

// Whether a column of table `source` called `column` there may be looked
// up: by a qualified name whose qualifier may denote the table, or (not a
// hidden key) by a name it has now or will have, all of which start with
// `column` since joins only append "_left" or "_right".
bool is_read(const Names& names, const Source& source, const std::string& column, bool hidden) {
  for (const auto& [table, name] : names.qualified)
    if (name == column && ((source.alias && *source.alias == table) || source.name == table)) return true;
  if (hidden) return false;
  for (const std::string& name : names.plain)
    if (name.starts_with(column)) return true;
  return false;
}

// The columns join `clause` gathers for a query that reads `reads`, and the
// names its result would have with every column, which must not repeat.
dataframe::joins::ColumnChoice choose_columns(const Working& w, const DataFrame& right, const JoinClause& clause,
                                              const std::string& left_key, const std::string& right_key,
                                              const Names& reads, std::vector<std::string>& full_names) {
  dataframe::joins::ColumnChoice choice;
  const Provenance& p = w.prov;
  for (std::size_t j = 0; j < w.df->ncols(); ++j)
    choice.keep_left.push_back(is_read(reads, p.sources[p.origins[j].source], p.origins[j].column, p.hidden[j]));
  const Source table{clause.table.name, clause.table.alias};
  for (const auto& c : right.columns())
    choice.keep_right.push_back(is_read(reads, table, std::string(c->name()), false));
  choice.left_names = p.full_names;
  full_names.clear();
  for (const std::string& name : p.full_names) {
    bool clashes = false;
    if (name != left_key)
      for (const auto& c : right.columns()) clashes = clashes || (c->name() == name && name != right_key);
    full_names.push_back(clashes ? name + "_left" : name);
  }
  for (const auto& c : right.columns()) {
    const std::string name(c->name());
    if (name == right_key) continue;
    const bool clashes = std::find(p.full_names.begin(), p.full_names.end(), name) != p.full_names.end();
    full_names.push_back(clashes ? name + "_right" : name);
  }
  // The first name that occurs again later, as the whole result would report it.
  std::unordered_map<std::string_view, std::size_t> uses;
  bool repeated = false;
  for (const std::string& name : full_names) repeated |= ++uses[name] > 1;
  if (repeated)
    for (const std::string& name : full_names)
      if (uses[name] > 1) throw FrameError::duplicate_column_name(name);
  return choice;
}

// `reads`: what the query reads after this join; null when it reads every
// column (SELECT *).
void join_one(Working& w, const JoinClause& clause, const TableRefs& tables, const Names* reads) {
  const DataFrame& right = resolve_table(tables, clause.table.name);
  const auto* on = clause.on.as<SqlExpr::BinaryOp>();
  if (!on) fail("JOIN ON must be a simple equality condition");
  if (on->op != SqlBinaryOp::Eq) fail("JOIN ON condition must use = operator");
  const SqlExpr* l = on->left.get();
  const SqlExpr* r = on->right.get();
  if (!is_column_ref(*l) || !is_column_ref(*r)) fail("JOIN ON operand must be a column reference");
  const bool l_left = on_left_side(*l, w.prov, clause.table, true);
  const bool r_left = on_left_side(*r, w.prov, clause.table, false);
  if (l_left == r_left) fail("JOIN ON must compare a column of each joined table");
  if (!l_left) std::swap(l, r);

  const std::size_t left_key = resolve_index(Scope{*w.df, &w.prov}, *l);
  const std::string left_name(w.df->columns()[left_key]->name());
  const auto* rq = r->as<SqlExpr::QualifiedColumn>();
  const std::string right_name = rq ? rq->column : std::get<SqlExpr::Column>(r->node).name;
  const AnySeries& right_key = right.column(right_name);

  std::optional<dataframe::joins::ColumnChoice> choice;
  std::vector<std::string> full_names;
  if (reads) {
    choice = choose_columns(w, right, clause, left_name, right_name, *reads, full_names);
    // A frame without columns has no rows: a query that reads no column
    // (COUNT(*), a literal) still counts the joined rows through the key.
    const auto any = [](const std::vector<std::uint8_t>& keep) {
      return std::find(keep.begin(), keep.end(), 1) != keep.end();
    };
    if (!any(choice->keep_left) && !any(choice->keep_right)) choice->keep_left[left_key] = 1;
  }

  // ON a = b is never true where either key is null.
  auto joined = dataframe::joins::join_with_rows(*w.df, right, {left_name}, {right_name}, clause.join_type,
                                                 dataframe::joins::NullKeys::NeverMatch, true,
                                                 choice ? &*choice : nullptr);

  // The join keeps the left columns in place and appends the right ones
  // except the key, so the origins follow the same order.
  const Origin left_origin = w.prov.origins[left_key];
  Provenance& p = w.prov;
  if (choice) {
    std::size_t at = 0;
    for (std::size_t j = 0; j < p.origins.size(); ++j) {
      if (!choice->keep_left[j]) continue;
      p.origins[at] = p.origins[j];
      p.hidden[at++] = p.hidden[j];
    }
    p.origins.resize(at);
    p.hidden.resize(at);
    p.full_names = std::move(full_names);
  }
  const std::size_t source = p.sources.size();
  p.sources.push_back(Source{clause.table.name, clause.table.alias});
  for (std::size_t j = 0; j < right.ncols(); ++j) {
    const auto& c = right.columns()[j];
    if (c->name() == right_name || (choice && !choice->keep_right[j])) continue;
    p.origins.push_back(Origin{source, std::string(c->name())});
    p.hidden.push_back(0);
  }
  base::ensure(p.origins.size() == joined.frame.ncols(), "join keeps every chosen non-key column");
  DataFrame frame = std::move(joined.frame);
  const bool right_only_rows = clause.join_type == JoinType::Right || clause.join_type == JoinType::Outer;
  if (right_only_rows && (!reads || is_read(*reads, p.sources[left_origin.source], left_origin.column, true)))
    add_hidden(frame, p, joined.left_column(*w.df->columns()[left_key]), left_origin);
  if (!reads || is_read(*reads, p.sources[source], right_name, true))
    add_hidden(frame, p, joined.right_column(right_key), Origin{source, right_name});
  w.replace(std::move(frame));
}

// ---------------------------------------------------------------------------
// ORDER BY with a small LIMIT.

// The first `limit` candidate rows in ORDER BY order (see dataframe::order::top_rows).
std::optional<std::vector<std::size_t>> top_rows(const std::vector<const AnySeries*>& cols,
                                                 const std::vector<OrderItem>& order,
                                                 const std::vector<std::size_t>* rows, std::size_t n,
                                                 std::size_t limit) {
  std::vector<dataframe::order::SortKey> keys;
  for (std::size_t k = 0; k < cols.size(); ++k) keys.push_back({cols[k], order[k].ascending});
  return dataframe::order::top_rows(keys, rows, n, limit);
}

// The result column an ORDER BY key names. A qualified name denotes a column
// of the tables; where a select item shows that very column, the key is that
// item's result column, whatever name the join gave it (v_left after a
// self-join). Otherwise the key is looked up by its column name.
std::string order_key_name(const SqlExpr& e, const std::vector<SelectItem>& items, const Scope& scope,
                           const std::vector<OutputColumn>& result) {
  std::string name = expr_to_column_name(e);
  if (!e.is<SqlExpr::QualifiedColumn>() || !scope.prov) return name;
  std::size_t target = 0;
  try {
    target = resolve_index(scope, e);
  } catch (const FrameError&) {
    return name;
  }
  std::size_t pos = 0;
  for (const SelectItem& item : items) {
    if (item.is_wildcard()) {
      for (std::size_t j = 0; j < scope.df.ncols(); ++j) {
        if (is_hidden(scope, j)) continue;
        if (j == target && pos < result.size()) return result[pos].name;
        ++pos;
      }
      continue;
    }
    const SqlExpr& x = item.as_expr()->expr;
    if (is_column_ref(x) && resolve_index(scope, x) == target && pos < result.size()) return result[pos].name;
    ++pos;
  }
  return name;
}

// A result whose names repeat cannot be built; it fails before any ORDER BY
// key is looked at, naming the first name that occurs again later.
void check_unique_names(const std::vector<OutputColumn>& plan) {
  std::unordered_map<std::string_view, std::size_t> uses;
  bool repeated = false;
  base::CancelCounter cancel;
  for (const OutputColumn& c : plan) {
    cancel.add(16);
    repeated |= ++uses[c.name] > 1;
  }
  if (!repeated) return;
  for (const OutputColumn& c : plan)
    if (uses[c.name] > 1) throw FrameError::duplicate_column_name(c.name);
}

// The ORDER BY keys of a projection as the columns of the working frame they
// show; nothing when a key is a literal or names no result column.
std::optional<std::vector<const AnySeries*>> projected_keys(const std::vector<OutputColumn>& plan,
                                                            const std::vector<std::string>& key_names,
                                                            const DataFrame& df) {
  std::vector<const AnySeries*> cols;
  for (const std::string& key : key_names) {
    const auto it = std::find_if(plan.begin(), plan.end(), [&](const OutputColumn& c) { return c.name == key; });
    if (it == plan.end() || !it->source) return std::nullopt;
    cols.push_back(df.columns()[*it->source].get());
  }
  return cols;
}

std::vector<std::size_t> selected_rows(const Mask& mask) {
  std::vector<std::size_t> rows;
  rows.reserve(count_true(mask));
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) rows.push_back(i);
  return rows;
}

// ORDER BY with a LIMIT well below the row count takes the partial order.
bool small_limit(const SelectStatement& st, std::size_t nrows) {
  return !st.order_by.empty() && st.limit && *st.limit < nrows / 4;
}

DataFrame sort_and_limit(DataFrame result, const SelectStatement& st, const std::vector<std::string>& key_names) {
  for (std::size_t k = st.order_by.size(); k-- > 0;) result = result.sort_by(key_names[k], st.order_by[k].ascending);
  if (st.limit && *st.limit < result.nrows()) result = result.head(static_cast<std::size_t>(*st.limit));
  return result;
}

DataFrame take_all(const DataFrame& df, const std::vector<std::size_t>& rows) {
  std::vector<SeriesBox> cols;
  for (const auto& c : df.columns()) {
    base::check_cancel();
    cols.push_back(c->take_indices(rows));
  }
  return DataFrame(std::move(cols));
}

DataFrame run_aggregate(const SelectStatement& st, Working& w) {
  if (st.where_clause) w.replace(w.df->filter(condition_mask(*st.where_clause, Scope{*w.df, &w.prov})));
  DataFrame result = aggregate(st, Scope{*w.df, &w.prov});
  // Last key first, the order in which the stable sorts apply them.
  std::vector<std::string> key_names(st.order_by.size());
  for (std::size_t k = st.order_by.size(); k-- > 0;) key_names[k] = expr_to_column_name(st.order_by[k].expr);
  if (small_limit(st, result.nrows())) {
    // Looked up last key first, so that a missing key fails as the sorts would.
    std::vector<const AnySeries*> cols(key_names.size());
    for (std::size_t k = key_names.size(); k-- > 0;) cols[k] = &result.column(key_names[k]);
    if (auto rows = top_rows(cols, st.order_by, nullptr, result.nrows(), static_cast<std::size_t>(*st.limit)))
      return take_all(result, *rows);
  }
  return sort_and_limit(std::move(result), st, key_names);
}

DataFrame run_projection(const SelectStatement& st, Working& w) {
  const Scope scope{*w.df, &w.prov};
  std::optional<Mask> keep;
  std::optional<std::vector<std::size_t>> kept_rows;  // the rows WHERE keeps, when few
  std::size_t kept_count = 0;
  if (st.where_clause) {
    if (auto kept = kept_by_conjunction(*st.where_clause, scope)) {
      keep = std::move(kept->mask);
      kept_rows = std::move(kept->rows);
      kept_count = kept->count;
    } else {
      keep = condition_mask(*st.where_clause, scope);
      kept_count = count_true(*keep);
    }
  }
  const std::vector<OutputColumn> plan = plan_projection(st.items, scope);
  check_unique_names(plan);
  std::vector<std::string> key_names(st.order_by.size());
  for (std::size_t k = st.order_by.size(); k-- > 0;)
    key_names[k] = order_key_name(st.order_by[k].expr, st.items, scope, plan);
  const bool filtered = keep || kept_rows;
  const std::size_t nrows = plan.empty() ? 0 : filtered ? kept_count : w.df->nrows();
  if (small_limit(st, nrows)) {
    if (const auto cols = projected_keys(plan, key_names, *w.df)) {
      std::optional<std::vector<std::size_t>> rows = std::move(kept_rows);
      if (keep) rows = selected_rows(*keep);
      const std::vector<std::size_t>* candidates = rows ? &*rows : nullptr;
      if (auto top = top_rows(*cols, st.order_by, candidates, nrows, static_cast<std::size_t>(*st.limit)))
        return materialize(plan, *w.df, &*top);
      if (rows && !keep) kept_rows = std::move(rows);
    }
  }
  if (st.order_by.empty() && st.limit && *st.limit < nrows) {
    // LIMIT without ORDER BY: the first rows kept, and only they are copied.
    const auto limit = static_cast<std::size_t>(*st.limit);
    std::vector<std::size_t> first;
    first.reserve(limit);
    if (kept_rows) {
      first.assign(kept_rows->begin(), kept_rows->begin() + static_cast<std::ptrdiff_t>(limit));
    } else {
      for (std::size_t i = 0; first.size() < limit; ++i)
        if (!keep || (*keep)[i]) first.push_back(i);
    }
    return materialize(plan, *w.df, &first);
  }
  if (kept_rows) return sort_and_limit(materialize(plan, *w.df, &*kept_rows), st, key_names);
  if (!keep && w.owned) {
    // Nothing reads the working frame after this: its columns move into the result.
    std::vector<SeriesBox> owned = std::move(*w.owned).release_columns();
    return sort_and_limit(materialize(plan, *w.df, nullptr, nullptr, &owned), st, key_names);
  }
  return sort_and_limit(materialize(plan, *w.df, nullptr, keep ? &*keep : nullptr), st, key_names);
}

}  // namespace

std::string expr_to_column_name(const SqlExpr& expr) {
  if (const auto* c = expr.as<SqlExpr::Column>()) return c->name;
  if (const auto* q = expr.as<SqlExpr::QualifiedColumn>()) return q->column;
  if (const auto* f = expr.as<SqlExpr::Function>()) {
    if (f->args.empty() || (f->args.size() == 1 && f->args[0].is<SqlExpr::Star>())) return f->name + "(*)";
    if (f->args.size() == 1) return f->name + "(" + expr_to_column_name(f->args[0]) + ")";
    fail("cannot derive column name from multi-arg function");
  }
  fail("expected a column name");
}

bool expr_has_aggregate(const SqlExpr& expr) {
  if (const auto* b = expr.as<SqlExpr::BinaryOp>()) return expr_has_aggregate(*b->left) || expr_has_aggregate(*b->right);
  if (const auto* n = expr.as<SqlExpr::Not>()) return expr_has_aggregate(*n->operand);
  if (const auto* f = expr.as<SqlExpr::Function>()) return is_aggregate_name(f->name);
  return false;
}

Mask eval_expr_to_bool_mask(const SqlExpr& condition, const DataFrame& frame) {
  return condition_mask(condition, Scope{frame});
}

DataFrame execute(const SelectStatement& st, const TableMap& tables) {
  TableRefs refs;
  for (const auto& [name, df] : tables) refs.emplace(name, &df);
  return execute(st, refs);
}

DataFrame execute(const SelectStatement& st, const TableRefs& tables) {
  if (st.from.empty()) fail("SELECT requires at least one table in FROM");
  // A comma list would mean a cross product; say so rather than silently
  // reading only the first table.
  if (st.from.size() > 1) fail("FROM accepts one table; combine tables with JOIN ... ON");

  Working w{&resolve_table(tables, st.from[0].name), std::nullopt, {}};
  w.prov.sources.push_back(Source{st.from[0].name, st.from[0].alias});
  for (const auto& c : w.df->columns()) w.prov.origins.push_back(Origin{0, std::string(c->name())});
  w.prov.hidden.assign(w.prov.origins.size(), 0);

  for (const auto& c : w.df->columns()) w.prov.full_names.emplace_back(c->name());
  bool every_column = false;
  for (const SelectItem& item : st.items) every_column = every_column || item.is_wildcard();
  for (std::size_t k = 0; k < st.joins.size(); ++k) {
    const Names reads = every_column ? Names{} : names_after_join(st, k);
    join_one(w, st.joins[k], tables, every_column ? nullptr : &reads);
  }

  bool aggregating = !st.group_by.empty() || st.having.has_value();
  for (const SelectItem& item : st.items)
    if (const auto* e = item.as_expr(); e && expr_has_aggregate(e->expr)) aggregating = true;
  // HAVING without GROUP BY makes the whole table one group.
  return aggregating ? run_aggregate(st, w) : run_projection(st, w);
}

}  // namespace ondrel_frame::sql
