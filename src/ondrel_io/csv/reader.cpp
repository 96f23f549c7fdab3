#include "ondrel_io/csv/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <unordered_map>

#include "ondrel_frame/error.hpp"
#include "ondrel_io/csv/parser.hpp"
#include "ondrel_io/error.hpp"

namespace ondrel_io::csv {

using common::ColumnBuilder;
using common::ColumnType;
using ondrel_frame::dataframe::DataFrame;
using ondrel_frame::dataframe::SeriesBox;

namespace {

constexpr std::size_t kBufferSize = 8192;
constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

void check_options(const CsvReaderBuilder& o) {
  check_ascii_byte(o.delimiter, "delimiter");
  check_ascii_byte(o.quote, "quote");
  if (o.comment) check_ascii_byte(*o.comment, "comment");
}

// Owns an open file descriptor.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Lines of a file read through one 8 KiB buffer. A line ends at a line feed,
// which is removed together with a carriage return just before it; a final
// line without a line feed is still a line (and keeps a final carriage
// return). A line is viewed in place in the buffer and only copied when it
// straddles two reads.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // False at the end of the file. The view stays valid until the next call.
  bool next(std::string_view& line) {
    bool pending = false;
    for (;;) {
      if (pos_ == len_ && !refill()) break;
      const char* start = buf_ + pos_;
      std::size_t avail = len_ - pos_;
      const void* nl = std::memchr(start, '\n', avail);
      if (nl != nullptr) {
        std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
        pos_ += n + 1;
        if (pending) {
          pending_.append(start, n);
          line = pending_;
        } else {
          line = std::string_view(start, n);
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return true;
      }
      if (!pending) {
        pending_.clear();
        pending = true;
      }
      pending_.append(start, avail);
      pos_ = len_;
    }
    if (pending) {
      line = pending_;
      return true;
    }
    return false;
  }

  // Bytes of the file taken up to the end of the last line returned.
  std::uint64_t consumed() const noexcept { return read_total_ - (len_ - pos_); }

 private:
  bool refill() {
    if (eof_) return false;
    for (;;) {
      ssize_t n = ::read(fd_, buf_, kBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw IoError::os(errno);
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      read_total_ += len_;
      if (n == 0) eof_ = true;
      return n != 0;
    }
  }

  int fd_;
  char buf_[kBufferSize];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t read_total_ = 0;
  bool eof_ = false;
  std::string pending_;
};

void trim_all(std::vector<std::string_view>& fields) {
  for (auto& f : fields) f = common::trim_white_space(f);
}

// Splits the lines (after skipping and comment removal) into the header and
// the records, handing each record over as views that stay valid until the
// next line is asked for. `on_header` receives the final column names (empty
// when they are to be generated). Throws EmptyInput when no record results.
template <class NextLine, class OnHeader, class OnRecord>
void split_records(const CsvReaderBuilder& o, NextLine&& next_line, OnHeader&& on_header,
                   OnRecord&& on_record) {
  std::string_view line;
  std::vector<std::string> header;
  if (o.has_header) {
    if (!next_line(line)) throw IoError::empty_input();
    header = parse_record(line, o.delimiter, o.quote);
    if (o.trim) {
      for (auto& h : header) h = std::string(common::trim_white_space(h));
    }
  }
  if (o.column_names) header = *o.column_names;
  on_header(std::move(header));

  RecordParser parser(o.delimiter, o.quote);
  std::vector<std::string_view> fields;
  std::size_t records = 0;
  auto emit = [&]() {
    if (o.trim) trim_all(fields);
    on_record(std::span<const std::string_view>(fields));
    ++records;
  };
  auto limit_reached = [&] { return o.max_rows && records == *o.max_rows; };
  const char quote = static_cast<char>(o.quote);
  const char delim = static_cast<char>(o.delimiter);
  while (next_line(line)) {
    if (limit_reached()) continue;  // the rest is still read, and so still checked
    fields.clear();
    if (!parser.continuing() && std::memchr(line.data(), quote, line.size()) == nullptr) {
      // Without a quote character the splitter never leaves the unquoted
      // states: fields are exactly the pieces between delimiters.
      const char* p = line.data();
      const char* end = p + line.size();
      for (;;) {
        const void* hit = std::memchr(p, delim, static_cast<std::size_t>(end - p));
        if (hit == nullptr) break;
        const char* d = static_cast<const char*>(hit);
        fields.emplace_back(p, static_cast<std::size_t>(d - p));
        p = d + 1;
      }
      fields.emplace_back(p, static_cast<std::size_t>(end - p));
      emit();
    } else if (parser.feed(line)) {
      for (const auto& f : parser.record()) fields.emplace_back(f);
      emit();
    }
  }
  if (parser.continuing() && !limit_reached()) {
    parser.close_open_record();
    fields.clear();
    for (const auto& f : parser.record()) fields.emplace_back(f);
    emit();
  }
  if (records == 0) throw IoError::empty_input();
}

// Turns records into typed columns as they arrive: one column per header name,
// or, without names, as many as the longest record has fields, named
// "column_0", "column_1", ...
class TableAssembler {
 public:
  TableAssembler(const CsvReaderBuilder& o, std::vector<std::string> names) : o_(o) {
    for (const auto& [name, type] : o.dtypes) forced_[name] = type;
    fixed_ = !names.empty();
    cols_.reserve(names.size());
    for (auto& n : names) add_column(std::move(n));
  }

  void add(std::span<const std::string_view> fields) {
    if (!fixed_) {
      while (cols_.size() < fields.size()) {
        add_column("column_" + std::to_string(cols_.size()));
        // The earlier, shorter records are padded with nulls.
        cols_.back().push_empty(records_);
        if (reserve_rows_ != 0) cols_.back().reserve(reserve_rows_);
      }
    }
    const std::size_t n = std::min(fields.size(), cols_.size());
    for (std::size_t i = 0; i < n; ++i) cols_[i].push(cell(fields[i]));
    for (std::size_t i = n; i < cols_.size(); ++i) cols_[i].push(std::string_view());
    ++records_;
  }

  std::size_t records() const noexcept { return records_; }

  void reserve(std::size_t rows) {
    reserve_rows_ = rows;
    for (auto& c : cols_) c.reserve(rows);
  }

  DataFrame finish() {
    std::vector<SeriesBox> columns;
    columns.reserve(cols_.size());
    for (auto& c : cols_) columns.push_back(c.finish());
    cols_.clear();
    try {
      return DataFrame(std::move(columns));
    } catch (const ondrel_frame::FrameError& e) {
      throw IoError::frame(e);
    }
  }

 private:
  void add_column(std::string name) {
    std::optional<ColumnType> forced;
    if (auto it = forced_.find(name); it != forced_.end()) forced = it->second;
    cols_.emplace_back(std::move(name), forced, o_.infer_rows);
  }

  std::string_view cell(std::string_view f) const {
    for (const auto& nv : o_.null_values) {
      if (f == nv) return std::string_view();
    }
    return f;
  }

  const CsvReaderBuilder& o_;
  bool fixed_ = false;
  std::vector<ColumnBuilder> cols_;
  std::unordered_map<std::string, ColumnType> forced_;
  std::size_t records_ = 0;
  std::size_t reserve_rows_ = 0;
};

// After this many records the remaining row count is estimated from the bytes
// they took, so that the columns grow once instead of doubling repeatedly.
constexpr std::size_t kEstimateAfter = 1024;

}  // namespace

DataFrame CsvReaderBuilder::read_path(const std::string& path) const {
  check_options(*this);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw IoError::os(errno);
  std::uint64_t file_size = 0;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    file_size = static_cast<std::uint64_t>(st.st_size);
  }

  LineReader reader(fd.get());
  std::string_view line;
  for (std::size_t i = 0; i < skip_rows; ++i) {
    if (!reader.next(line)) throw IoError::empty_input();
    if (!common::is_valid_utf8(line)) throw IoError::io_other(kInvalidUtf8);
  }
  const std::uint64_t skipped_bytes = reader.consumed();

  auto next_line = [&](std::string_view& out) {
    while (reader.next(out)) {
      if (!common::is_valid_utf8(out)) throw IoError::io_other(kInvalidUtf8);
      if (comment && !out.empty() && static_cast<std::uint8_t>(out[0]) == *comment) continue;
      return true;
    }
    return false;
  };

  std::optional<TableAssembler> table;
  split_records(
      *this, next_line, [&](std::vector<std::string> names) { table.emplace(*this, std::move(names)); },
      [&](std::span<const std::string_view> fields) {
        table->add(fields);
        if (table->records() == kEstimateAfter && file_size != 0) {
          std::uint64_t used = reader.consumed() - skipped_bytes;
          if (used != 0 && file_size > skipped_bytes) {
            double per_byte = static_cast<double>(kEstimateAfter) / static_cast<double>(used);
            double rows = static_cast<double>(file_size - skipped_bytes) * per_byte * 1.2 + 1024.0;
            if (max_rows) rows = std::min(rows, static_cast<double>(*max_rows));
            // A file holds at most one row per byte.
            rows = std::min(rows, static_cast<double>(file_size) + 1.0);
            table->reserve(static_cast<std::size_t>(rows));
          }
        }
      });
  return table->finish();
}

std::pair<std::vector<std::string>, std::vector<CsvReaderBuilder::Record>> CsvReaderBuilder::parse_lines(
    const std::vector<std::string>& lines) const {
  check_options(*this);
  std::size_t i = 0;
  auto next_line = [&](std::string_view& out) {
    if (i == lines.size()) return false;
    out = lines[i++];
    return true;
  };
  std::vector<std::string> header;
  std::vector<Record> records;
  split_records(
      *this, next_line, [&](std::vector<std::string> names) { header = std::move(names); },
      [&](std::span<const std::string_view> fields) { records.emplace_back(fields.begin(), fields.end()); });
  return {std::move(header), std::move(records)};
}

DataFrame CsvReaderBuilder::build_dataframe(std::vector<std::string> header,
                                            const std::vector<Record>& records) const {
  TableAssembler table(*this, std::move(header));
  std::vector<std::string_view> fields;
  for (const auto& r : records) {
    fields.assign(r.begin(), r.end());
    table.add(fields);
  }
  return table.finish();
}

}  // namespace ondrel_io::csv
