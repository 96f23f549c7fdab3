#include "ondrel_io/arrow/conv.hpp"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/array/util.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <arrow/type.h>
#include <arrow/type_traits.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "base/utf8.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_io/arrow/internal/status.hpp"
#include "ondrel_io/error.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_io::arrow_conv {

namespace series = ondrel_frame::series;
using arrow_status::check;
using arrow_status::value;
using ondrel_frame::DType;
using series::AnySeries;
using series::Mask;
using series::Series;
using series::StringSeries;
using SeriesBox = std::unique_ptr<AnySeries>;
using ArrayList = std::vector<std::shared_ptr<arrow::Array>>;

namespace {

constexpr std::int64_t kMaxUtf8Bytes = std::numeric_limits<std::int32_t>::max();

std::shared_ptr<arrow::Buffer> allocate(std::int64_t bytes) { return value(arrow::AllocateBuffer(bytes)); }

// Column buffers of millions of rows are backed by huge pages where the
// system offers them (fewer page faults on the first write).
void advise_large(const void* p, std::size_t bytes) { voveve_zida::tensor::buffer::advise_huge_pages(p, bytes); }

// The part of a column's buffer that the rows at hand fill, mapped before
// they are copied in: new memory otherwise takes a fault per page.
void map_rows(void* p, std::size_t bytes) { voveve_zida::tensor::buffer::map_for_writing(p, bytes); }

// ---- table to batch ----

// Whether the batch copies the table's values or borrows them.
enum class Hold { Copy, Borrow };

// A buffer over `bytes` of the table: a view when borrowing, a copy otherwise.
std::shared_ptr<arrow::Buffer> table_bytes(const void* data, std::size_t bytes, Hold hold) {
  if (hold == Hold::Borrow && bytes > 0)
    return std::make_shared<arrow::Buffer>(static_cast<const std::uint8_t*>(data), static_cast<std::int64_t>(bytes));
  auto out = allocate(static_cast<std::int64_t>(bytes));
  // Copied a few megabytes at a time, with a Ctrl-C check between them.
  constexpr std::size_t kCopyBytes = std::size_t{1} << 22;
  for (std::size_t at = 0; at < bytes; at += kCopyBytes) {
    if (at != 0) base::check_cancel();
    std::memcpy(out->mutable_data() + at, static_cast<const std::uint8_t*>(data) + at, std::min(kCopyBytes, bytes - at));
  }
  return out;
}

// The validity bitmap of a null mask (any non-zero byte is a null), eight
// rows a byte: each run of eight mask bytes is folded to one bit per byte and
// gathered by one multiplication.
std::shared_ptr<arrow::Buffer> validity_of(const std::uint8_t* mask, std::int64_t n) {
  auto validity = allocate(arrow::bit_util::BytesForBits(n));
  std::uint8_t* bits = validity->mutable_data();
  std::int64_t byte = 0;
  for (; (byte + 1) * 8 <= n; ++byte) {
    std::uint64_t w;
    std::memcpy(&w, mask + byte * 8, 8);
    w |= w >> 4;
    w |= w >> 2;
    w |= w >> 1;
    w &= 0x0101010101010101ULL;
    bits[byte] = static_cast<std::uint8_t>(~((w * 0x0102040810204080ULL) >> 56));
  }
  if (byte * 8 < n) {
    std::uint8_t b = 0;
    for (std::int64_t j = 0; byte * 8 + j < n; ++j) b |= static_cast<std::uint8_t>((mask[byte * 8 + j] == 0) << j);
    bits[byte] = b;
  }
  return validity;
}

template <class T>
std::shared_ptr<arrow::DataType> arrow_type_of() {
  return arrow::TypeTraits<typename arrow::CTypeTraits<T>::ArrowType>::type_singleton();
}

// Null-free columns are one copy of the value list. A copy writes zero under
// null rows, never the column's leftovers; a borrowed batch shows the values
// as the column holds them (no reader looks under a null).
template <class T>
std::shared_ptr<arrow::Array> numeric_array(const Series<T>& s, std::size_t null_count, Hold hold) {
  const auto n = static_cast<std::int64_t>(s.data.size());
  std::shared_ptr<arrow::Buffer> values, validity;
  if (null_count == 0) {
    values = table_bytes(s.data.data(), s.data.size() * sizeof(T), hold);
  } else {
    const std::uint8_t* mask = s.null_mask->data();
    if (hold == Hold::Borrow) {
      values = table_bytes(s.data.data(), s.data.size() * sizeof(T), hold);
    } else {
      values = allocate(n * static_cast<std::int64_t>(sizeof(T)));
      T* out = reinterpret_cast<T*>(values->mutable_data());
      base::CancelCounter cancel;
      for (std::int64_t i = 0; i < n; ++i) {
        cancel.add();
        out[i] = mask[i] ? T{} : s.data[i];
      }
    }
    validity = validity_of(mask, n);
  }
  return arrow::MakeArray(arrow::ArrayData::Make(arrow_type_of<T>(), n, {std::move(validity), std::move(values)},
                                                 static_cast<std::int64_t>(null_count)));
}

[[noreturn]] void too_long_for_utf8(std::string_view name) {
  throw IoError::arrow_parquet("Capacity error: column '" + std::string(name) +
                               "' holds more than 2147483647 bytes of text");
}

// In a copy, null rows hold no bytes.
std::shared_ptr<arrow::Array> string_array(const StringSeries& s, std::size_t null_count, Hold hold) {
  const auto n = static_cast<std::int64_t>(s.data.size());
  const std::string& bytes = s.data.bytes();
  const std::vector<std::size_t>& offs = s.data.offsets();
  auto offsets = allocate((n + 1) * static_cast<std::int64_t>(sizeof(std::int32_t)));
  auto* o = reinterpret_cast<std::int32_t*>(offsets->mutable_data());
  std::shared_ptr<arrow::Buffer> validity, values;
  const std::uint8_t* mask = null_count > 0 ? s.null_mask->data() : nullptr;
  // A borrowed batch, or a copy whose null rows hold no bytes (as every null
  // row this library makes), takes the column's bytes as they stand.
  base::CancelCounter cancel;
  bool null_rows_empty = true;
  for (std::int64_t i = 0; hold == Hold::Copy && mask && i < n; ++i) {
    cancel.add();
    null_rows_empty &= !mask[i] || offs[i] == offs[i + 1];
  }
  if (null_rows_empty) {
    if (offs.back() > static_cast<std::size_t>(kMaxUtf8Bytes)) too_long_for_utf8(s.name());
    for (std::int64_t i = 0; i <= n; ++i) {
      cancel.add();
      o[i] = static_cast<std::int32_t>(offs[i]);
    }
    values = table_bytes(bytes.data(), offs.back(), hold);
    if (mask) validity = validity_of(mask, n);
  } else {
    std::size_t total = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      cancel.add();
      if (!mask[i]) total += offs[i + 1] - offs[i];
    }
    if (total > static_cast<std::size_t>(kMaxUtf8Bytes)) too_long_for_utf8(s.name());
    values = allocate(static_cast<std::int64_t>(total));
    std::uint8_t* out = values->mutable_data();
    std::int32_t at = 0;
    o[0] = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      cancel.add();
      if (!mask[i]) {
        const std::size_t len = offs[i + 1] - offs[i];
        std::memcpy(out + at, bytes.data() + offs[i], len);
        at += static_cast<std::int32_t>(len);
      }
      o[i + 1] = at;
    }
    validity = validity_of(mask, n);
  }
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::utf8(), n,
                                                 {std::move(validity), std::move(offsets), std::move(values)},
                                                 static_cast<std::int64_t>(null_count)));
}

// Any other column, through its display texts.
std::shared_ptr<arrow::Array> display_array(const AnySeries& c) {
  arrow::StringBuilder b;
  std::int64_t total = 0;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < c.len(); ++i) {
    cancel.add();
    if (c.is_null(i)) {
      check(b.AppendNull());
      continue;
    }
    const std::string text = c.display_value(i);
    total += static_cast<std::int64_t>(text.size());
    if (total > kMaxUtf8Bytes) too_long_for_utf8(c.name());
    check(b.Append(text));
  }
  return value(b.Finish());
}

std::shared_ptr<arrow::Array> column_array(const AnySeries& c, std::size_t nulls, Hold hold) {
  if (c.dtype() == DType::Bool) {
    if (auto* s = c.as<Series<std::uint8_t>>()) return numeric_array(*s, nulls, hold);
  }
  std::shared_ptr<arrow::Array> out;
  if (series::visit_numeric(c, [&](const auto& s) { out = numeric_array(s, nulls, hold); })) return out;
  if (auto* s = c.as<StringSeries>()) return string_array(*s, nulls, hold);
  return display_array(c);
}

std::shared_ptr<arrow::RecordBatch> to_record_batch(const ondrel_frame::DataFrame& df, Hold hold) {
  if (df.ncols() == 0)
    throw IoError::arrow_parquet("Invalid argument error: must either specify a row count or at least one column");
  std::vector<std::shared_ptr<arrow::Field>> fields;
  ArrayList arrays;
  for (const auto& c : df.columns()) {
    base::check_cancel();
    const std::size_t nulls = c->null_count();
    arrays.push_back(column_array(*c, nulls, hold));
    fields.push_back(arrow::field(std::string(c->name()), arrays.back()->type(), nulls > 0));
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<std::int64_t>(df.nrows()),
                                  std::move(arrays));
}

// ---- arrays to columns ----

// Bytes of the null mask (1 = null) for `len` rows of a validity bitmap that
// starts at bit `offset`; eight rows per table lookup when the rows start on a
// byte.
void expand_validity(const std::uint8_t* bits, std::int64_t offset, std::int64_t len, std::uint8_t* out) {
  static const auto table = [] {
    std::array<std::uint64_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
      for (unsigned j = 0; j < 8; ++j)
        if (!(b >> j & 1u)) t[b] |= std::uint64_t{1} << (8 * j);
    return t;
  }();
  std::int64_t i = 0;
  if (offset % 8 == 0) {
    const std::uint8_t* p = bits + offset / 8;
    for (; i + 8 <= len; i += 8) std::memcpy(out + i, &table[p[i / 8]], 8);
  }
  for (; i < len; ++i) out[i] = arrow::bit_util::GetBit(bits, offset + i) ? 0 : 1;
}

// The validity bitmap of an array that has nulls; null when it has none (an
// array may count nulls it has no bitmap for only if it is corrupt, and then
// its rows are taken as valid rather than read from nowhere).
const std::uint8_t* null_bits(const arrow::Array& a) {
  return a.null_count() > 0 ? a.null_bitmap_data() : nullptr;
}

// The null mask of a column, made only once a null shows up.
class NullMask {
 public:
  explicit NullMask(std::size_t expected_rows) : expected_(expected_rows) {}

  // Rows [rows, rows + a.length()) are those of `a`.
  void append(const arrow::Array& a, std::size_t rows) {
    const auto len = static_cast<std::size_t>(a.length());
    const std::uint8_t* bits = null_bits(a);
    if (!bits) {
      if (mask_) mask_->resize(rows + len, 0);
      return;
    }
    if (!mask_) {
      mask_.emplace();
      const std::size_t capacity = std::max(expected_, rows + len);
      mask_->reserve(capacity);
      advise_large(mask_->data(), capacity);
    }
    if (mask_->capacity() >= rows + len) map_rows(mask_->data() + mask_->size(), rows + len - mask_->size());
    mask_->resize(rows, 0);
    // Expanded through a block that stays in L1 and appended, so each row's
    // byte is written once (no zero-fill first); the block keeps the rows on
    // whole bitmap bytes.
    constexpr std::size_t kBlock = 4096;
    std::uint8_t block[kBlock];
    for (std::size_t i = 0; i < len; i += kBlock) {
      const std::size_t n = std::min(kBlock, len - i);
      expand_validity(bits, a.offset() + static_cast<std::int64_t>(i), static_cast<std::int64_t>(n), block);
      mask_->insert(mask_->end(), block, block + n);
    }
  }
  std::optional<Mask> take() && { return std::move(mask_); }

 private:
  std::size_t expected_;
  std::optional<Mask> mask_;
};

// One column being filled batch after batch.
class ColumnSink {
 public:
  virtual ~ColumnSink() = default;
  virtual void append(const arrow::Array& a) = 0;
  virtual SeriesBox finish(std::string_view name) && = 0;
};

template <class T>
class NumericSink final : public ColumnSink {
  using ArrayType = typename arrow::TypeTraits<typename arrow::CTypeTraits<T>::ArrowType>::ArrayType;

 public:
  explicit NumericSink(std::size_t expected_rows) : nulls_(expected_rows) {
    values_.reserve(expected_rows);
    advise_large(values_.data(), expected_rows * sizeof(T));
  }
  void append(const arrow::Array& a) override {
    nulls_.append(a, values_.size());
    const T* p = static_cast<const ArrayType&>(a).raw_values();
    const auto n = static_cast<std::size_t>(a.length());
    if (values_.capacity() - values_.size() >= n) map_rows(values_.data() + values_.size(), n * sizeof(T));
    values_.insert(values_.end(), p, p + n);
  }
  SeriesBox finish(std::string_view name) && override {
    std::optional<Mask> mask = std::move(nulls_).take();
    if (!mask) return std::make_unique<Series<T>>(name, std::move(values_));
    return std::make_unique<Series<T>>(Series<T>::with_nulls(name, std::move(values_), std::move(*mask)));
  }

 private:
  std::vector<T> values_;
  NullMask nulls_;
};

// Text columns hold UTF-8, so a text array holding anything else is a corrupt
// file. The bytes are checked as one run; no row then starts inside a
// character exactly when no non-empty row starts on a continuation byte.
bool utf8_rows(const std::string& bytes, const std::vector<std::size_t>& offsets) {
  // ASCII alone (one pass on vectors) is UTF-8 and has no byte inside a character.
  unsigned char high = 0;
  for (const char c : bytes) high |= static_cast<unsigned char>(c);
  if (high < 0x80) return true;
  if (!base::utf8::is_valid(bytes)) return false;
  // Branch-free over the rows; an empty last row reads the string's final null.
  unsigned inside = 0;
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i)
    inside |= static_cast<unsigned>(offsets[i] != offsets[i + 1]) &
              static_cast<unsigned>((static_cast<std::uint8_t>(bytes[offsets[i]]) & 0xC0) == 0x80);
  return inside == 0;
}

// UInt32 values that format version 1 of Parquet stores as Int64.
class UInt32FromInt64Sink final : public ColumnSink {
 public:
  explicit UInt32FromInt64Sink(std::size_t expected_rows) : nulls_(expected_rows) {
    values_.reserve(expected_rows);
  }
  void append(const arrow::Array& a) override {
    nulls_.append(a, values_.size());
    const std::int64_t* p = static_cast<const arrow::Int64Array&>(a).raw_values();
    for (std::int64_t i = 0; i < a.length(); ++i) {
      if (a.IsValid(i) && (p[i] < 0 || p[i] > std::numeric_limits<std::uint32_t>::max()))
        throw IoError::arrow_parquet("Invalid: value " + std::to_string(p[i]) + " of a UInt32 column");
      values_.push_back(static_cast<std::uint32_t>(p[i]));
    }
  }
  SeriesBox finish(std::string_view name) && override {
    std::optional<Mask> mask = std::move(nulls_).take();
    if (!mask) return std::make_unique<Series<std::uint32_t>>(name, std::move(values_));
    return std::make_unique<Series<std::uint32_t>>(
        Series<std::uint32_t>::with_nulls(name, std::move(values_), std::move(*mask)));
  }

 private:
  std::vector<std::uint32_t> values_;
  NullMask nulls_;
};

// Utf8 and LargeUtf8. The offsets are checked as they are converted (a file's
// arrays are not trusted); null rows hold the empty text whatever bytes the
// array keeps under them.
template <class ArrayType>
class TextSink final : public ColumnSink {
 public:
  explicit TextSink(std::size_t expected_rows) : expected_(expected_rows), nulls_(expected_rows) {
    offsets_.reserve(expected_rows + 1);
    advise_large(offsets_.data(), (expected_rows + 1) * sizeof(std::size_t));
    offsets_.push_back(0);
  }
  void append(const arrow::Array& a) override {
    const std::int64_t n = a.length();
    nulls_.append(a, offsets_.size() - 1);
    if (n == 0) return;
    const auto& s = static_cast<const ArrayType&>(a);
    const auto* o = s.raw_value_offsets();
    const auto* data = s.value_data() ? reinterpret_cast<const char*>(s.value_data()->data()) : nullptr;
    const std::int64_t size = s.value_data() ? s.value_data()->size() : 0;
    if (o[0] < 0 || o[n] < o[0] || o[n] > size) corrupt();
    reserve_bytes(static_cast<std::size_t>(o[n] - o[0]), n);
    const std::uint8_t* bits = null_bits(a);
    // One branch-free pass: whether the offsets never decrease, and whether
    // every null row is empty. Then the rows' bytes are one run, taken at
    // once, and every row's end is its offset moved to the column's bytes.
    unsigned falls = 0;
    for (std::int64_t i = 0; i < n; ++i) falls |= static_cast<unsigned>(o[i] > o[i + 1]);
    const bool ordered = falls == 0;
    bool nulls_empty = true;
    for (std::int64_t i = 0; bits && nulls_empty && i < n;) {
      const std::int64_t at = a.offset() + i;
      if (at % 8 == 0 && i + 8 <= n) {
        // A whole bitmap byte: only its null rows are looked at.
        for (unsigned nulls = static_cast<std::uint8_t>(~bits[at / 8]); nulls != 0; nulls &= nulls - 1) {
          const std::int64_t r = i + std::countr_zero(nulls);
          nulls_empty &= o[r] == o[r + 1];
        }
        i += 8;
      } else {
        nulls_empty &= arrow::bit_util::GetBit(bits, at) || o[i] == o[i + 1];
        ++i;
      }
    }
    if (!bits && !ordered) corrupt();
    if (ordered && nulls_empty) {
      if (offsets_.capacity() - offsets_.size() >= static_cast<std::size_t>(n))
        map_rows(offsets_.data() + offsets_.size(), static_cast<std::size_t>(n) * sizeof(std::size_t));
      map_rows(bytes_.data() + bytes_.size(), static_cast<std::size_t>(o[n] - o[0]));
      const std::size_t base = bytes_.size() - static_cast<std::size_t>(o[0]);
      const auto row_end = [&](std::size_t i) { return base + static_cast<std::size_t>(o[i + 1]); };
      using Ends = voveve_zida::tensor::buffer::GeneratorIterator<std::size_t, decltype(row_end)>;
      offsets_.insert(offsets_.end(), Ends(&row_end, 0), Ends(&row_end, static_cast<std::size_t>(n)));
      bytes_.append(data + o[0], static_cast<std::size_t>(o[n] - o[0]));
    } else {
      for (std::int64_t i = 0; i < n; ++i) {
        if (arrow::bit_util::GetBit(bits, a.offset() + i)) {
          if (o[i + 1] < o[i] || o[i] < o[0] || o[i + 1] > o[n]) corrupt();
          bytes_.append(data + o[i], static_cast<std::size_t>(o[i + 1] - o[i]));
        }
        offsets_.push_back(bytes_.size());
      }
    }
  }
  SeriesBox finish(std::string_view name) && override {
    if (!utf8_rows(bytes_, offsets_))
      throw IoError::arrow_parquet("Invalid: column '" + std::string(name) + "' holds invalid UTF-8");
    auto values = series::StringData::from_parts(std::move(bytes_), std::move(offsets_));
    std::optional<Mask> mask = std::move(nulls_).take();
    if (!mask) return std::make_unique<StringSeries>(name, std::move(values));
    return std::make_unique<StringSeries>(StringSeries::with_nulls(name, std::move(values), std::move(*mask)));
  }

 private:
  [[noreturn]] static void corrupt() { throw IoError::arrow_parquet("Invalid: text offsets out of bounds"); }

  // The first batch's bytes per row size the whole column, so that a long
  // column is not copied again and again as it grows.
  void reserve_bytes(std::size_t batch_bytes, std::int64_t batch_rows) {
    const std::size_t need = bytes_.size() + batch_bytes;
    if (need <= bytes_.capacity()) return;
    std::size_t want = std::max(need, bytes_.capacity() * 2);
    if (bytes_.empty() && expected_ > static_cast<std::size_t>(batch_rows))
      want = std::max(want, batch_bytes / static_cast<std::size_t>(batch_rows) * expected_ * 9 / 8);
    bytes_.reserve(want);
    advise_large(bytes_.data(), want);
  }


  std::size_t expected_;
  std::string bytes_;
  std::vector<std::size_t> offsets_;
  NullMask nulls_;
};

// Dictionary-encoded text: each row copies the text its key selects, so the
// column is built in one pass without a dense Arrow array in between. A null
// key or a null value is a null row; a key outside the dictionary is a
// corrupt file.
template <class ValuesArray>
class DictionaryTextSink final : public ColumnSink {
 public:
  explicit DictionaryTextSink(std::size_t expected_rows) : expected_(expected_rows) {
    offsets_.reserve(expected_rows + 1);
    advise_large(offsets_.data(), (expected_rows + 1) * sizeof(std::size_t));
    offsets_.push_back(0);
  }
  void append(const arrow::Array& a) override {
    const auto& d = static_cast<const arrow::DictionaryArray&>(a);
    const auto& dict = static_cast<const ValuesArray&>(*d.dictionary());
    check_dictionary(dict);
    switch (d.indices()->type_id()) {
      case arrow::Type::INT8: return gather<arrow::Int8Array>(d, dict);
      case arrow::Type::INT16: return gather<arrow::Int16Array>(d, dict);
      case arrow::Type::INT32: return gather<arrow::Int32Array>(d, dict);
      case arrow::Type::INT64: return gather<arrow::Int64Array>(d, dict);
      case arrow::Type::UINT8: return gather<arrow::UInt8Array>(d, dict);
      case arrow::Type::UINT16: return gather<arrow::UInt16Array>(d, dict);
      case arrow::Type::UINT32: return gather<arrow::UInt32Array>(d, dict);
      case arrow::Type::UINT64: return gather<arrow::UInt64Array>(d, dict);
      default: corrupt();
    }
  }
  SeriesBox finish(std::string_view name) && override {
    if (!utf8_rows(bytes_, offsets_))
      throw IoError::arrow_parquet("Invalid: column '" + std::string(name) + "' holds invalid UTF-8");
    auto values = series::StringData::from_parts(std::move(bytes_), std::move(offsets_));
    if (!mask_) return std::make_unique<StringSeries>(name, std::move(values));
    return std::make_unique<StringSeries>(StringSeries::with_nulls(name, std::move(values), std::move(*mask_)));
  }

 private:
  [[noreturn]] static void corrupt() { throw IoError::arrow_parquet("Invalid: dictionary keys or offsets out of bounds"); }

  // A dictionary is checked once however many batches share it.
  void check_dictionary(const ValuesArray& dict) {
    if (dict.data().get() == checked_) return;
    const auto* o = dict.raw_value_offsets();
    const std::int64_t size = dict.value_data() ? dict.value_data()->size() : 0;
    if (dict.length() > 0 && (o[0] < 0 || o[dict.length()] > size)) corrupt();
    for (std::int64_t k = 0; k < dict.length(); ++k)
      if (o[k + 1] < o[k]) corrupt();
    checked_ = dict.data().get();
  }

  template <class KeyArray>
  void gather(const arrow::DictionaryArray& d, const ValuesArray& dict) {
    const auto* keys = static_cast<const KeyArray&>(*d.indices()).raw_values();
    const auto* o = dict.raw_value_offsets();
    const char* data = dict.value_data() ? reinterpret_cast<const char*>(dict.value_data()->data()) : nullptr;
    const std::int64_t n = d.length(), entries = dict.length();
    const std::size_t rows = offsets_.size() - 1;
    // The bitmaps read directly: a call per row would cost more than the copy.
    const std::uint8_t* key_bits = null_bits(d);
    const std::uint8_t* value_bits = null_bits(dict);
    const std::int64_t key_at = d.offset(), value_at = dict.offset();
    const auto valid = [](const std::uint8_t* bits, std::int64_t i) {
      return !bits || arrow::bit_util::GetBit(bits, i);
    };
    std::size_t need = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      if (!valid(key_bits, key_at + i)) continue;
      const auto k = static_cast<std::int64_t>(keys[i]);
      if (k < 0 || k >= entries) corrupt();
      need += static_cast<std::size_t>(o[k + 1] - o[k]);
    }
    reserve(need, n);
    for (std::int64_t i = 0; i < n; ++i) {
      const auto k = static_cast<std::int64_t>(keys[i]);
      const bool null = !valid(key_bits, key_at + i) || !valid(value_bits, value_at + k);
      if (null && !mask_) {
        mask_.emplace();
        mask_->reserve(std::max(expected_, rows + static_cast<std::size_t>(n)));
        mask_->resize(rows + static_cast<std::size_t>(i), 0);
      }
      if (mask_) mask_->push_back(null ? 1 : 0);
      if (!null) bytes_.append(data + o[k], static_cast<std::size_t>(o[k + 1] - o[k]));
      offsets_.push_back(bytes_.size());
    }
  }

  // The first batch's bytes per row size the whole column.
  void reserve(std::size_t batch_bytes, std::int64_t batch_rows) {
    const std::size_t need = bytes_.size() + batch_bytes;
    if (need <= bytes_.capacity()) return;
    std::size_t want = std::max(need, bytes_.capacity() * 2);
    if (bytes_.empty() && batch_rows > 0 && expected_ > static_cast<std::size_t>(batch_rows))
      want = std::max(want, batch_bytes / static_cast<std::size_t>(batch_rows) * expected_ * 9 / 8);
    bytes_.reserve(want);
    advise_large(bytes_.data(), want);
  }

  std::size_t expected_;
  std::string bytes_;
  std::vector<std::size_t> offsets_;
  std::optional<Mask> mask_;
  const arrow::ArrayData* checked_ = nullptr;
};

using Texts = std::vector<std::optional<std::string>>;

void append_texts(const arrow::Array& a, Texts& out);

// Renderings of binary values, or of nested values holding them, may carry
// bytes that are not UTF-8; those bytes become U+FFFD.
std::optional<std::string> as_text(std::string_view s) {
  return base::utf8::is_valid(s) ? std::string(s) : base::utf8::lossy(s);
}

// A dictionary row shows the text of the value its key selects; a null value
// gives a null.
void append_dictionary_texts(const arrow::DictionaryArray& d, Texts& out) {
  // A dictionary longer than its rows (a type without buffers, such as an
  // empty struct, can declare billions of values at no cost to the file)
  // renders only the values the rows select.
  if (d.dictionary()->length() > d.length())
    return append_texts(*value(arrow::compute::Take(*d.dictionary(), *d.indices())), out);
  Texts dict;
  append_texts(*d.dictionary(), dict);
  for (std::int64_t i = 0; i < d.length(); ++i) {
    if (d.IsNull(i)) {
      out.emplace_back();
      continue;
    }
    // In range: the array was validated in full.
    out.push_back(dict[static_cast<std::size_t>(d.GetValueIndex(i))]);
  }
}

// Arrow's rendering of each value: the cast to Utf8 of the whole array where
// Arrow has one (a single value's text is made of it), otherwise each value's
// own text; a value without a text is a null.
void append_texts(const arrow::Array& a, Texts& out) {
  check(a.ValidateFull());
  if (a.type_id() == arrow::Type::DICTIONARY)
    return append_dictionary_texts(static_cast<const arrow::DictionaryArray&>(a), out);
  auto cast = arrow::compute::Cast(a, arrow::utf8());
  if (cast.ok()) {
    const auto& s = static_cast<const arrow::StringArray&>(**cast);
    for (std::int64_t i = 0; i < s.length(); ++i) out.push_back(s.IsNull(i) ? std::nullopt : as_text(s.GetView(i)));
    return;
  }
  for (std::int64_t i = 0; i < a.length(); ++i) {
    if (a.IsNull(i)) {
      out.emplace_back();
      continue;
    }
    auto scalar = a.GetScalar(i);
    out.push_back(scalar.ok() ? as_text((*scalar)->ToString()) : std::nullopt);
  }
}

class TextsSink final : public ColumnSink {
 public:
  void append(const arrow::Array& a) override {
    // Columns of nulls or of empty structs hold no buffers, so a file of a few
    // bytes may declare any number of their rows: the texts must fit first.
    const std::uint64_t rows = base::bytes_plus(texts_.size(), static_cast<std::uint64_t>(a.length()));
    base::require_memory(base::bytes_for(rows, sizeof(Texts::value_type)),
                         "a text column of " + std::to_string(rows) + " rows");
    append_texts(a, texts_);
  }
  SeriesBox finish(std::string_view name) && override { return build_string_series(name, texts_); }

 private:
  Texts texts_;
};

std::unique_ptr<ColumnSink> sink_for(const arrow::DataType& type, std::size_t rows) {
  switch (type.id()) {
    case arrow::Type::INT8: return std::make_unique<NumericSink<std::int8_t>>(rows);
    case arrow::Type::INT16: return std::make_unique<NumericSink<std::int16_t>>(rows);
    case arrow::Type::INT32: return std::make_unique<NumericSink<std::int32_t>>(rows);
    case arrow::Type::INT64: return std::make_unique<NumericSink<std::int64_t>>(rows);
    case arrow::Type::UINT8: return std::make_unique<NumericSink<std::uint8_t>>(rows);
    case arrow::Type::UINT16: return std::make_unique<NumericSink<std::uint16_t>>(rows);
    case arrow::Type::UINT32: return std::make_unique<NumericSink<std::uint32_t>>(rows);
    case arrow::Type::UINT64: return std::make_unique<NumericSink<std::uint64_t>>(rows);
    case arrow::Type::FLOAT: return std::make_unique<NumericSink<float>>(rows);
    case arrow::Type::DOUBLE: return std::make_unique<NumericSink<double>>(rows);
    case arrow::Type::STRING: return std::make_unique<TextSink<arrow::StringArray>>(rows);
    case arrow::Type::LARGE_STRING: return std::make_unique<TextSink<arrow::LargeStringArray>>(rows);
    case arrow::Type::DICTIONARY: {
      const auto values = static_cast<const arrow::DictionaryType&>(type).value_type()->id();
      if (values == arrow::Type::STRING) return std::make_unique<DictionaryTextSink<arrow::StringArray>>(rows);
      if (values == arrow::Type::LARGE_STRING)
        return std::make_unique<DictionaryTextSink<arrow::LargeStringArray>>(rows);
      return std::make_unique<TextsSink>();
    }
    default: return std::make_unique<TextsSink>();
  }
}

ondrel_frame::DataFrame make_frame(std::vector<SeriesBox> columns) {
  return base::error::rewrap<IoError, ondrel_frame::FrameError>(
      [&] { return ondrel_frame::DataFrame(std::move(columns)); });
}

}  // namespace

struct TableSink::Columns {
  std::vector<std::unique_ptr<ColumnSink>> sinks;
};

TableSink::TableSink(std::shared_ptr<arrow::Schema> schema, std::int64_t expected_rows,
                     const arrow::Schema* stored)
    : schema_(std::move(schema)), columns_(std::make_unique<Columns>()) {
  const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(expected_rows, 0));
  for (const auto& f : schema_->fields()) {
    const auto kept = stored ? stored->GetFieldByName(f->name()) : nullptr;
    if (kept && kept->type()->id() == arrow::Type::UINT32 && f->type()->id() == arrow::Type::INT64)
      columns_->sinks.push_back(std::make_unique<UInt32FromInt64Sink>(rows));
    else
      columns_->sinks.push_back(sink_for(*f->type(), rows));
  }
}

TableSink::~TableSink() = default;

void TableSink::append(const arrow::RecordBatch& batch) {
  if (batch.num_columns() != schema_->num_fields())
    throw IoError::arrow_parquet("Invalid: record batches differ in their number of columns");
  for (int i = 0; i < batch.num_columns(); ++i) {
    base::check_cancel();
    const auto& a = batch.column(i);
    if (!a->type()->Equals(*schema_->field(i)->type())) {
      // Arrow's own text for arrays that cannot be joined.
      check(arrow::Concatenate({value(arrow::MakeEmptyArray(schema_->field(i)->type())), a}).status());
      throw IoError::arrow_parquet("Invalid: column '" + schema_->field(i)->name() + "' changes type between batches");
    }
    columns_->sinks[static_cast<std::size_t>(i)]->append(*a);
  }
}

ondrel_frame::DataFrame TableSink::finish() && {
  std::vector<SeriesBox> columns;
  for (int i = 0; i < schema_->num_fields(); ++i) {
    base::check_cancel();
    columns.push_back(std::move(*columns_->sinks[static_cast<std::size_t>(i)]).finish(schema_->field(i)->name()));
  }
  return make_frame(std::move(columns));
}

std::shared_ptr<arrow::RecordBatch> dataframe_to_record_batch(const ondrel_frame::DataFrame& df) {
  return to_record_batch(df, Hold::Copy);
}

std::shared_ptr<arrow::RecordBatch> borrowed_record_batch(const ondrel_frame::DataFrame& df) {
  return to_record_batch(df, Hold::Borrow);
}

ondrel_frame::DataFrame record_batches_to_dataframe(const RecordBatchList& batches) {
  if (batches.empty()) return ondrel_frame::DataFrame();
  return record_batches_to_dataframe(*batches.front()->schema(), batches);
}

ondrel_frame::DataFrame record_batches_to_dataframe(const arrow::Schema& schema, const RecordBatchList& batches) {
  std::int64_t rows = 0;
  for (const auto& b : batches) rows += b->num_rows();
  TableSink sink(std::make_shared<arrow::Schema>(schema), rows);
  for (const auto& b : batches) sink.append(*b);
  return std::move(sink).finish();
}

std::unique_ptr<AnySeries> arrow_array_to_series(std::string_view name, const std::shared_ptr<arrow::Array>& array) {
  auto sink = sink_for(*array->type(), static_cast<std::size_t>(array->length()));
  sink->append(*array);
  return std::move(*sink).finish(name);
}

std::unique_ptr<StringSeries> build_string_series(std::string_view name,
                                                  const std::vector<std::optional<std::string>>& texts) {
  series::StringData data;
  std::size_t bytes = 0;
  bool any_null = false;
  for (const auto& t : texts) {
    if (t) bytes += t->size();
    else any_null = true;
  }
  data.reserve(texts.size(), bytes);
  for (const auto& t : texts) data.push_back(t ? std::string_view(*t) : std::string_view());
  if (!any_null) return std::make_unique<StringSeries>(name, std::move(data));
  Mask mask(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) mask[i] = texts[i] ? 0 : 1;
  return base::error::rewrap<IoError, ondrel_frame::FrameError>(
      [&] { return std::make_unique<StringSeries>(StringSeries::with_nulls(name, std::move(data), std::move(mask))); });
}

}  // namespace ondrel_io::arrow_conv
