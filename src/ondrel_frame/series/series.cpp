/*
 * Builds, prints and selects rows from numeric columns. Each selection leaves its source untouched
 * and assembles a new column, carrying the name over and keeping the null flags in step with the
 * values. The typed forms do the work, and the virtual forms move their result into a unique_ptr
 * for callers that hold only the interface. The template bodies live here, so the instantiations
 * at the end supply them to other sources.
 */
#include "ondrel_frame/series/series.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/escape.hpp"
#include "base/fault.hpp"
#include "base/float_text.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/internal/buffer.hpp"
#include "ondrel_frame/series/internal/select.hpp"
#include "ondrel_frame/series/text.hpp"

namespace ondrel_frame::series {

std::string AnySeries::debug() const {
  std::string s;
  debug_to(s);
  return s;
}

template <Element T>
Series<T>::Series(std::string_view name, std::vector<T> values)
    : data(std::move(values)), name_(name) {}

template <Element T>
Series<T> Series<T>::with_nulls(std::string_view name, std::vector<T> values, Mask null_mask) {
  // Compared before the moves below, which empty both vectors.
  if (null_mask.size() != values.size()) throw FrameError::row_count_mismatch(values.size(), null_mask.size());
  Series s(name, std::move(values));
  s.null_mask = std::move(null_mask);
  return s;
}

template <Element T>
std::size_t Series<T>::null_count() const noexcept {
  return null_mask ? select::count_true(*null_mask) : 0;
}

template <Element T>
void Series<T>::debug_to(std::string& out) const {
  out += "Series { name: ";
  base::escape::append_quoted(out, name_);
  out += ", data: [";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out += ", ";
    // The floating test comes first because is_signed_v is also true for float and double.
    // Integers widen to 64 bits so that the 8-bit types, which are character types in C++, are
    // passed on as numbers.
    if constexpr (std::is_floating_point_v<T>) {
      base::float_text::append_debug(out, data[i]);
    } else if constexpr (std::is_signed_v<T>) {
      text::append_display(out, static_cast<std::int64_t>(data[i]));
    } else {
      text::append_display(out, static_cast<std::uint64_t>(data[i]));
    }
  }
  out += "], null_mask: ";
  select::append_mask_debug(out, null_mask);
  out += " }";
}

template <Element T>
std::unique_ptr<AnySeries> Series<T>::clone_box() const {
  // A large copy asks for huge pages, as every other fresh column does: one
  // fault per 2 MiB instead of per 4 KiB.
  auto out = std::make_unique<Series>();
  out->name_ = name_;
  out->data = buffer::copied(std::span<const T>(data));
  // An absent mask stays absent in the copy.
  if (null_mask) out->null_mask = buffer::copied(MaskView(*null_mask));
  return out;
}

template <Element T>
std::string Series<T>::display_value(std::size_t i) const {
  // A null row still has a stored value in data, so the flag is tested before the value is read.
  if (is_null(i)) return "null";
  if (i >= data.size()) return {};
  return text::display(data[i]);
}

// Values and flags pass through the same mask and so stay aligned: data {5, 6, 7} with nulls {0,
// 1, 0} under mask {1, 1, 0} gives {5, 6} with nulls {0, 1}. A null mask stays present even if no
// null row survives.
template <Element T>
Series<T> Series<T>::filter(MaskView mask) const {
  Series out;
  out.name_ = name_;
  out.data = select::filter(std::span<const T>(data), mask);
  if (null_mask) out.null_mask = select::filter(MaskView(*null_mask), mask);
  return out;
}

// Indices may repeat or come in any order. A bad index faults while the values are gathered,
// before the mask is read.
template <Element T>
Series<T> Series<T>::take(std::span<const std::size_t> indices) const {
  Series out;
  out.name_ = name_;
  out.data = select::gather(std::span<const T>(data), indices);
  if (null_mask) out.null_mask = select::gather(MaskView(*null_mask), indices);
  return out;
}

template <Element T>
Series<T> Series<T>::take_opt(std::span<const OptionalIndex> indices) const {
  Series out;
  out.name_ = name_;
  Mask flags;
  out.data = select::gather_optional(std::span<const T>(data), null_mask, indices, flags);
  // The flags combine absent positions with nulls of the source. They are kept only if one is set,
  // so an all-clear source mask is dropped here, unlike in take.
  if (select::any_true(flags)) out.null_mask = std::move(flags);
  return out;
}

template <Element T>
Series<T> Series<T>::sliced(std::size_t offset, std::size_t length) const {
  // With 10 rows, offset 8 and length 5 give [8, 10), and offset 12 gives the empty [10, 10).
  const select::Range r = select::clip_range(offset, length, data.size());
  Series out;
  out.name_ = name_;
  // Reserving first gives advise_large the final buffer before any row is written; the insert then
  // fits that capacity and does not reallocate.
  out.data.reserve(r.end - r.begin);
  buffer::advise_large(out.data.data(), (r.end - r.begin) * sizeof(T));
  out.data.insert(out.data.end(), data.begin() + static_cast<std::ptrdiff_t>(r.begin),
                  data.begin() + static_cast<std::ptrdiff_t>(r.end));
  if (null_mask) {
    // null_mask is a public member, so its length can differ from the data. The range was clipped
    // to the data length only, and a shorter mask would be read past its end.
    base::ensure(null_mask->size() == data.size(), "null mask length differs from the column length");
    out.null_mask.emplace(null_mask->begin() + static_cast<std::ptrdiff_t>(r.begin),
                          null_mask->begin() + static_cast<std::ptrdiff_t>(r.end));
  }
  return out;
}

// Without a mask the result is a plain copy that also has none. With one, data {5, 6, 7} and nulls
// {0, 1, 0} give {5, 7} and a fresh mask {0, 0}.
template <Element T>
Series<T> Series<T>::without_nulls() const {
  if (!null_mask) return *this;
  Series out;
  out.name_ = name_;
  out.data = select::keep_valid(std::span<const T>(data), *null_mask);
  out.null_mask = buffer::zeroed<std::uint8_t>(out.data.size());  // every kept row is non-null
  return out;
}

template <Element T>
std::unique_ptr<AnySeries> Series<T>::filter_mask(MaskView mask) const {
  return std::make_unique<Series>(filter(mask));
}

template <Element T>
std::unique_ptr<AnySeries> Series<T>::take_indices(std::span<const std::size_t> indices) const {
  return std::make_unique<Series>(take(indices));
}

template <Element T>
std::unique_ptr<AnySeries> Series<T>::slice(std::size_t offset, std::size_t length) const {
  return std::make_unique<Series>(sliced(offset, length));
}

template <Element T>
std::unique_ptr<AnySeries> Series<T>::rename_box(std::string_view new_name) const {
  // Copies values and mask in full before replacing the name; set_name avoids that cost for a
  // column still being built.
  auto out = std::make_unique<Series>(*this);
  out->name_ = new_name;
  return out;
}

template <Element T>
std::unique_ptr<AnySeries> Series<T>::drop_nulls() const {
  return std::make_unique<Series>(without_nulls());
}

template <Element T>
Mask Series<T>::null_mask_vec() const {
  // Callers get a flag vector even from a column without a mask, then all zero.
  return null_mask ? *null_mask : buffer::zeroed<std::uint8_t>(data.size());
}

// Takes only the element type from this column; its rows, mask and name play no part.
template <Element T>
std::unique_ptr<AnySeries> Series<T>::null_series(std::string_view name, std::size_t n) const {
  auto out = std::make_unique<Series>(name, buffer::zeroed<T>(n));
  out->null_mask = buffer::filled<std::uint8_t>(n, 1);
  return out;
}

template <Element T>
std::unique_ptr<AnySeries> Series<T>::take_optional(std::span<const OptionalIndex> indices) const {
  return std::make_unique<Series>(take_opt(indices));
}

// These match the extern template declarations in the header, which stop other sources from
// instantiating the class themselves. An element type declared there but missing here would fail
// to link.
template class Series<double>;
template class Series<float>;
template class Series<std::int64_t>;
template class Series<std::int32_t>;
template class Series<std::int16_t>;
template class Series<std::int8_t>;
template class Series<std::uint64_t>;
template class Series<std::uint32_t>;
template class Series<std::uint16_t>;
template class Series<std::uint8_t>;

}  // namespace ondrel_frame::series
