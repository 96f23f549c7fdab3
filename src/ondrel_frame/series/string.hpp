#pragma once
// The text column.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel_frame/series/series.hpp"

namespace ondrel_frame::series {

// The strings of a column, stored as one contiguous UTF-8 byte buffer plus row
// offsets: whole-column text operations then walk one buffer instead of
// chasing one heap allocation per row. Row i is bytes[offsets[i], offsets[i+1]).
class StringData {
 public:
  StringData() : offsets_{0} {}
  StringData(std::initializer_list<std::string_view> values);
  explicit StringData(const std::vector<std::string>& values);
  explicit StringData(std::span<const std::string_view> values);

  std::size_t size() const noexcept { return offsets_.size() - 1; }
  bool empty() const noexcept { return size() == 0; }
  // Unchecked; i must be below size().
  std::string_view operator[](std::size_t i) const noexcept {
    return std::string_view(bytes_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]);
  }
  std::string_view at(std::size_t i) const;  // checked: an internal fault past the end

  void reserve(std::size_t rows, std::size_t bytes);
  void push_back(std::string_view s);
  std::vector<std::string> to_vector() const;

  const std::string& bytes() const noexcept { return bytes_; }
  const std::vector<std::size_t>& offsets() const noexcept { return offsets_; }
  // Takes over a buffer built elsewhere; offsets must start at 0, never
  // decrease and end at bytes.size() (an internal fault otherwise).
  static StringData from_parts(std::string bytes, std::vector<std::size_t> offsets);

  friend bool operator==(const StringData& a, const StringData& b) noexcept {
    return a.offsets_ == b.offsets_ && a.bytes_ == b.bytes_;
  }

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    const_iterator() = default;
    const_iterator(const StringData* d, std::size_t i) : d_(d), i_(i) {}
    std::string_view operator*() const noexcept { return (*d_)[i_]; }
    const_iterator& operator++() noexcept { ++i_; return *this; }
    const_iterator operator++(int) noexcept { auto t = *this; ++i_; return t; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.i_ == b.i_;
    }
   private:
    const StringData* d_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, size()}; }

 private:
  std::string bytes_;
  std::vector<std::size_t> offsets_;
};

// A column of UTF-8 strings with an optional null mask. A null row holds a
// string too (the empty string when this library creates the null row).
class StringSeries final : public AnySeries {
 public:
  StringData data;
  std::optional<Mask> null_mask;

  StringSeries() = default;
  // No mask; never fails.
  StringSeries(std::string_view name, StringData values);
  StringSeries(std::string_view name, const std::vector<std::string>& values);
  // Throws FrameError::RowCountMismatch {data length, mask length} on unequal lengths.
  static StringSeries with_nulls(std::string_view name, StringData values, Mask null_mask);
  static StringSeries with_nulls(std::string_view name, const std::vector<std::string>& values,
                                 Mask null_mask);

  // Nothing past the end or for a null row.
  std::optional<std::string_view> get(std::size_t i) const noexcept;

  StringSeries replace_all(std::string_view from, std::string_view to) const;
  StringSeries to_lowercase() const;
  StringSeries to_uppercase() const;
  Mask contains(std::string_view pattern) const;
  std::vector<std::uint64_t> len_chars() const;

  void debug_to(std::string& out) const override;
  std::string_view name() const noexcept override { return name_; }
  DType dtype() const noexcept override { return DType::Str; }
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

  // Typed forms of the row selections.
  StringSeries filter(MaskView mask) const;
  StringSeries take(std::span<const std::size_t> indices) const;
  StringSeries take_opt(std::span<const OptionalIndex> indices) const;
  StringSeries sliced(std::size_t offset, std::size_t length) const;
  StringSeries without_nulls() const;

 private:
  std::string name_;
};

}  // namespace ondrel_frame::series
