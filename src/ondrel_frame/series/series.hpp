#pragma once
// The column interface and the numeric column.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ondrel_frame/dtype.hpp"

namespace ondrel_frame::series {

// Row flags, one byte per row (0 = false, anything else = true). Bytes rather
// than std::vector<bool> so that masks are contiguous, can be viewed as spans
// and a boolean column (a Series<u8>) can serve directly as a row mask.
using Mask = std::vector<std::uint8_t>;
using MaskView = std::span<const std::uint8_t>;
using OptionalIndex = std::optional<std::size_t>;

// One named, typed, nullable column of a table. Columns are immutable values:
// every operation that yields a column yields a new, independent one.
class AnySeries {
 public:
  virtual ~AnySeries() = default;

  // Structural rendering of the whole column, appended to `out`.
  virtual void debug_to(std::string& out) const = 0;
  std::string debug() const;

  virtual std::string_view name() const noexcept = 0;
  virtual DType dtype() const noexcept = 0;
  virtual std::size_t len() const noexcept = 0;
  bool is_empty() const noexcept { return len() == 0; }
  virtual std::size_t null_count() const noexcept = 0;
  // False for any position at or past the end.
  virtual bool is_null(std::size_t i) const noexcept = 0;

  // Exact-type downcast: a Series<i32> is never a Series<i64>, nothing is
  // converted. Null when the column is not exactly a C.
  template <class C>
  const C* as() const noexcept {
    return dynamic_cast<const C*>(this);
  }
  template <class C>
  bool is() const noexcept {
    return as<C>() != nullptr;
  }

  virtual std::unique_ptr<AnySeries> clone_box() const = 0;
  // The cell text: "null" for a null row, the empty text past the end.
  virtual std::string display_value(std::size_t i) const = 0;

  // Row selection. Out-of-range positions (take_indices, take_optional) and an
  // offset past the end (slice, see the note there) are the caller's fault.
  virtual std::unique_ptr<AnySeries> filter_mask(MaskView mask) const = 0;
  virtual std::unique_ptr<AnySeries> take_indices(std::span<const std::size_t> indices) const = 0;
  virtual std::unique_ptr<AnySeries> slice(std::size_t offset, std::size_t length) const = 0;
  virtual std::unique_ptr<AnySeries> rename_box(std::string_view new_name) const = 0;
  // Renames without a copy. Columns are otherwise immutable values, so this
  // is only for a column its maker still owns alone (a result being built).
  virtual void set_name(std::string_view new_name) = 0;
  virtual std::unique_ptr<AnySeries> drop_nulls() const = 0;
  virtual Mask null_mask_vec() const = 0;
  // A column of this concrete type with n null rows holding the zero value.
  virtual std::unique_ptr<AnySeries> null_series(std::string_view name, std::size_t n) const = 0;
  virtual std::unique_ptr<AnySeries> take_optional(std::span<const OptionalIndex> indices) const = 0;

 protected:
  AnySeries() = default;
  AnySeries(const AnySeries&) = default;
  AnySeries& operator=(const AnySeries&) = default;
  AnySeries(AnySeries&&) = default;
  AnySeries& operator=(AnySeries&&) = default;
};

// The element types a numeric column holds; u8 also holds booleans as 0 and 1.
template <class T>
concept Element =
    std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int16_t> ||
    std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint64_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint8_t>;

template <Element T>
constexpr DType dtype_of() noexcept {
  if constexpr (std::is_same_v<T, double>) return DType::F64;
  else if constexpr (std::is_same_v<T, float>) return DType::F32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return DType::I64;
  else if constexpr (std::is_same_v<T, std::int32_t>) return DType::I32;
  else if constexpr (std::is_same_v<T, std::int16_t>) return DType::I16;
  else if constexpr (std::is_same_v<T, std::int8_t>) return DType::I8;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return DType::U64;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return DType::U32;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return DType::U16;
  else return DType::U8;
}

// "ondrel_frame::series::Series<f64>" and so on; messages name concrete column
// types by this text.
template <Element T>
constexpr std::string_view full_type_name() noexcept {
  if constexpr (std::is_same_v<T, double>) return "ondrel_frame::series::Series<f64>";
  else if constexpr (std::is_same_v<T, float>) return "ondrel_frame::series::Series<f32>";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "ondrel_frame::series::Series<i64>";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "ondrel_frame::series::Series<i32>";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "ondrel_frame::series::Series<i16>";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "ondrel_frame::series::Series<i8>";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "ondrel_frame::series::Series<u64>";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "ondrel_frame::series::Series<u32>";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "ondrel_frame::series::Series<u16>";
  else return "ondrel_frame::series::Series<u8>";
}
// The name of the column interface itself, for the same messages.
inline constexpr std::string_view kAnySeriesTypeName = "dyn ondrel_frame::series::AnySeries";

// A numeric column. Code that holds a Series<T> reads `data` and `null_mask`
// directly. Invariant: a present null_mask has exactly data.size() entries.
template <Element T>
class Series final : public AnySeries {
 public:
  using value_type = T;

  // The name is reached through name(); the values and the mask are open.
  std::vector<T> data;
  std::optional<Mask> null_mask;

  Series() = default;
  // No mask; never fails.
  Series(std::string_view name, std::vector<T> values);
  // The mask is kept present even when it holds no true entry. Throws
  // FrameError::RowCountMismatch {data length, mask length} on unequal lengths.
  static Series with_nulls(std::string_view name, std::vector<T> values, Mask null_mask);

  void debug_to(std::string& out) const override;
  std::string_view name() const noexcept override { return name_; }
  DType dtype() const noexcept override { return dtype_of<T>(); }
  std::size_t len() const noexcept override { return data.size(); }
  std::size_t null_count() const noexcept override;
  bool is_null(std::size_t i) const noexcept override {
    return null_mask && i < null_mask->size() && (*null_mask)[i] != 0;
  }
  std::unique_ptr<AnySeries> clone_box() const override;
  std::string display_value(std::size_t i) const override;
  std::unique_ptr<AnySeries> filter_mask(MaskView mask) const override;
  std::unique_ptr<AnySeries> take_indices(std::span<const std::size_t> indices) const override;
  std::unique_ptr<AnySeries> slice(std::size_t offset, std::size_t length) const override;
  std::unique_ptr<AnySeries> rename_box(std::string_view new_name) const override;
  void set_name(std::string_view new_name) override { name_ = new_name; }
  std::unique_ptr<AnySeries> drop_nulls() const override;
  Mask null_mask_vec() const override;
  std::unique_ptr<AnySeries> null_series(std::string_view name, std::size_t n) const override;
  std::unique_ptr<AnySeries> take_optional(std::span<const OptionalIndex> indices) const override;

  // Typed forms of the row selections, for callers that hold the concrete type.
  Series filter(MaskView mask) const;
  Series take(std::span<const std::size_t> indices) const;
  Series take_opt(std::span<const OptionalIndex> indices) const;
  Series sliced(std::size_t offset, std::size_t length) const;
  Series without_nulls() const;

 private:
  std::string name_;
};

extern template class Series<double>;
extern template class Series<float>;
extern template class Series<std::int64_t>;
extern template class Series<std::int32_t>;
extern template class Series<std::int16_t>;
extern template class Series<std::int8_t>;
extern template class Series<std::uint64_t>;
extern template class Series<std::uint32_t>;
extern template class Series<std::uint16_t>;
extern template class Series<std::uint8_t>;

// Calls f(series) with the concrete numeric column behind c and returns true,
// or returns false when c is not a numeric column.
template <class F>
bool visit_numeric(const AnySeries& c, F&& f) {
  switch (c.dtype()) {
#define ONDREL_FRAME_VISIT(D, T)                         \
  case DType::D:                                         \
    if (auto* s = c.as<Series<T>>()) return f(*s), true; \
    return false;
    ONDREL_FRAME_VISIT(F64, double)
    ONDREL_FRAME_VISIT(F32, float)
    ONDREL_FRAME_VISIT(I64, std::int64_t)
    ONDREL_FRAME_VISIT(I32, std::int32_t)
    ONDREL_FRAME_VISIT(I16, std::int16_t)
    ONDREL_FRAME_VISIT(I8, std::int8_t)
    ONDREL_FRAME_VISIT(U64, std::uint64_t)
    ONDREL_FRAME_VISIT(U32, std::uint32_t)
    ONDREL_FRAME_VISIT(U16, std::uint16_t)
    ONDREL_FRAME_VISIT(U8, std::uint8_t)
#undef ONDREL_FRAME_VISIT
    default:
      return false;
  }
}

}  // namespace ondrel_frame::series
