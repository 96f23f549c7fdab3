#include "ondrel_io/arrow/parquet.hpp"

#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <arrow/util/base64.h>
#include <arrow/util/compression.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/file_writer.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/schema.h>

#include <algorithm>
#include <set>
#include <string>

#include "base/cancel.hpp"

#include "ondrel_io/arrow/conv.hpp"
#include "ondrel_io/arrow/internal/input.hpp"
#include "ondrel_io/arrow/internal/status.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"

namespace ondrel_io::parquet {

using arrow_status::check;
using arrow_status::value;

namespace {

// The settings that decide what a written file looks like, each set
// explicitly rather than left to the library's defaults.
constexpr std::int64_t kPageBytes = 1048576;
constexpr std::int64_t kDictionaryPageBytes = 1048576;
constexpr std::int64_t kPageRows = 20000;
constexpr std::int64_t kWriteBatchRows = 1024;
constexpr std::int64_t kRowGroupRows = 1048576;

std::shared_ptr<::parquet::WriterProperties> writer_properties() {
  ::parquet::WriterProperties::Builder b;
  b.compression(::parquet::Compression::SNAPPY)
      ->version(::parquet::ParquetVersion::PARQUET_1_0)
      ->enable_dictionary()
      ->dictionary_pagesize_limit(kDictionaryPageBytes)
      ->data_pagesize(kPageBytes)
      ->max_rows_per_page(kPageRows)
      ->write_batch_size(kWriteBatchRows)
      ->max_row_group_length(kRowGroupRows)
      ->enable_statistics()
      ->enable_write_page_index();
  return b.build();
}

// Written files name their schema root "arrow_schema". The library's own
// opening fixes the name "schema" and has no setting for it, so the file
// writer is opened here on the converted schema under a root of our name,
// with the Arrow schema stored in the footer the way the library stores it.
std::unique_ptr<::parquet::arrow::FileWriter> open_writer(const std::shared_ptr<arrow::Schema>& schema,
                                                          std::shared_ptr<arrow::io::OutputStream> sink) {
  namespace ps = ::parquet::schema;
  auto properties = writer_properties();
  ::parquet::ArrowWriterProperties::Builder arrow_builder;
  arrow_builder.store_schema();
  auto arrow_properties = arrow_builder.build();
  std::shared_ptr<::parquet::SchemaDescriptor> described;
  check(::parquet::arrow::ToParquetSchema(schema.get(), *properties, *arrow_properties, &described));
  const auto& root = static_cast<const ps::GroupNode&>(*described->schema_root());
  ps::NodeVector fields;
  for (int i = 0; i < root.field_count(); ++i) fields.push_back(root.field(i));
  auto named = std::static_pointer_cast<ps::GroupNode>(ps::GroupNode::Make("arrow_schema", root.repetition(), fields));

  auto metadata = schema->metadata() ? schema->metadata()->Copy() : arrow::key_value_metadata({}, {});
  const auto serialized = value(arrow::ipc::SerializeSchema(*schema, arrow::default_memory_pool()));
  metadata->Append("ARROW:schema", arrow::util::base64_encode(serialized->ToString()));

  auto file = ::parquet::ParquetFileWriter::Open(std::move(sink), std::move(named), std::move(properties),
                                                 std::move(metadata));
  std::unique_ptr<::parquet::arrow::FileWriter> writer;
  check(::parquet::arrow::FileWriter::Make(arrow::default_memory_pool(), std::move(file), schema,
                                           std::move(arrow_properties), &writer));
  return writer;
}

// Chunks in these codecs are refused, though the library could read them.
void check_codecs(const ::parquet::FileMetaData& meta) {
  for (int g = 0; g < meta.num_row_groups(); ++g) {
    auto group = meta.RowGroup(g);
    for (int c = 0; c < group->num_columns(); ++c) {
      const auto codec = group->ColumnChunk(c)->compression();
      if (codec == arrow::Compression::GZIP || codec == arrow::Compression::BROTLI ||
          codec == arrow::Compression::LZO)
        throw IoError::arrow_parquet("NotImplemented: column chunks compressed with " +
                                     arrow::util::Codec::GetCodecAsString(codec) + " are not supported");
    }
  }
}

// Row counts no file can hold: a negative count in a row group or in the
// footer, or row groups whose counts do not add up to the footer's. Refused
// before the decoder sizes anything by them.
void check_row_counts(const ::parquet::FileMetaData& meta) {
  if (meta.num_rows() < 0)
    throw IoError::arrow_parquet("Invalid: the file declares " + std::to_string(meta.num_rows()) + " rows");
  std::int64_t total = 0;
  for (int g = 0; g < meta.num_row_groups(); ++g) {
    const std::int64_t n = meta.RowGroup(g)->num_rows();
    if (n < 0 || n > INT64_MAX - total)
      throw IoError::arrow_parquet("Invalid: row group " + std::to_string(g) + " declares " + std::to_string(n) +
                                   " rows");
    total += n;
  }
  if (total != meta.num_rows())
    throw IoError::arrow_parquet("Invalid: the row groups hold " + std::to_string(total) +
                                 " rows where the file declares " + std::to_string(meta.num_rows()));
}

// Top-level text columns whose every data page is dictionary-encoded are read
// as dictionary arrays: the table then gathers each row's text from the
// dictionary once, where a dense read would copy it twice.
void read_text_as_dictionary(const ::parquet::FileMetaData& meta, ::parquet::ArrowReaderProperties& props) {
  const ::parquet::SchemaDescriptor& schema = *meta.schema();
  for (int c = 0; c < schema.num_columns(); ++c) {
    const ::parquet::ColumnDescriptor& column = *schema.Column(c);
    if (column.physical_type() != ::parquet::Type::BYTE_ARRAY || !column.logical_type()->is_string() ||
        column.path()->ToDotVector().size() != 1 || column.max_repetition_level() != 0)
      continue;
    bool dictionary_pages = meta.num_row_groups() > 0;
    for (int g = 0; dictionary_pages && g < meta.num_row_groups(); ++g) {
      const auto group = meta.RowGroup(g);
      const auto chunk = group->ColumnChunk(c);  // owns the stats below
      const auto& stats = chunk->encoding_stats();
      dictionary_pages = !stats.empty();
      for (const auto& page : stats) {
        const bool data = page.page_type == ::parquet::PageType::DATA_PAGE ||
                          page.page_type == ::parquet::PageType::DATA_PAGE_V2;
        if (data && page.encoding != ::parquet::Encoding::PLAIN_DICTIONARY &&
            page.encoding != ::parquet::Encoding::RLE_DICTIONARY)
          dictionary_pages = false;
      }
    }
    if (dictionary_pages) props.set_read_dictionary(c, true);
  }
}

void leaf_columns(const ::parquet::arrow::SchemaField& f, std::vector<int>& out) {
  if (f.is_leaf()) out.push_back(f.column_index);
  for (const auto& child : f.children) leaf_columns(child, out);
}

// The leaf columns of the named top-level fields, in file order, each once.
std::vector<int> selected_leaves(const ::parquet::arrow::SchemaManifest& manifest,
                                 const std::vector<std::string>& names) {
  std::set<std::size_t> fields;
  for (const auto& name : names) {
    for (std::size_t i = 0; i < manifest.schema_fields.size(); ++i)
      if (manifest.schema_fields[i].field->name() == name) {
        fields.insert(i);
        break;
      }
  }
  std::vector<int> leaves;
  for (std::size_t i : fields) leaf_columns(manifest.schema_fields[i], leaves);
  return leaves;
}

ondrel_frame::DataFrame read(const ParquetReaderBuilder& opts, std::shared_ptr<arrow::io::RandomAccessFile> file) {
  const std::int64_t file_bytes = value(file->GetSize());
  ::parquet::arrow::FileReaderBuilder builder;
  check(builder.Open(file));
  const auto meta = builder.raw_reader()->metadata();
  check_row_counts(*meta);
  check_codecs(*meta);
  ::parquet::ArrowReaderProperties props;
  // Everything runs on the caller's thread: no column decoded in parallel, no
  // read handed to Arrow's I/O threads (a mapped file needs none).
  props.set_use_threads(false);
  props.set_pre_buffer(false);
  // Capped by the file's rows so that a small file is read in one batch.
  const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(meta->num_rows(), 1));
  props.set_batch_size(static_cast<std::int64_t>(std::clamp<std::uint64_t>(opts.batch_size, 1, rows)));
  read_text_as_dictionary(*meta, props);
  builder.properties(props);
  std::unique_ptr<::parquet::arrow::FileReader> reader = value(builder.Build());

  std::unique_ptr<arrow::RecordBatchReader> batches;
  if (opts.columns) {
    std::vector<int> groups(static_cast<std::size_t>(meta->num_row_groups()));
    for (std::size_t g = 0; g < groups.size(); ++g) groups[g] = static_cast<int>(g);
    batches = value(reader->GetRecordBatchReader(groups, selected_leaves(reader->manifest(), *opts.columns)));
  } else {
    batches = value(reader->GetRecordBatchReader());
  }
  // Each batch is copied into the table and released before the next is
  // decoded, so the decoder's buffers stay few and warm.
  const auto& stored = reader->manifest().origin_schema;
  arrow_conv::TableSink sink(batches->schema(),
                             arrow_input::row_hint(meta->num_rows(), file_bytes, batches->schema()->num_fields()),
                             stored.get());
  while (true) {
    base::check_cancel();
    std::shared_ptr<arrow::RecordBatch> b;
    check(batches->ReadNext(&b));
    if (!b) break;
    check(b->Validate());
    sink.append(*b);
  }
  return std::move(sink).finish();
}

}  // namespace

ondrel_frame::DataFrame ParquetReaderBuilder::read_file(int fd) const {
  auto file = arrow_input::open_input(fd);
  const std::int64_t file_bytes = value(file->GetSize());
  return arrow_status::guard_foreign("a Parquet file", file_bytes, [&] {
    try {
      return read(*this, std::move(file));
    } catch (const ::parquet::ParquetStatusException& e) {
      arrow_status::fail(e.status());
    } catch (const ::parquet::ParquetException& e) {
      throw IoError::arrow_parquet(e.what());
    }
  });
}

void write_parquet(const ondrel_frame::DataFrame& df, const std::string& path) {
  const auto batch = arrow_conv::borrowed_record_batch(df);
  auto sink = arrow_input::open_output(file::create_file(path));
  try {
    auto writer = open_writer(batch->schema(), sink);
    // Written column chunk by column chunk, each row group's pages go to the
    // file as they are made; a record batch is held in a buffered row group
    // and copied out whole when it closes. Both cut the row groups alike,
    // except that a table without rows gets no row group, where the file
    // keeps one empty. The row groups are cut where one call writing the
    // whole table would cut them, and each column chunk is written as that
    // call writes it, with a Ctrl-C check between chunks.
    if (batch->num_rows() > 0) {
      const auto table = value(arrow::Table::FromRecordBatches({batch}));
      check(table->Validate());
      for (std::int64_t at = 0; at < table->num_rows(); at += kRowGroupRows) {
        const std::int64_t rows = std::min(kRowGroupRows, table->num_rows() - at);
        base::check_cancel();
        check(writer->NewRowGroup());
        for (int c = 0; c < table->num_columns(); ++c) {
          base::check_cancel();
          check(writer->WriteColumnChunk(table->column(c), at, rows));
        }
      }
    } else
      check(writer->WriteRecordBatch(*batch));
    check(writer->Close());
    check(sink->Close());
  } catch (const ::parquet::ParquetStatusException& e) {
    arrow_status::fail(e.status());  // a Cancelled from the output stream among them
  } catch (const ::parquet::ParquetException& e) {
    throw IoError::arrow_parquet(e.what());
  }
}

}  // namespace ondrel_io::parquet
