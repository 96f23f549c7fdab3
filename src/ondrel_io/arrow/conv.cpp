#include "ondrel_io/arrow/conv.hpp"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/array/util.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/compute/cast.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <arrow/type.h>
#include <arrow/type_traits.h>
#include <arrow/util/bit_util.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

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

// ---- table to batch ----

template <class T>
std::shared_ptr<arrow::DataType> arrow_type_of() {
  return arrow::TypeTraits<typename arrow::CTypeTraits<T>::ArrowType>::type_singleton();
}

// Null-free columns are one copy of the value list; with nulls, the values
// under null rows are written as zero (never the column's leftovers) and the
// validity bitmap is packed eight rows at a time.
template <class T>
std::shared_ptr<arrow::Array> numeric_array(const Series<T>& s, std::size_t null_count) {
  const auto n = static_cast<std::int64_t>(s.data.size());
  auto values = allocate(n * static_cast<std::int64_t>(sizeof(T)));
  T* out = reinterpret_cast<T*>(values->mutable_data());
  std::shared_ptr<arrow::Buffer> validity;
  if (null_count == 0) {
    if (n > 0) std::memcpy(out, s.data.data(), static_cast<std::size_t>(n) * sizeof(T));
  } else {
    const std::uint8_t* mask = s.null_mask->data();
    validity = allocate(arrow::bit_util::BytesForBits(n));
    std::uint8_t* bits = validity->mutable_data();
    for (std::int64_t i = 0; i < n; ++i) out[i] = mask[i] ? T{} : s.data[i];
    for (std::int64_t byte = 0; byte * 8 < n; ++byte) {
      std::uint8_t b = 0;
      for (std::int64_t j = 0; j < 8 && byte * 8 + j < n; ++j)
        b |= static_cast<std::uint8_t>((mask[byte * 8 + j] == 0) << j);
      bits[byte] = b;
    }
  }
  return arrow::MakeArray(arrow::ArrayData::Make(arrow_type_of<T>(), n, {std::move(validity), std::move(values)},
                                                 static_cast<std::int64_t>(null_count)));
}

[[noreturn]] void too_long_for_utf8(std::string_view name) {
  throw IoError::arrow_parquet("Capacity error: column '" + std::string(name) +
                               "' holds more than 2147483647 bytes of text");
}

// The text buffer is one copy when no row is null; null rows hold no bytes.
std::shared_ptr<arrow::Array> string_array(const StringSeries& s, std::size_t null_count) {
  const auto n = static_cast<std::int64_t>(s.data.size());
  const std::string& bytes = s.data.bytes();
  const std::vector<std::size_t>& offs = s.data.offsets();
  auto offsets = allocate((n + 1) * static_cast<std::int64_t>(sizeof(std::int32_t)));
  auto* o = reinterpret_cast<std::int32_t*>(offsets->mutable_data());
  std::shared_ptr<arrow::Buffer> validity, values;
  if (null_count == 0) {
    if (offs.back() > static_cast<std::size_t>(kMaxUtf8Bytes)) too_long_for_utf8(s.name());
    for (std::int64_t i = 0; i <= n; ++i) o[i] = static_cast<std::int32_t>(offs[i]);
    values = allocate(static_cast<std::int64_t>(offs.back()));
    if (!bytes.empty()) std::memcpy(values->mutable_data(), bytes.data(), offs.back());
  } else {
    const std::uint8_t* mask = s.null_mask->data();
    std::size_t total = 0;
    for (std::int64_t i = 0; i < n; ++i)
      if (!mask[i]) total += offs[i + 1] - offs[i];
    if (total > static_cast<std::size_t>(kMaxUtf8Bytes)) too_long_for_utf8(s.name());
    values = allocate(static_cast<std::int64_t>(total));
    validity = allocate(arrow::bit_util::BytesForBits(n));
    std::memset(validity->mutable_data(), 0, static_cast<std::size_t>(validity->size()));
    std::uint8_t* out = values->mutable_data();
    std::int32_t at = 0;
    o[0] = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      if (!mask[i]) {
        const std::size_t len = offs[i + 1] - offs[i];
        std::memcpy(out + at, bytes.data() + offs[i], len);
        at += static_cast<std::int32_t>(len);
        arrow::bit_util::SetBit(validity->mutable_data(), i);
      }
      o[i + 1] = at;
    }
  }
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::utf8(), n,
                                                 {std::move(validity), std::move(offsets), std::move(values)},
                                                 static_cast<std::int64_t>(null_count)));
}

// Any other column, through its display texts.
std::shared_ptr<arrow::Array> display_array(const AnySeries& c) {
  arrow::StringBuilder b;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < c.len(); ++i) {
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

std::shared_ptr<arrow::Array> column_array(const AnySeries& c) {
  const std::size_t nulls = c.null_count();
  if (c.dtype() == DType::Bool) {
    if (auto* s = c.as<Series<std::uint8_t>>()) return numeric_array(*s, nulls);
  }
  std::shared_ptr<arrow::Array> out;
  if (series::visit_numeric(c, [&](const auto& s) { out = numeric_array(s, nulls); })) return out;
  if (auto* s = c.as<StringSeries>()) return string_array(*s, nulls);
  return display_array(c);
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

std::int64_t total_length(const ArrayList& chunks) {
  std::int64_t n = 0;
  for (const auto& a : chunks) n += a->length();
  return n;
}

std::int64_t total_nulls(const ArrayList& chunks) {
  std::int64_t n = 0;
  for (const auto& a : chunks) n += a->null_count();
  return n;
}

// The null mask of the chunks, one after another.
Mask chunk_mask(const ArrayList& chunks, std::int64_t rows) {
  Mask mask;
  mask.reserve(static_cast<std::size_t>(rows));
  advise_large(mask.data(), static_cast<std::size_t>(rows));
  mask.resize(static_cast<std::size_t>(rows));
  std::uint8_t* out = mask.data();
  for (const auto& a : chunks) {
    if (a->null_count() > 0) expand_validity(a->null_bitmap_data(), a->offset(), a->length(), out);
    out += a->length();
  }
  return mask;
}

template <class T>
SeriesBox numeric_series(std::string_view name, const ArrayList& chunks) {
  using ArrayType = typename arrow::TypeTraits<typename arrow::CTypeTraits<T>::ArrowType>::ArrayType;
  const std::int64_t rows = total_length(chunks);
  std::vector<T> values;
  values.reserve(static_cast<std::size_t>(rows));
  advise_large(values.data(), static_cast<std::size_t>(rows) * sizeof(T));
  for (const auto& a : chunks) {
    const T* p = static_cast<const ArrayType&>(*a).raw_values();
    values.insert(values.end(), p, p + a->length());
  }
  if (total_nulls(chunks) == 0) return std::make_unique<Series<T>>(name, std::move(values));
  return std::make_unique<Series<T>>(Series<T>::with_nulls(name, std::move(values), chunk_mask(chunks, rows)));
}

[[noreturn]] void corrupt_offsets(std::string_view name) {
  throw IoError::arrow_parquet("Invalid: offsets of column '" + std::string(name) + "' are out of bounds");
}

// Text columns hold UTF-8, so a Utf8 array holding anything else is a corrupt
// file. The bytes are checked as one run; no row then starts inside a
// character exactly when no non-empty row starts on a continuation byte.
void check_utf8(std::string_view name, const std::string& bytes, const std::vector<std::size_t>& offsets) {
  bool ok = base::utf8::is_valid(bytes);
  for (std::size_t i = 0; ok && i + 1 < offsets.size(); ++i)
    ok = offsets[i] == offsets[i + 1] || (static_cast<std::uint8_t>(bytes[offsets[i]]) & 0xC0) != 0x80;
  if (!ok) throw IoError::arrow_parquet("Invalid: column '" + std::string(name) + "' holds invalid UTF-8");
}

// Utf8 and LargeUtf8. The offsets are checked as they are converted (a file's
// arrays are not trusted); null rows hold the empty text whatever bytes the
// array keeps under them.
template <class ArrayType>
SeriesBox text_series(std::string_view name, const ArrayList& chunks) {
  const std::int64_t rows = total_length(chunks);
  const bool any_null = total_nulls(chunks) > 0;
  std::size_t bytes_total = 0;
  for (const auto& a : chunks) {
    const auto& s = static_cast<const ArrayType&>(*a);
    const auto* o = s.raw_value_offsets();
    const auto data_size = s.value_data() ? s.value_data()->size() : 0;
    const std::int64_t n = a->length();
    if (n > 0 && o[0] >= 0 && o[n] >= o[0] && o[n] <= data_size) bytes_total += static_cast<std::size_t>(o[n] - o[0]);
  }
  std::string bytes;
  bytes.reserve(bytes_total);
  advise_large(bytes.data(), bytes_total);
  std::vector<std::size_t> offsets;
  offsets.reserve(static_cast<std::size_t>(rows) + 1);
  offsets.push_back(0);
  for (const auto& a : chunks) {
    const auto& s = static_cast<const ArrayType&>(*a);
    const auto* o = s.raw_value_offsets();
    const auto* data = s.value_data() ? s.value_data()->data() : nullptr;
    const auto data_size = s.value_data() ? s.value_data()->size() : 0;
    const std::int64_t n = a->length();
    if (n == 0) continue;
    if (a->null_count() == 0) {
      if (o[0] < 0 || o[n] < o[0] || o[n] > data_size) corrupt_offsets(name);
      const std::size_t base = bytes.size() - static_cast<std::size_t>(o[0]);
      for (std::int64_t i = 1; i <= n; ++i) {
        if (o[i] < o[i - 1]) corrupt_offsets(name);
        offsets.push_back(base + static_cast<std::size_t>(o[i]));
      }
      bytes.append(reinterpret_cast<const char*>(data) + o[0], static_cast<std::size_t>(o[n] - o[0]));
    } else {
      for (std::int64_t i = 0; i < n; ++i) {
        if (!a->IsNull(i)) {
          if (o[i] < 0 || o[i + 1] < o[i] || o[i + 1] > data_size) corrupt_offsets(name);
          bytes.append(reinterpret_cast<const char*>(data) + o[i], static_cast<std::size_t>(o[i + 1] - o[i]));
        }
        offsets.push_back(bytes.size());
      }
    }
  }
  check_utf8(name, bytes, offsets);
  auto values = series::StringData::from_parts(std::move(bytes), std::move(offsets));
  if (!any_null) return std::make_unique<StringSeries>(name, std::move(values));
  return std::make_unique<StringSeries>(StringSeries::with_nulls(name, std::move(values), chunk_mask(chunks, rows)));
}

using Texts = std::vector<std::optional<std::string>>;

void append_texts(const std::shared_ptr<arrow::Array>& a, Texts& out);

// Renderings of binary values, or of nested values holding them, may carry
// bytes that are not UTF-8; those bytes become U+FFFD.
std::optional<std::string> as_text(std::string_view s) {
  return base::utf8::is_valid(s) ? std::string(s) : base::utf8::lossy(s);
}

// A dictionary row shows the text of the value its key selects; a key outside
// the dictionary (a corrupt file) or a null value gives a null.
void append_dictionary_texts(const arrow::DictionaryArray& d, Texts& out) {
  Texts dict;
  append_texts(d.dictionary(), dict);
  for (std::int64_t i = 0; i < d.length(); ++i) {
    if (d.IsNull(i)) {
      out.emplace_back();
      continue;
    }
    const std::int64_t k = d.GetValueIndex(i);
    out.push_back(k >= 0 && k < static_cast<std::int64_t>(dict.size()) ? dict[static_cast<std::size_t>(k)]
                                                                       : std::nullopt);
  }
}

// Arrow's rendering of each value: the cast to Utf8 of the whole array where
// Arrow has one (it is what a single value's text is made of), otherwise each
// value's own text; a value without a text is a null.
void append_texts(const std::shared_ptr<arrow::Array>& a, Texts& out) {
  if (a->type_id() == arrow::Type::DICTIONARY) {
    check(a->ValidateFull());
    return append_dictionary_texts(static_cast<const arrow::DictionaryArray&>(*a), out);
  }
  if (a->type_id() == arrow::Type::STRING) {
    const auto& s = static_cast<const arrow::StringArray&>(*a);
    for (std::int64_t i = 0; i < s.length(); ++i)
      out.push_back(s.IsNull(i) ? std::nullopt : std::optional<std::string>(s.GetString(i)));
    return;
  }
  check(a->ValidateFull());
  auto cast = arrow::compute::Cast(*a, arrow::utf8());
  if (cast.ok()) {
    const auto& s = static_cast<const arrow::StringArray&>(**cast);
    for (std::int64_t i = 0; i < s.length(); ++i)
      out.push_back(s.IsNull(i) ? std::nullopt : as_text(s.GetView(i)));
    return;
  }
  for (std::int64_t i = 0; i < a->length(); ++i) {
    if (a->IsNull(i)) {
      out.emplace_back();
      continue;
    }
    auto scalar = a->GetScalar(i);
    out.push_back(scalar.ok() ? as_text((*scalar)->ToString()) : std::nullopt);
  }
}

SeriesBox rendered_series(std::string_view name, const ArrayList& chunks) {
  Texts texts;
  texts.reserve(static_cast<std::size_t>(total_length(chunks)));
  for (const auto& a : chunks) append_texts(a, texts);
  return build_string_series(name, texts);
}

// One column from the chunks of one field, which must share one type; each
// chunk is copied straight into the column, never concatenated first.
SeriesBox chunks_to_series(std::string_view name, const ArrayList& chunks) {
  const auto& type = chunks.front()->type();
  for (const auto& a : chunks)
    if (!a->type()->Equals(*type)) {
      check(arrow::Concatenate(chunks).status());
      throw IoError::arrow_parquet("Invalid: chunks of column '" + std::string(name) + "' differ in type");
    }
  switch (type->id()) {
    case arrow::Type::INT8: return numeric_series<std::int8_t>(name, chunks);
    case arrow::Type::INT16: return numeric_series<std::int16_t>(name, chunks);
    case arrow::Type::INT32: return numeric_series<std::int32_t>(name, chunks);
    case arrow::Type::INT64: return numeric_series<std::int64_t>(name, chunks);
    case arrow::Type::UINT8: return numeric_series<std::uint8_t>(name, chunks);
    case arrow::Type::UINT16: return numeric_series<std::uint16_t>(name, chunks);
    case arrow::Type::UINT32: return numeric_series<std::uint32_t>(name, chunks);
    case arrow::Type::UINT64: return numeric_series<std::uint64_t>(name, chunks);
    case arrow::Type::FLOAT: return numeric_series<float>(name, chunks);
    case arrow::Type::DOUBLE: return numeric_series<double>(name, chunks);
    case arrow::Type::STRING: return text_series<arrow::StringArray>(name, chunks);
    case arrow::Type::LARGE_STRING: return text_series<arrow::LargeStringArray>(name, chunks);
    default: return rendered_series(name, chunks);
  }
}

ondrel_frame::DataFrame make_frame(std::vector<SeriesBox> columns) {
  try {
    return ondrel_frame::DataFrame(std::move(columns));
  } catch (const ondrel_frame::FrameError& e) {
    throw IoError::frame(e);
  }
}

}  // namespace

std::shared_ptr<arrow::RecordBatch> dataframe_to_record_batch(const ondrel_frame::DataFrame& df) {
  if (df.ncols() == 0)
    throw IoError::arrow_parquet("Invalid argument error: must either specify a row count or at least one column");
  std::vector<std::shared_ptr<arrow::Field>> fields;
  ArrayList arrays;
  for (const auto& c : df.columns()) {
    arrays.push_back(column_array(*c));
    fields.push_back(arrow::field(std::string(c->name()), arrays.back()->type(), c->null_count() > 0));
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<std::int64_t>(df.nrows()),
                                  std::move(arrays));
}

ondrel_frame::DataFrame record_batches_to_dataframe(const RecordBatchList& batches) {
  if (batches.empty()) return ondrel_frame::DataFrame();
  return record_batches_to_dataframe(*batches.front()->schema(), batches);
}

ondrel_frame::DataFrame record_batches_to_dataframe(const arrow::Schema& schema, const RecordBatchList& batches) {
  std::vector<SeriesBox> columns;
  for (int i = 0; i < schema.num_fields(); ++i) {
    const std::string& name = schema.field(i)->name();
    ArrayList chunks;
    if (batches.empty()) chunks.push_back(value(arrow::MakeEmptyArray(schema.field(i)->type())));
    for (const auto& b : batches) {
      if (b->num_columns() != schema.num_fields())
        throw IoError::arrow_parquet("Invalid: record batches differ in their number of columns");
      chunks.push_back(b->column(i));
    }
    columns.push_back(chunks_to_series(name, chunks));
  }
  return make_frame(std::move(columns));
}

SeriesBox arrow_array_to_series(std::string_view name, const std::shared_ptr<arrow::Array>& array) {
  return chunks_to_series(name, ArrayList{array});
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
  try {
    return std::make_unique<StringSeries>(StringSeries::with_nulls(name, std::move(data), std::move(mask)));
  } catch (const ondrel_frame::FrameError& e) {
    throw IoError::frame(e);
  }
}

}  // namespace ondrel_io::arrow_conv
