// Long-to-wide reshaping: one result row per distinct index tuple, one f64
// column per distinct text of the `columns` column, each cell aggregating the
// numbers read from the `values` cells of its rows.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/dataframe/internal/key_codes.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/string.hpp"
#include "ondrel_frame/series/text.hpp"

namespace ondrel_frame::dataframe {
namespace {

using groupby::AggFunc;
using series::AnySeries;
using series::Mask;
using series::Series;
using series::StringSeries;

// A cell's number is its display text read as a decimal number, 0 when the
// text is not one. For integers and f64 that is the value converted to
// double (integers round to nearest, as reading their digits does); other
// columns go through their texts.
std::vector<double> cell_numbers(const AnySeries& c, std::size_t nrows) {
  std::vector<double> out(nrows, 0.0);
  auto from = [&](auto tag) {
    using T = decltype(tag);
    const auto* s = c.as<Series<T>>();
    if (s == nullptr) return false;
    for (std::size_t i = 0; i < nrows; ++i) out[i] = static_cast<double>(s->data[i]);
    return true;
  };
  switch (c.dtype()) {
    case DType::F64: if (from(double{})) return out; break;
    case DType::I64: if (from(std::int64_t{})) return out; break;
    case DType::I32: if (from(std::int32_t{})) return out; break;
    case DType::I16: if (from(std::int16_t{})) return out; break;
    case DType::I8: if (from(std::int8_t{})) return out; break;
    case DType::U64: if (from(std::uint64_t{})) return out; break;
    case DType::U32: if (from(std::uint32_t{})) return out; break;
    case DType::U16: if (from(std::uint16_t{})) return out; break;
    case DType::U8: if (from(std::uint8_t{})) return out; break;
    case DType::Str:
      if (const auto* s = c.as<StringSeries>()) {
        for (std::size_t i = 0; i < nrows; ++i)
          out[i] = series::text::parse_number(s->data[i]).value_or(0.0);
        return out;
      }
      break;
    default:
      break;
  }
  for (std::size_t i = 0; i < nrows; ++i) {
    if (!c.is_null(i)) out[i] = series::text::parse_number(c.display_value(i)).value_or(0.0);
  }
  return out;
}

// Texts of the rows `rows` of `c`, as a text column; null rows stay null.
SeriesBox text_column(const AnySeries& c, const std::vector<std::size_t>& rows,
                      std::string_view name) {
  series::StringData texts;
  Mask nulls(rows.size(), 0);
  bool any_null = false;
  base::CancelCounter cancel;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    cancel.add();
    if (c.is_null(rows[k])) {
      nulls[k] = 1;
      any_null = true;
      texts.push_back("");
    } else {
      texts.push_back(c.display_value(rows[k]));
    }
  }
  if (!any_null) return std::make_unique<StringSeries>(name, std::move(texts));
  return std::make_unique<StringSeries>(StringSeries::with_nulls(name, std::move(texts), std::move(nulls)));
}

// The aggregation state of every (index tuple, column text) cell, laid out
// column by column: cell (r, c) is at c * nidx + r.
struct Cells {
  std::size_t nidx = 0, ncol = 0;
  std::vector<std::uint32_t> rows_in;   // rows that fall in the cell
  std::vector<std::uint32_t> valid_in;  // of them, those with a non-null value
  std::vector<double> acc;
  // Min and Max only: some value of the cell is not NaN.
  std::vector<std::uint8_t> saw_number;
};

double start_value(AggFunc agg_func) {
  switch (agg_func) {
    case AggFunc::Min: return std::numeric_limits<double>::infinity();
    case AggFunc::Max: return -std::numeric_limits<double>::infinity();
    // -0.0 is the identity of addition: a sum of -0.0 values stays -0.0.
    case AggFunc::Sum:
    case AggFunc::Mean: return -0.0;
    default: return 0.0;
  }
}

// `nulls` is the null flag of every row, or null when no value is null.
Cells accumulate(const keys::Factorized& rows_of, const keys::Factorized& cols_of,
                 const std::vector<double>& number, const std::uint8_t* nulls, AggFunc agg_func) {
  Cells cells;
  cells.nidx = rows_of.count;
  cells.ncol = cols_of.count;
  const std::size_t nidx = cells.nidx;
  const std::size_t ncells = nidx * cells.ncol;  // both below 2^32: no overflow
  // Per cell: two counts and an accumulator here, the result value later.
  keys::check_fits_memory(ncells, 2 * sizeof(std::uint32_t) + 2 * sizeof(double));
  cells.rows_in.assign(ncells, 0);
  cells.valid_in.assign(ncells, 0);
  cells.acc.assign(ncells, start_value(agg_func));
  const bool extremum = agg_func == AggFunc::Min || agg_func == AggFunc::Max;
  cells.saw_number.assign(extremum ? ncells : 0, 0);
  std::uint32_t* rows_in = cells.rows_in.data();
  std::uint32_t* valid_in = cells.valid_in.data();
  double* acc = cells.acc.data();
  std::uint8_t* saw_number = cells.saw_number.data();
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < number.size(); ++i) {
    cancel.add();
    const std::size_t cell = static_cast<std::size_t>(cols_of.codes[i]) * nidx + rows_of.codes[i];
    const bool is_null = nulls != nullptr && nulls[i] != 0;
    const std::uint32_t seen = rows_in[cell]++;
    const double x = number[i];
    switch (agg_func) {
      case AggFunc::Sum:
      case AggFunc::Mean:
        if (!is_null) acc[cell] += x, ++valid_in[cell];
        break;
      case AggFunc::Min:
        if (!is_null) {
          if (x < acc[cell]) acc[cell] = x;
          ++valid_in[cell];
          saw_number[cell] |= !std::isnan(x);
        }
        break;
      case AggFunc::Max:
        if (!is_null) {
          if (x > acc[cell]) acc[cell] = x;
          ++valid_in[cell];
          saw_number[cell] |= !std::isnan(x);
        }
        break;
      case AggFunc::Count:
        break;
      case AggFunc::First:
        if (seen == 0) acc[cell] = x, valid_in[cell] = !is_null;
        break;
      case AggFunc::Last:
        acc[cell] = x, valid_in[cell] = !is_null;
        break;
    }
  }
  return cells;
}

// The f64 column of the result for column text number `c`.
SeriesBox value_column(const Cells& cells, std::size_t c, const std::string& name, AggFunc agg_func) {
  const std::size_t nidx = cells.nidx;
  std::vector<double> data(nidx);
  Mask mask(nidx, 0);
  bool any_null = false;
  for (std::size_t r = 0; r < nidx; ++r) {
    const std::size_t cell = c * nidx + r;
    // No rows, or (except for Count) no non-null value to aggregate: null.
    const bool empty = cells.rows_in[cell] == 0 || (agg_func != AggFunc::Count && cells.valid_in[cell] == 0);
    if (empty) {
      mask[r] = 1;
      any_null = true;
      data[r] = 0.0;
      continue;
    }
    switch (agg_func) {
      case AggFunc::Mean: data[r] = cells.acc[cell] / static_cast<double>(cells.valid_in[cell]); break;
      case AggFunc::Count: data[r] = static_cast<double>(cells.rows_in[cell]); break;
      // A cell whose values are all NaN is NaN rather than the untouched
      // start value (an infinity that occurs nowhere).
      case AggFunc::Min:
      case AggFunc::Max:
        data[r] = cells.saw_number[cell] ? cells.acc[cell] : std::numeric_limits<double>::quiet_NaN();
        break;
      default: data[r] = cells.acc[cell]; break;
    }
  }
  if (!any_null) return std::make_unique<Series<double>>(name, std::move(data));
  return std::make_unique<Series<double>>(Series<double>::with_nulls(name, std::move(data), std::move(mask)));
}

// "<values>_<text>"; a null in the columns column names its column "null", like its text.
std::string value_column_name(std::string_view values, const AnySeries& col_key, std::size_t row) {
  const std::string text = col_key.is_null(row) ? std::string("null") : col_key.display_value(row);
  return std::string(values) + "_" + text;
}

}  // namespace

DataFrame DataFrame::pivot(const std::vector<std::string>& index, std::string_view columns,
                           std::string_view values, AggFunc agg_func) const {
  std::vector<const AnySeries*> index_cols;
  for (const std::string& name : index) index_cols.push_back(&column(name));
  const AnySeries& col_key = column(columns);
  const AnySeries& val_col = column(values);
  const std::size_t n = nrows();

  const keys::Factorized rows_of = keys::factorize(index_cols, n);
  const AnySeries* col_key_ref = &col_key;
  const keys::Factorized cols_of = keys::factorize({&col_key_ref, 1}, n);

  base::check_cancel();
  const std::vector<double> number = cell_numbers(val_col, n);
  base::check_cancel();
  Mask null_flags;
  if (val_col.null_count() > 0) null_flags = val_col.null_mask_vec();
  const Cells cells = accumulate(rows_of, cols_of, number, null_flags.empty() ? nullptr : null_flags.data(),
                                 agg_func);

  std::vector<SeriesBox> out;
  const std::vector<std::size_t> entry_rows = keys::first_rows(rows_of.codes, rows_of.count);
  for (std::size_t k = 0; k < index.size(); ++k)
    out.push_back(text_column(*index_cols[k], entry_rows, index[k]));
  const std::vector<std::size_t> col_rows = keys::first_rows(cols_of.codes, cols_of.count);
  for (std::size_t c = 0; c < cells.ncol; ++c) {
    base::check_cancel();
    out.push_back(value_column(cells, c, value_column_name(values, col_key, col_rows[c]), agg_func));
  }
  return DataFrame(std::move(out));
}

}  // namespace ondrel_frame::dataframe
