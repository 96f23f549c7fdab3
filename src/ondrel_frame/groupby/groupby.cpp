#include "ondrel_frame/groupby/groupby.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/cancel.hpp"
#include "base/fault.hpp"
#include "ondrel_frame/dataframe/internal/group_sums.hpp"
#include "ondrel_frame/dataframe/internal/key_codes.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/string.hpp"
#include "ondrel_frame/series/text.hpp"

namespace ondrel_frame::groupby {

using dataframe::DataFrame;
using dataframe::SeriesBox;
using series::AnySeries;
using series::Mask;
using series::Series;
using series::StringSeries;

std::optional<AggFunc> agg_func_named(std::string_view name) noexcept {
  static constexpr std::pair<std::string_view, AggFunc> kNames[] = {
      {"sum", AggFunc::Sum},     {"mean", AggFunc::Mean},   {"min", AggFunc::Min},  {"max", AggFunc::Max},
      {"count", AggFunc::Count}, {"first", AggFunc::First}, {"last", AggFunc::Last}};
  for (const auto& [text, func] : kNames)
    if (name == text) return func;
  return std::nullopt;
}

AggFunc parse_agg_func(std::string_view name) {
  if (auto func = agg_func_named(name)) return *func;
  throw FrameError::refused("agg_func must be 'sum', 'mean', 'min', 'max', 'count', 'first', or 'last'");
}

void check_keys(const DataFrame& df, const std::vector<std::string>& by) {
  for (const auto& name : by)
    if (!df.find_column(name)) throw FrameError::column_not_found(name);
}

DataFrame agg_all_as_of(const DataFrame& df, std::size_t ncols, const std::vector<std::string>& by, AggFunc func) {
  if (df.ncols() == ncols) return GroupBy(df, by).agg_all(func);
  std::vector<std::string> names;
  names.reserve(ncols);
  for (std::size_t i = 0; i < ncols; ++i) names.emplace_back(df.columns()[i]->name());
  const DataFrame before = df.select(names);
  return GroupBy(before, by).agg_all(func);
}

std::string_view debug_name(AggFunc f) noexcept {
  switch (f) {
    case AggFunc::Sum: return "Sum";
    case AggFunc::Mean: return "Mean";
    case AggFunc::Min: return "Min";
    case AggFunc::Max: return "Max";
    case AggFunc::Count: return "Count";
    case AggFunc::First: return "First";
    case AggFunc::Last: return "Last";
  }
  return "Unknown";
}

GroupBy::GroupBy(const DataFrame& df, std::vector<std::string> by) : df_(&df), by_(std::move(by)) {
  std::vector<const AnySeries*> keys;
  keys.reserve(by_.size());
  for (const std::string& name : by_) keys.push_back(&df.column(name));
  std::vector<dataframe::keys::Factorized> per_column;
  dataframe::keys::Factorized f =
      dataframe::keys::factorize(keys, df.nrows(), keys.size() > 1 ? &per_column : nullptr);
  codes_ = std::move(f.codes);
  for (auto& c : per_column) {
    column_counts_.push_back(c.count);
    column_codes_.push_back(std::move(c.codes));
  }
  first_row_ = dataframe::keys::first_rows(codes_, f.count);
}

// Last rows and sizes are found by a pass over the rows when an aggregation
// asks for them, rather than for every grouping.
std::vector<std::size_t> GroupBy::last_rows() const {
  std::vector<std::size_t> last(ngroups(), 0);
  for (std::size_t i = 0; i < codes_.size(); ++i) last[codes_[i]] = i;
  return last;
}

std::vector<std::size_t> GroupBy::sizes() const {
  std::vector<std::size_t> n(ngroups(), 0);
  for (std::uint32_t c : codes_) ++n[c];
  return n;
}

std::vector<std::vector<std::size_t>> GroupBy::group_rows() const {
  std::vector<std::vector<std::size_t>> rows(ngroups());
  const std::vector<std::size_t> n = sizes();
  base::CancelCounter cancel;
  for (std::size_t g = 0; g < rows.size(); ++g) {
    cancel.add();
    rows[g].reserve(n[g]);
  }
  for (std::size_t i = 0; i < codes_.size(); ++i) {
    cancel.add();
    rows[codes_[i]].push_back(i);
  }
  return rows;
}

namespace {

template <class T>
void append_value(std::string& out, T v) {
  if constexpr (std::is_floating_point_v<T>) {
    series::text::append_display(out, v);
  } else if constexpr (std::is_signed_v<T>) {
    series::text::append_display(out, static_cast<std::int64_t>(v));
  } else {
    series::text::append_display(out, static_cast<std::uint64_t>(v));
  }
}

// Appends the cell text of row `row` (not null) to `out`, without the
// temporary string of display_value for the common column types.
void append_cell(const AnySeries& c, std::size_t row, std::string& out) {
  if (series::visit_numeric(c, [&](const auto& s) { append_value(out, s.data[row]); })) return;
  if (auto* s = c.as<StringSeries>()) {
    out += s->data[row];
    return;
  }
  out += c.display_value(row);
}

}  // namespace

std::vector<SeriesBox> GroupBy::key_columns() const {
  std::vector<SeriesBox> out;
  std::string text;
  for (std::size_t k = 0; k < by_.size(); ++k) {
    const std::string& name = by_[k];
    const AnySeries* key = df_->find_column(name);
    base::ensure(key != nullptr, "groupby column exists");
    series::StringData texts;
    Mask nulls(ngroups(), 0);
    bool any_null = false;
    // A column with far fewer distinct values than there are groups has each
    // of its texts formatted once, into a compact dictionary, and copied.
    const bool cached = k < column_codes_.size() && column_counts_[k] < ngroups() / 2;
    if (cached) {
      series::StringData dict;
      const auto firsts = dataframe::keys::first_rows(column_codes_[k], column_counts_[k]);
      for (std::size_t row : firsts) {
        text.clear();
        if (!key->is_null(row)) append_cell(*key, row, text);
        dict.push_back(text);
      }
      // Gathered straight into one buffer: sizes first, then the bytes.
      const std::vector<std::size_t>& dict_offsets = dict.offsets();
      std::vector<std::size_t> offsets(ngroups() + 1, 0);
      std::vector<std::uint32_t> pick(ngroups());
      for (std::size_t g = 0; g < ngroups(); ++g) {
        const std::size_t row = first_row_[g];
        std::size_t len = 0;
        if (key->is_null(row)) {
          nulls[g] = 1;
          any_null = true;
          pick[g] = dataframe::keys::kNoCode;
        } else {
          const std::uint32_t c = column_codes_[k][row];
          pick[g] = c;
          len = dict_offsets[c + 1] - dict_offsets[c];
        }
        offsets[g + 1] = offsets[g] + len;
      }
      std::string bytes(offsets.back(), '\0');
      for (std::size_t g = 0; g < ngroups(); ++g) {
        if (pick[g] == dataframe::keys::kNoCode) continue;
        std::memcpy(bytes.data() + offsets[g], dict.bytes().data() + dict_offsets[pick[g]],
                    offsets[g + 1] - offsets[g]);
      }
      texts = series::StringData::from_parts(std::move(bytes), std::move(offsets));
    } else {
      for (std::size_t g = 0; g < ngroups(); ++g) {
        const std::size_t row = first_row_[g];
        if (key->is_null(row)) {
          // The null key's own group: shown as a null, never as the text "null".
          nulls[g] = 1;
          any_null = true;
          texts.push_back("");
          continue;
        }
        text.clear();
        append_cell(*key, row, text);
        texts.push_back(text);
      }
    }
    if (any_null) {
      out.push_back(std::make_unique<StringSeries>(
          StringSeries::with_nulls(name, std::move(texts), std::move(nulls))));
    } else {
      out.push_back(std::make_unique<StringSeries>(name, std::move(texts)));
    }
  }
  return out;
}

namespace {

// The column of one value per group; a group that `seen` counts no value of
// is a null.
template <class T>
SeriesBox with_empty_groups_null(std::string_view name, std::vector<T> values,
                                 const std::vector<std::uint32_t>& seen) {
  bool any_empty = false;
  for (std::uint32_t k : seen) any_empty |= k == 0;
  if (!any_empty) return std::make_unique<Series<T>>(name, std::move(values));
  Mask mask(seen.size(), 0);
  for (std::size_t k = 0; k < seen.size(); ++k) {
    if (seen[k] == 0) {
      mask[k] = 1;
      values[k] = T{};
    }
  }
  return std::make_unique<Series<T>>(Series<T>::with_nulls(name, std::move(values), std::move(mask)));
}

// Per-group reduction of one numeric column, skipping null rows; a group
// without a non-null value gives a null. Sums and means follow the rule SQL
// SUM and AVG share: integers add exactly to a 64-bit sum (an integer
// column's sum is i64 or u64, and one beyond 64 bits fails), and an integer
// mean divides the exact sum, truncating, in the column's own type.
// `sizes`, when given, holds the rows of every group, which are the counts of
// a column without nulls.
template <class T>
SeriesBox reduce_typed(const Series<T>& s, const std::vector<std::uint32_t>& codes,
                       std::size_t ngroups, AggFunc func, const std::uint32_t* sizes) {
  const std::size_t n = std::min(s.data.size(), codes.size());
  const T* v = s.data.data();
  const std::uint32_t* g = codes.data();
  const std::uint8_t* nulls = s.null_count() > 0 ? s.null_mask->data() : nullptr;
  // Non-null rows per group (fewer than 2^32 rows: no overflow).
  std::vector<std::uint32_t> seen(ngroups, 0);
  const auto count_rows = [&] {
    base::in_runs(n, std::size_t{1} << 18, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) seen[g[i]] += nulls == nullptr || !nulls[i];
    });
  };

  if (func == AggFunc::Sum || func == AggFunc::Mean) {
    const auto sums = dataframe::group_sums::by_group(s, g, n, ngroups);
    // Without nulls every group has a value, and only a mean needs counts.
    if (nulls != nullptr || (func == AggFunc::Mean && sizes == nullptr)) count_rows();
    else if (func == AggFunc::Mean) std::copy(sizes, sizes + ngroups, seen.begin());
    else std::fill(seen.begin(), seen.end(), 1);
    if (func == AggFunc::Sum) {
      std::vector<dataframe::group_sums::Result<T>> out(ngroups);
      for (std::size_t k = 0; k < ngroups; ++k)
        if (seen[k] != 0) out[k] = dataframe::group_sums::checked<T>(sums[k]);
      return with_empty_groups_null(s.name(), std::move(out), seen);
    }
    std::vector<T> out(ngroups, T{});
    for (std::size_t k = 0; k < ngroups; ++k)
      if (seen[k] != 0) out[k] = dataframe::group_sums::mean<T>(sums[k], seen[k]);
    return with_empty_groups_null(s.name(), std::move(out), seen);
  }

  // Min and Max: the first non-null value, then only strictly smaller
  // (larger) values replace it, so a leading NaN stays and later NaNs never win.
  std::vector<T> acc(ngroups, T{});
  const bool is_min = func == AggFunc::Min;
  base::in_runs(n, std::size_t{1} << 18, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      if (nulls != nullptr && nulls[i]) continue;
      const std::uint32_t k = g[i];
      if (seen[k] == 0) {
        acc[k] = v[i];
        seen[k] = 1;
      } else if (is_min ? v[i] < acc[k] : v[i] > acc[k]) {
        acc[k] = v[i];
      }
    }
  });
  return with_empty_groups_null(s.name(), std::move(acc), seen);
}

template <class T>
SeriesBox reduce_as(const AnySeries& column, const std::vector<std::uint32_t>& codes,
                    std::size_t ngroups, AggFunc func, const std::uint32_t* sizes) {
  const auto* s = column.as<Series<T>>();
  if (s == nullptr) throw FrameError::type_mismatch(dtype::display_name(column.dtype()), "unknown");
  return reduce_typed(*s, codes, ngroups, func, sizes);
}

// Count, First and Last take any column; the others a numeric one held as
// the Series<T> its type names.
bool accepts(const AnySeries& column, AggFunc func) {
  if (func == AggFunc::Count || func == AggFunc::First || func == AggFunc::Last) return true;
  return series::visit_numeric(column, [](const auto&) {});
}

}  // namespace

SeriesBox GroupBy::aggregate_column(const AnySeries& column, AggFunc func) const {
  return aggregate_column(column, func, nullptr);
}

SeriesBox GroupBy::aggregate_column(const AnySeries& column, AggFunc func, const std::uint32_t* group_rows) const {
  switch (func) {
    case AggFunc::Count: {
      const std::vector<std::size_t> n = sizes();
      std::vector<std::int64_t> counts(n.begin(), n.end());
      return std::make_unique<Series<std::int64_t>>(std::string(column.name()) + "_count",
                                                   std::move(counts));
    }
    case AggFunc::First:
      return column.take_indices(first_row_);
    case AggFunc::Last:
      return column.take_indices(last_rows());
    case AggFunc::Sum:
    case AggFunc::Mean:
    case AggFunc::Min:
    case AggFunc::Max:
      break;
  }
  switch (column.dtype()) {
    case DType::F64: return reduce_as<double>(column, codes_, ngroups(), func, group_rows);
    case DType::F32: return reduce_as<float>(column, codes_, ngroups(), func, group_rows);
    case DType::I64: return reduce_as<std::int64_t>(column, codes_, ngroups(), func, group_rows);
    case DType::I32: return reduce_as<std::int32_t>(column, codes_, ngroups(), func, group_rows);
    case DType::I16: return reduce_as<std::int16_t>(column, codes_, ngroups(), func, group_rows);
    case DType::I8: return reduce_as<std::int8_t>(column, codes_, ngroups(), func, group_rows);
    case DType::U64: return reduce_as<std::uint64_t>(column, codes_, ngroups(), func, group_rows);
    case DType::U32: return reduce_as<std::uint32_t>(column, codes_, ngroups(), func, group_rows);
    case DType::U16: return reduce_as<std::uint16_t>(column, codes_, ngroups(), func, group_rows);
    case DType::U8: return reduce_as<std::uint8_t>(column, codes_, ngroups(), func, group_rows);
    default:
      throw FrameError::invalid_argument("aggregation not supported for this column type");
  }
}

DataFrame GroupBy::agg(std::string_view column, AggFunc func) const {
  const AnySeries& c = df_->column(column);
  std::vector<SeriesBox> out = key_columns();
  out.push_back(aggregate_column(c, func));
  return DataFrame(std::move(out));
}

DataFrame GroupBy::agg_all(AggFunc func) const {
  std::vector<SeriesBox> out = key_columns();
  // The means of columns without nulls divide by the group sizes, counted once.
  std::vector<std::uint32_t> sizes;
  if (func == AggFunc::Mean) {
    sizes.assign(ngroups(), 0);
    base::in_runs(codes_.size(), std::size_t{1} << 18, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) ++sizes[codes_[i]];
    });
  }
  for (const SeriesBox& c : df_->columns()) {
    if (std::find(by_.begin(), by_.end(), c->name()) != by_.end()) continue;
    // Columns the function does not accept are left out; an accepted
    // column's failure (a sum beyond 64 bits) is the call's.
    if (!accepts(*c, func)) continue;
    out.push_back(aggregate_column(*c, func, sizes.empty() ? nullptr : sizes.data()));
  }
  return DataFrame(std::move(out));
}

}  // namespace ondrel_frame::groupby

namespace ondrel_frame::dataframe {

groupby::GroupBy DataFrame::groupby(const std::vector<std::string>& by) const {
  return groupby::GroupBy(*this, by);
}

}  // namespace ondrel_frame::dataframe
