/*
 * Builds, checks, copies and reshapes a table held as a list of uniquely owned columns. The public
 * constructor and add_column test names and lengths. slice, filter and drop_columns start from a
 * valid frame and treat its columns alike, so they skip those tests through the Unchecked
 * constructor. head and tail reduce to slice, and both null-dropping methods build a row mask and
 * pass it to filter. column, select and add_column look names up with find_column, a linear scan.
 */
#include "ondrel_frame/dataframe/dataframe.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "base/cancel.hpp"
#include "ondrel_frame/error.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_frame::dataframe {

DataFrame::DataFrame(std::vector<SeriesBox> columns) {
  // The name reported is the first column's name that occurs again later:
  // counted in one pass, found in a second.
  std::unordered_map<std::string_view, std::size_t> uses;
  uses.reserve(columns.size());
  bool repeated = false;
  base::CancelCounter cancel;
  for (const SeriesBox& c : columns) {
    cancel.add(16);
    repeated |= ++uses[c->name()] > 1;
  }
  // For the names a, b, b, a the first pass sees the repeat at the third column, yet a is
  // reported, being the first name in order whose count exceeds one.
  if (repeated) {
    for (const SeriesBox& c : columns)
      if (uses[c->name()] > 1) throw FrameError::duplicate_column_name(std::string(c->name()));
  }
  // Starting at 1 means that columns[0] is never touched when the list is empty.
  for (std::size_t k = 1; k < columns.size(); ++k) {
    if (columns[k]->len() != columns[0]->len())
      throw FrameError::row_count_mismatch(columns[0]->len(), columns[k]->len());
  }
  columns_ = std::move(columns);
}

DataFrame::DataFrame(const DataFrame& other) {
  columns_.reserve(other.columns_.size());
  for (const SeriesBox& c : other.columns_) {
    base::check_cancel();
    columns_.push_back(c->clone_box());
  }
}

DataFrame& DataFrame::operator=(const DataFrame& other) {
  if (this != &other) {
    // The clone is finished before columns_ is replaced, so an exception while copying leaves this
    // frame as it was.
    DataFrame copy(other);
    columns_ = std::move(copy.columns_);
  }
  return *this;
}

std::vector<std::string_view> DataFrame::column_names() const {
  std::vector<std::string_view> names;
  names.reserve(columns_.size());
  // The views own no text and must not outlive the columns they come from.
  for (const SeriesBox& c : columns_) names.push_back(c->name());
  return names;
}

std::vector<DType> DataFrame::dtypes() const {
  std::vector<DType> types;
  types.reserve(columns_.size());
  for (const SeriesBox& c : columns_) types.push_back(c->dtype());
  return types;
}

const series::AnySeries* DataFrame::find_column(std::string_view name) const noexcept {
  for (const SeriesBox& c : columns_) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

const series::AnySeries& DataFrame::column(std::string_view name) const {
  const series::AnySeries* c = find_column(name);
  if (c == nullptr) throw FrameError::column_not_found(std::string(name));
  return *c;
}

const series::Series<double>& DataFrame::f64_column(std::string_view name) const {
  const series::AnySeries& c = column(name);
  if (auto* f = c.as<series::Series<double>>()) return *f;
  throw FrameError::type_mismatch(series::full_type_name<double>(), series::kAnySeriesTypeName);
}

voveve_zida::Tensor<double> DataFrame::to_f64_matrix() const {
  // Plain variables, not a structured binding: the lambda below captures nc.
  const std::size_t nr = nrows(), nc = ncols();
  std::vector<double> data;
  // A frame without rows or columns passes on no data but keeps its shape, for instance [0, 3].
  if (nr > 0 && nc > 0) {
    // Collecting the raw pointers first means a wrong type throws before the matrix is allocated,
    // and the fill needs no type lookups.
    std::vector<const double*> cols;
    cols.reserve(nc);
    for (const auto& c : columns_) {
      auto* f = c->as<series::Series<double>>();
      if (!f) throw FrameError::type_mismatch(series::full_type_name<double>(), series::kAnySeriesTypeName);
      cols.push_back(f->data.data());
    }
    // Every column is in memory, so nr * nc cannot overflow.
    data = voveve_zida::tensor::buffer::filled<double>(nr * nc, [&](std::size_t offset, double* dst, std::size_t count) {
      // A chunk may start in mid-row. With nc = 3, offset = 7 and count = 9, it starts at row 2,
      // column 1: two values finish that row, two whole rows follow, and the last value is column
      // 0 of row 5.
      std::size_t r = offset / nc, c = offset % nc, k = 0;
      for (; c != 0 && k < count; ++k) {  // the rest of a row begun in the previous chunk
        dst[k] = cols[c][r];
        if (++c == nc) c = 0, ++r;
      }
      for (; k + nc <= count; k += nc, ++r)
        for (std::size_t j = 0; j < nc; ++j) dst[k + j] = cols[j][r];
      for (std::size_t j = 0; k < count; ++k, ++j) dst[k] = cols[j][r];
    });
  }
  return voveve_zida::Tensor<double>::from_vec(std::move(data), {nr, nc});
}

DataFrame DataFrame::select(const std::vector<std::string>& names) const {
  std::vector<SeriesBox> picked;
  picked.reserve(names.size());
  for (const std::string& name : names) picked.push_back(column(name).clone_box());
  // The checked constructor is needed because names may hold the same name twice.
  return DataFrame(std::move(picked));
}

void DataFrame::add_column(SeriesBox column) {
  if (find_column(column->name()) != nullptr)
    throw FrameError::duplicate_column_name(std::string(column->name()));
  // A frame without columns reports 0 rows, so without the empty test its first column could only
  // have length 0.
  if (!columns_.empty() && column->len() != nrows())
    throw FrameError::row_count_mismatch(nrows(), column->len());
  columns_.push_back(std::move(column));
}

DataFrame DataFrame::drop_columns(const std::vector<std::string>& names) const {
  // Called only for its exception: an unknown name is reported before anything is cloned.
  for (const std::string& name : names) column(name);
  std::vector<SeriesBox> kept;
  for (const SeriesBox& c : columns_) {
    if (std::find(names.begin(), names.end(), c->name()) == names.end())
      kept.push_back(c->clone_box());
  }
  return DataFrame(Unchecked{}, std::move(kept));
}

DataFrame DataFrame::head(std::size_t n) const { return slice(0, std::min(n, nrows())); }

DataFrame DataFrame::tail(std::size_t n) const {
  // Clamping first keeps the subtraction from wrapping: with 5 rows, n = 8 gives slice(0, 5) and n
  // = 2 gives slice(3, 2).
  const std::size_t k = std::min(n, nrows());
  return slice(nrows() - k, k);
}

DataFrame DataFrame::slice(std::size_t offset, std::size_t length) const {
  // An offset past the end selects nothing; clamping it keeps the column
  // slice within its contract instead of treating the request as a fault.
  const std::size_t start = std::min(offset, nrows());
  std::vector<SeriesBox> out;
  out.reserve(columns_.size());
  // Only the offset is clamped here; length goes on as given, so each column's own slice has to
  // stop at its last row.
  for (const SeriesBox& c : columns_) out.push_back(c->slice(start, length));
  return DataFrame(Unchecked{}, std::move(out));
}

DataFrame DataFrame::filter(series::MaskView mask) const {
  if (mask.size() != nrows()) throw FrameError::row_count_mismatch(nrows(), mask.size());
  std::vector<SeriesBox> out;
  out.reserve(columns_.size());
  for (const SeriesBox& c : columns_) out.push_back(c->filter_mask(mask));
  return DataFrame(Unchecked{}, std::move(out));
}

namespace {

// Keeps row i when none of `cols` is null there.
series::Mask rows_without_nulls(const std::vector<const series::AnySeries*>& cols,
                                std::size_t nrows) {
  // Every row starts as kept and the passes can only clear entries, so the order of the columns
  // does not matter. Null flags 0, 1, 0 turn 1, 1, 1 into 1, 0, 1.
  series::Mask keep(nrows, 1);
  for (const series::AnySeries* c : cols) {
    if (c->null_count() == 0) continue;
    // One copy of the column's mask, then a branch-free pass the compiler vectorises.
    const series::Mask nulls = c->null_mask_vec();
    const std::size_t n = std::min(nrows, nulls.size());
    for (std::size_t i = 0; i < n; ++i) keep[i] &= static_cast<std::uint8_t>(nulls[i] == 0);
  }
  return keep;
}

}  // namespace

DataFrame DataFrame::drop_nulls() const {
  if (columns_.empty() || nrows() == 0) return *this;
  std::vector<const series::AnySeries*> cols;
  for (const SeriesBox& c : columns_) cols.push_back(c.get());
  const series::Mask keep = rows_without_nulls(cols, nrows());
  return filter(keep);
}

DataFrame DataFrame::drop_nulls_subset(const std::vector<std::string>& names) const {
  std::vector<const series::AnySeries*> cols;
  // Names are resolved before the early return, so an unknown one throws even on an empty frame.
  // An empty list of names keeps every row.
  for (const std::string& name : names) cols.push_back(&column(name));
  if (columns_.empty() || nrows() == 0) return *this;
  const series::Mask keep = rows_without_nulls(cols, nrows());
  return filter(keep);
}

void DataFrame::debug_to(std::string& out) const {
  out += "DataFrame { columns: [";
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) out += ", ";
    columns_[i]->debug_to(out);
  }
  out += "] }";
}

std::string DataFrame::debug() const {
  std::string out;
  debug_to(out);
  return out;
}

JoinType parse_join_type(std::string_view name) {
  // The comparison is exact, so "Inner" is refused.
  if (name == "inner") return JoinType::Inner;
  if (name == "left") return JoinType::Left;
  if (name == "right") return JoinType::Right;
  if (name == "outer") return JoinType::Outer;
  throw FrameError::refused("how must be 'inner', 'left', 'right', or 'outer'");
}

}  // namespace ondrel_frame::dataframe
