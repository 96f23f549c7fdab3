// Equality hash joins of two frames.
//
// Keys match when their cell texts are equal, tuple by tuple; see internal/key_codes.hpp
// for how that is decided without formatting cells. A null key matches only a
// null key. Result rows: the left-driven rows in left order, each followed by
// its right partners in ascending right order; then, for right and outer
// joins, the right rows that found no partner, in right order.
#include <algorithm>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/dataframe/internal/join_rows.hpp"
#include "ondrel_frame/dataframe/internal/key_codes.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/string.hpp"

namespace ondrel_frame::dataframe {
namespace {

using series::AnySeries;
using series::Mask;
using series::OptionalIndex;
using series::Series;
using series::StringSeries;

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

template <class S>
std::optional<Mask> joined_mask(const S& a, const S& b) {
  if (!a.null_mask && !b.null_mask) return std::nullopt;
  Mask m = a.null_mask ? *a.null_mask : Mask(a.len(), 0);
  if (b.null_mask) {
    m.insert(m.end(), b.null_mask->begin(), b.null_mask->end());
  } else {
    m.resize(m.size() + b.len(), 0);
  }
  return m;
}

// The rows of `a` followed by those of `b`, both of the concrete type S.
template <class S>
SeriesBox concat_typed(const S& a, const S& b, std::string_view name) {
  if constexpr (std::is_same_v<S, StringSeries>) {
    series::StringData data;
    data.reserve(a.len() + b.len(), a.data.bytes().size() + b.data.bytes().size());
    for (std::string_view s : a.data) data.push_back(s);
    for (std::string_view s : b.data) data.push_back(s);
    auto mask = joined_mask(a, b);
    if (!mask) return std::make_unique<StringSeries>(name, std::move(data));
    return std::make_unique<StringSeries>(StringSeries::with_nulls(name, std::move(data), *mask));
  } else {
    auto values = a.data;
    values.insert(values.end(), b.data.begin(), b.data.end());
    auto mask = joined_mask(a, b);
    if (!mask) return std::make_unique<S>(name, std::move(values));
    return std::make_unique<S>(S::with_nulls(name, std::move(values), *mask));
  }
}

template <class S>
SeriesBox try_concat(const AnySeries& a, const AnySeries& b, std::string_view name) {
  const S* x = a.as<S>();
  const S* y = b.as<S>();
  if (x == nullptr || y == nullptr) return nullptr;
  return concat_typed(*x, *y, name);
}

// Rows of `a` then rows of `b`. Columns of one type keep it; otherwise both
// sides are shown as text, which is how the keys were matched.
SeriesBox concat_columns(const AnySeries& a, const AnySeries& b, std::string_view name) {
  SeriesBox out;
  if (a.dtype() == b.dtype()) {
    switch (a.dtype()) {
      case DType::F64: out = try_concat<Series<double>>(a, b, name); break;
      case DType::F32: out = try_concat<Series<float>>(a, b, name); break;
      case DType::I64: out = try_concat<Series<std::int64_t>>(a, b, name); break;
      case DType::I32: out = try_concat<Series<std::int32_t>>(a, b, name); break;
      case DType::I16: out = try_concat<Series<std::int16_t>>(a, b, name); break;
      case DType::I8: out = try_concat<Series<std::int8_t>>(a, b, name); break;
      case DType::U64: out = try_concat<Series<std::uint64_t>>(a, b, name); break;
      case DType::U32: out = try_concat<Series<std::uint32_t>>(a, b, name); break;
      case DType::U16: out = try_concat<Series<std::uint16_t>>(a, b, name); break;
      case DType::U8: out = try_concat<Series<std::uint8_t>>(a, b, name); break;
      case DType::Str: out = try_concat<StringSeries>(a, b, name); break;
      default: break;
    }
  }
  if (out) return out;
  series::StringData data;
  Mask nulls;
  bool any_null = false;
  for (const AnySeries* c : {&a, &b}) {
    for (std::size_t i = 0; i < c->len(); ++i) {
      const bool null = c->is_null(i);
      data.push_back(null ? std::string() : c->display_value(i));
      nulls.push_back(null);
      any_null |= null;
    }
  }
  if (!any_null) return std::make_unique<StringSeries>(name, std::move(data));
  return std::make_unique<StringSeries>(StringSeries::with_nulls(name, std::move(data), nulls));
}

SeriesBox take_rows(const AnySeries& c, const std::vector<std::size_t>& rows,
                    const std::vector<OptionalIndex>& optional_rows, bool use_optional) {
  return use_optional ? c.take_optional(optional_rows) : c.take_indices(rows);
}

// Marks a left-driven row without a right partner.
constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

// The rows of the result, as positions in the two tables.
struct RowPairs {
  // The left-driven rows: left row and its right partner (kAbsent where none).
  std::vector<std::size_t> lrows;
  // The right row of every result row: the partners above, then `extra`.
  std::vector<std::size_t> rrows;
  std::vector<std::size_t> extra;  // right rows without a partner, in right order
  bool right_absent = false;       // some left-driven row has no partner
};

void add_unmatched_left(RowPairs& p, std::size_t l) {
  p.lrows.push_back(l);
  p.rrows.push_back(kAbsent);
  p.right_absent = true;
}

// Right keys numbered 0, 1, 2, ... in row order are all distinct: the
// partner of code c is right row c, and no partner lists are needed.
bool right_keys_are_row_numbers(const keys::JointCodes& codes, std::size_t nr) {
  if (codes.count != nr) return false;
  for (std::size_t r = 0; r < nr; ++r) {
    if (codes.right[r] != r) return false;
  }
  return true;
}

// `code_matched[c]` is set for every code some left row has.
void pair_with_row_numbers(RowPairs& p, std::vector<std::uint8_t>& code_matched, const keys::JointCodes& codes,
                           bool keep_left) {
  const std::size_t nl = codes.left.size();
  p.lrows.reserve(nl);
  p.rrows.reserve(nl);
  for (std::size_t l = 0; l < nl; ++l) {
    const std::uint32_t c = codes.left[l];
    if (c != keys::kNoCode) {
      code_matched[c] = 1;
      p.lrows.push_back(l);
      p.rrows.push_back(c);
    } else if (keep_left) {
      add_unmatched_left(p, l);
    }
  }
}

// `row_bytes` is what one result row will cost, for the memory check.
void pair_with_partner_lists(RowPairs& p, std::vector<std::uint8_t>& code_matched,
                             const keys::JointCodes& codes, bool keep_left, std::uint64_t row_bytes) {
  const std::size_t nl = codes.left.size();
  const keys::RowsByCode partners = keys::rows_by_code(codes.right, codes.count);
  std::uint64_t driven = 0;  // at most 2^32 * 2^32: no overflow
  for (std::size_t l = 0; l < nl; ++l) {
    const std::uint32_t c = codes.left[l];
    if (c != keys::kNoCode) driven += partners.offsets[c + 1] - partners.offsets[c];
    else if (keep_left) ++driven;
  }
  keys::check_fits_memory(driven, row_bytes);
  p.lrows.reserve(driven);
  p.rrows.reserve(driven);
  base::CancelCounter cancel;
  for (std::size_t l = 0; l < nl; ++l) {
    const std::uint32_t c = codes.left[l];
    if (c != keys::kNoCode) {
      code_matched[c] = 1;
      cancel.add(1 + partners.offsets[c + 1] - partners.offsets[c]);
      for (std::size_t k = partners.offsets[c]; k < partners.offsets[c + 1]; ++k) {
        p.lrows.push_back(l);
        p.rrows.push_back(partners.rows[k]);
      }
    } else if (keep_left) {
      add_unmatched_left(p, l);
    }
  }
}

RowPairs pair_rows(const keys::JointCodes& codes, JoinType how, std::uint64_t row_bytes) {
  const bool keep_left = how == JoinType::Left || how == JoinType::Outer;
  const bool keep_right = how == JoinType::Right || how == JoinType::Outer;
  const std::size_t nr = codes.right.size();
  RowPairs p;
  std::vector<std::uint8_t> code_matched(codes.count, 0);
  if (right_keys_are_row_numbers(codes, nr)) pair_with_row_numbers(p, code_matched, codes, keep_left);
  else pair_with_partner_lists(p, code_matched, codes, keep_left, row_bytes);
  if (keep_right) {
    for (std::size_t r = 0; r < nr; ++r) {
      if (!code_matched[codes.right[r]]) p.extra.push_back(r);
    }
  }
  p.rrows.insert(p.rrows.end(), p.extra.begin(), p.extra.end());
  return p;
}

// Every left row exactly once and in order: the left columns are copies.
bool takes_left_unchanged(const RowPairs& p, std::size_t nl) {
  const auto& lrows = p.lrows;
  return p.extra.empty() && lrows.size() == nl && (nl == 0 || lrows.back() == nl - 1) &&
         std::adjacent_find(lrows.begin(), lrows.end(),
                            [](std::size_t a, std::size_t b) { return b != a + 1; }) == lrows.end();
}

// How the columns of each side are gathered: plain row positions, or optional
// ones (only where some row of that side is absent).
struct Gather {
  const RowPairs& pairs;
  bool left_identity = false;
  std::vector<OptionalIndex> lopt, ropt;

  Gather(const RowPairs& p, std::size_t nl) : pairs(p), left_identity(takes_left_unchanged(p, nl)) {
    if (!p.extra.empty()) {
      lopt.reserve(p.lrows.size() + p.extra.size());
      for (std::size_t l : p.lrows) lopt.emplace_back(l);
      lopt.resize(p.lrows.size() + p.extra.size());
    }
    if (p.right_absent) {
      ropt.reserve(p.rrows.size());
      for (std::size_t r : p.rrows) ropt.push_back(r == kAbsent ? OptionalIndex() : OptionalIndex(r));
    }
  }

  // One column at a time: a long gather can be stopped between columns.
  SeriesBox left(const AnySeries& c) const {
    base::check_cancel();
    if (left_identity) return c.clone_box();
    return take_rows(c, pairs.lrows, lopt, !pairs.extra.empty());
  }
  SeriesBox right(const AnySeries& c) const {
    base::check_cancel();
    return take_rows(c, pairs.rrows, ropt, pairs.right_absent);
  }
};

// The left columns: keys (completed by the right-only rows' own key values)
// and the others, renamed with "_left" where a right non-key column has the name.
bool kept(const std::vector<std::uint8_t>* keep, std::size_t j) { return keep == nullptr || (*keep)[j]; }

void add_left_columns(std::vector<SeriesBox>& out, const Gather& g, const DataFrame& left,
                      const DataFrame& right, const std::vector<std::string>& left_on,
                      const std::vector<std::string>& right_on,
                      const std::vector<const AnySeries*>& rkeys, const std::vector<std::uint8_t>* keep) {
  for (std::size_t j = 0; j < left.ncols(); ++j) {
    if (!kept(keep, j)) continue;
    const SeriesBox& c = left.columns()[j];
    const std::string_view name = c->name();
    const auto key_at = std::find(left_on.begin(), left_on.end(), name);
    if (key_at != left_on.end()) {
      if (g.pairs.extra.empty()) {
        out.push_back(g.left(*c));
      } else {
        const AnySeries& rkey = *rkeys[static_cast<std::size_t>(key_at - left_on.begin())];
        out.push_back(concat_columns(*c->take_indices(g.pairs.lrows), *rkey.take_indices(g.pairs.extra), name));
      }
      continue;
    }
    SeriesBox taken = g.left(*c);
    bool clashes = false;
    for (const SeriesBox& rc : right.columns()) {
      if (rc->name() == name && !contains(right_on, name)) clashes = true;
    }
    if (clashes) taken->set_name(std::string(name) + "_left");
    out.push_back(std::move(taken));
  }
}

// The right non-key columns, renamed with "_right" where a left column has the name.
void add_right_columns(std::vector<SeriesBox>& out, const Gather& g, const DataFrame& left,
                       const DataFrame& right, const std::vector<std::string>& right_on,
                       const joins::ColumnChoice* choice) {
  const bool named = choice != nullptr && !choice->left_names.empty();
  for (std::size_t j = 0; j < right.ncols(); ++j) {
    const SeriesBox& rc = right.columns()[j];
    const std::string_view name = rc->name();
    if (contains(right_on, name) || !kept(choice ? &choice->keep_right : nullptr, j)) continue;
    SeriesBox taken = g.right(*rc);
    const bool clashes = named ? contains(choice->left_names, name) : left.find_column(name) != nullptr;
    if (clashes) taken->set_name(std::string(name) + "_right");
    out.push_back(std::move(taken));
  }
}

}  // namespace

DataFrame DataFrame::join(const DataFrame& right, const std::vector<std::string>& on,
                          JoinType how) const {
  return join_on(right, on, on, how);
}

DataFrame DataFrame::join_on(const DataFrame& right, const std::vector<std::string>& left_on,
                             const std::vector<std::string>& right_on, JoinType how) const {
  return joins::join_with_rows(*this, right, left_on, right_on, how, joins::NullKeys::Match, false).frame;
}

namespace joins {
namespace {

bool has_null_key(const std::vector<const AnySeries*>& keys, const std::vector<std::uint8_t>& nullable, std::size_t i) {
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (nullable[k] && keys[k]->is_null(i)) return true;
  return false;
}

// A key tuple holding a null matches nothing: such left rows lose their
// partner code, and such right rows each get a code of their own, which no
// left row has.
void unmatch_null_keys(keys::JointCodes& codes, const std::vector<const AnySeries*>& lkeys,
                       const std::vector<const AnySeries*>& rkeys) {
  std::vector<std::uint8_t> lnull, rnull;
  for (const AnySeries* c : lkeys) lnull.push_back(c->null_count() > 0);
  for (const AnySeries* c : rkeys) rnull.push_back(c->null_count() > 0);
  for (std::size_t l = 0; l < codes.left.size(); ++l)
    if (has_null_key(lkeys, lnull, l)) codes.left[l] = keys::kNoCode;
  for (std::size_t r = 0; r < codes.right.size(); ++r)
    if (has_null_key(rkeys, rnull, r)) codes.right[r] = codes.count++;
}

SeriesBox rows_of(const AnySeries& c, const std::vector<std::size_t>& rows, bool absent) {
  if (!absent) return c.take_indices(rows);
  std::vector<OptionalIndex> opt(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i] != kAbsentRow) opt[i] = rows[i];
  return c.take_optional(opt);
}

}  // namespace

SeriesBox JoinedRows::left_column(const AnySeries& c) const { return rows_of(c, left_rows, left_absent); }
SeriesBox JoinedRows::right_column(const AnySeries& c) const { return rows_of(c, right_rows, right_absent); }

JoinedRows join_with_rows(const DataFrame& left, const DataFrame& right, const std::vector<std::string>& left_on,
                          const std::vector<std::string>& right_on, JoinType how, NullKeys nulls, bool with_rows,
                          const ColumnChoice* choice) {
  if (left_on.size() != right_on.size())
    throw FrameError::join_key_mismatch(left_on.size(), right_on.size());
  std::vector<const AnySeries*> lkeys, rkeys;
  for (const std::string& name : left_on) lkeys.push_back(&left.column(name));
  for (const std::string& name : right_on) rkeys.push_back(&right.column(name));

  keys::JointCodes codes = keys::factorize_joint(lkeys, left.nrows(), rkeys, right.nrows());
  if (nulls == NullKeys::NeverMatch) unmatch_null_keys(codes, lkeys, rkeys);
  // Two positions per result row while pairing, and at least one value per column later.
  const std::uint64_t row_bytes = 2 * sizeof(std::size_t) + 8 * (left.ncols() + right.ncols());
  RowPairs pairs = pair_rows(codes, how, row_bytes);
  const Gather gather(pairs, left.nrows());

  std::vector<SeriesBox> out;
  add_left_columns(out, gather, left, right, left_on, right_on, rkeys, choice ? &choice->keep_left : nullptr);
  add_right_columns(out, gather, left, right, right_on, choice);

  JoinedRows result{DataFrame(std::move(out)), {}, {}};
  if (!with_rows) return result;
  static_assert(kAbsent == kAbsentRow);
  const std::size_t rows = pairs.rrows.size();
  result.left_absent = !pairs.extra.empty();
  result.right_absent = pairs.right_absent;
  result.left_rows = std::move(pairs.lrows);
  result.left_rows.resize(rows, kAbsentRow);
  result.right_rows = std::move(pairs.rrows);
  return result;
}

}  // namespace joins

}  // namespace ondrel_frame::dataframe
