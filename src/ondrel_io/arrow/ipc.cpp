#include "ondrel_io/arrow/ipc.hpp"

#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>

#include "base/cancel.hpp"
#include "ondrel_io/arrow/conv.hpp"
#include "ondrel_io/arrow/internal/bounded_pool.hpp"
#include "ondrel_io/arrow/internal/input.hpp"
#include "ondrel_io/arrow/internal/status.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"

namespace ondrel_io::ipc {

using arrow_status::check;
using arrow_status::value;

namespace {

constexpr int kMaxFieldNesting = 64;
// Arrow pads each message's metadata to this; the buffers of a body keep its
// own 8-byte padding, which no option changes.
constexpr int kMessageAlignment = 64;

}  // namespace

ondrel_frame::DataFrame read_arrow_file(int fd) {
  auto file = arrow_input::open_input(fd);
  const std::int64_t file_bytes = value(file->GetSize());
  return arrow_status::guard_foreign("an Arrow file", file_bytes, [&] {
  // Declared before the reader and the batches, which free into it.
  arrow_input::BoundedPool pool(file_bytes);
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.max_recursion_depth = kMaxFieldNesting;
  options.use_threads = false;
  options.memory_pool = &pool;
  auto reader = value(arrow::ipc::RecordBatchFileReader::Open(file, options));
  // Each batch is copied into the table and released before the next is read.
  const std::int64_t rows = arrow_input::row_hint(value(reader->CountRows()), value(file->GetSize()),
                                                  reader->schema()->num_fields());
  arrow_conv::TableSink sink(reader->schema(), rows);
  for (int i = 0; i < reader->num_record_batches(); ++i) {
    base::check_cancel();
    auto b = value(reader->ReadRecordBatch(i));
    // A file's arrays are not trusted: their buffers must hold their rows.
    check(b->Validate());
    sink.append(*b);
  }
  return std::move(sink).finish();
  });
}

void write_arrow_file(const ondrel_frame::DataFrame& df, const std::string& path) {
  const auto batch = arrow_conv::borrowed_record_batch(df);
  auto sink = arrow_input::open_output(file::create_file(path));
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  options.metadata_version = arrow::ipc::MetadataVersion::V5;
  options.alignment = kMessageAlignment;
  options.use_threads = false;
  auto writer = value(arrow::ipc::MakeFileWriter(sink, batch->schema(), options));
  check(writer->WriteRecordBatch(*batch));
  check(writer->Close());
  check(sink->Close());
}

}  // namespace ondrel_io::ipc
