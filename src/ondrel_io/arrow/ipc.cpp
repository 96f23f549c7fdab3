#include "ondrel_io/arrow/ipc.hpp"

#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <unistd.h>

#include "ondrel_io/arrow/conv.hpp"
#include "ondrel_io/arrow/internal/status.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"

namespace ondrel_io::ipc {

using arrow_status::check;
using arrow_status::value;

namespace {

constexpr int kMaxFieldNesting = 64;
constexpr int kBufferAlignment = 64;

template <class File>
std::shared_ptr<File> adopt(int fd) {
  auto file = File::Open(fd);
  if (!file.ok()) ::close(fd);
  return value(std::move(file));
}

}  // namespace

ondrel_frame::DataFrame read_arrow_file(int fd) {
  auto file = adopt<arrow::io::ReadableFile>(fd);
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.max_recursion_depth = kMaxFieldNesting;
  options.use_threads = false;
  auto reader = value(arrow::ipc::RecordBatchFileReader::Open(file, options));
  arrow_conv::RecordBatchList list;
  for (int i = 0; i < reader->num_record_batches(); ++i) {
    auto b = value(reader->ReadRecordBatch(i));
    // A file's arrays are not trusted: their buffers must hold their rows.
    check(b->Validate());
    list.push_back(std::move(b));
  }
  return arrow_conv::record_batches_to_dataframe(*reader->schema(), list);
}

void write_arrow_file(const ondrel_frame::DataFrame& df, const std::string& path) {
  const auto batch = arrow_conv::dataframe_to_record_batch(df);
  auto sink = adopt<arrow::io::FileOutputStream>(file::create_for_writing(path));
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  options.metadata_version = arrow::ipc::MetadataVersion::V5;
  options.alignment = kBufferAlignment;
  options.use_threads = false;
  auto writer = value(arrow::ipc::MakeFileWriter(sink, batch->schema(), options));
  check(writer->WriteRecordBatch(*batch));
  check(writer->Close());
  check(sink->Close());
}

}  // namespace ondrel_io::ipc
