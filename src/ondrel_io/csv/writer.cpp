/*
 * Turns a table into delimited text on a file descriptor. Both entry points check the options and
 * hand the descriptor to an Output, then write_table emits the header and the rows. The text of a
 * non-null cell comes from that column's CellFormatter; FieldWriter decides on quoting and puts
 * the result into the shared Output buffer. Closing the descriptor does not flush that buffer, so
 * write_table has to end with a flush.
 */
#include "ondrel_io/csv/writer.hpp"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "base/cancel.hpp"
#include "ondrel_frame/series/string.hpp"
#include "ondrel_frame/series/text.hpp"
#include "ondrel_io/common.hpp"
#include "ondrel_io/csv/internal/parser.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"

namespace ondrel_io::csv {

using ondrel_frame::dataframe::DataFrame;
using ondrel_frame::series::AnySeries;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringSeries;
namespace text = ondrel_frame::series::text;

namespace {

constexpr std::size_t kBufferSize = 8192;

// An 8 KiB output buffer over a descriptor it owns. The descriptor is closed
// on every path; write failures (short writes are retried) become IoError.
class Output {
 public:
  Output(int fd, bool replaced) noexcept : fd_(fd), out_(replaced) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Bytes still in the buffer are dropped here, which happens when an exception unwinds before the
  // final flush.
  ~Output() {
    if (fd_ >= 0) ::close(fd_);
  }

  void put(char c) {
    if (len_ == kBufferSize) flush();
    buf_[len_++] = c;
  }
  // len_ never exceeds kBufferSize, so the subtraction cannot wrap. Text that does not fit forces
  // a flush first, which keeps the output in order. With 8000 bytes buffered, 192 are free: a
  // 200-byte text is copied after the flush, while one of 9000 bytes goes straight to the
  // descriptor.
  void put(std::string_view s) {
    if (s.size() > kBufferSize - len_) {
      flush();
      if (s.size() >= kBufferSize) {
        write_all(s.data(), s.size());
        return;
      }
    }
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
  }
  void flush() {
    write_all(buf_, len_);
    len_ = 0;
  }

 private:
  void write_all(const char* p, std::size_t n) { file::write_all(fd_, std::string_view(p, n), out_); }

  int fd_;
  base::file::WriteOut out_;
  std::size_t len_ = 0;
  char buf_[kBufferSize];
};

class FieldWriter {
 public:
  FieldWriter(const CsvWriterBuilder& o, Output& out)
      : out_(out), policy_(o.quote_policy), delim_(static_cast<char>(o.delimiter)),
        quote_(static_cast<char>(o.quote)) {}

  // `alone`: the record's only field. Empty, it is quoted: as an empty line
  // the record would be skipped before the header (and by other readers
  // everywhere).
  void field(std::string_view s, bool alone) {
    switch (policy_) {
      case QuotePolicy::Always: quoted(s); return;
      case QuotePolicy::Never: out_.put(s); return;
      case QuotePolicy::AsNeeded:
        if (needs_quotes(s) || (alone && s.empty())) {
          quoted(s);
        } else {
          out_.put(s);
        }
        return;
    }
  }

 private:
  // Comparing single bytes is enough for UTF-8 text: the delimiter and the quote are ASCII, and an
  // ASCII byte never occurs inside a multi-byte character.
  bool needs_quotes(std::string_view s) const noexcept {
    for (char c : s) {
      if (c == delim_ || c == quote_ || c == '\n' || c == '\r') return true;
    }
    return false;
  }

  void quoted(std::string_view s) {
    out_.put(quote_);
    // Only the quote character is escaped, by doubling it.
    for (;;) {
      // Each pass writes up to and including the next quote, then a second one. For a"b the loop
      // writes a" and ", leaving b for after the loop, so the field becomes "a""b".
      std::size_t q = s.find(quote_);
      if (q == std::string_view::npos) break;
      out_.put(s.substr(0, q + 1));
      out_.put(quote_);
      s.remove_prefix(q + 1);
    }
    out_.put(s);
    out_.put(quote_);
  }

  Output& out_;
  QuotePolicy policy_;
  char delim_;
  char quote_;
};

// The cell text of row i of one column, into a scratch buffer. The common
// column types are formatted directly, without a text allocated per cell;
// they give exactly the column's display text.
class CellFormatter {
 public:
  // The column type is resolved once here, so each cell costs only pointer tests. At most one
  // pointer is set; with none set, text() falls back to display_value. The column must outlive the
  // formatter.
  explicit CellFormatter(const AnySeries& col) : col_(col) {
    if ((f64_ = col.as<Series<double>>())) return;
    if ((i64_ = col.as<Series<std::int64_t>>())) return;
    if ((str_ = col.as<StringSeries>())) return;
  }

  // The view points either into scratch or, for string columns, into the column itself. Use it
  // before the next call with the same scratch, as write_table does. Nulls are handled by the
  // caller.
  std::string_view text(std::size_t i, std::string& scratch) const {
    scratch.clear();
    if (f64_ != nullptr) {
      text::append_display(scratch, f64_->data[i]);
    } else if (i64_ != nullptr) {
      text::append_display(scratch, i64_->data[i]);
    } else if (str_ != nullptr) {
      return str_->data[i];
    } else {
      scratch = col_.display_value(i);
    }
    return scratch;
  }

 private:
  const AnySeries& col_;
  const Series<double>* f64_ = nullptr;
  const Series<std::int64_t>* i64_ = nullptr;
  const StringSeries* str_ = nullptr;
};

void write_table(const CsvWriterBuilder& o, Output& out, const DataFrame& df) {
  FieldWriter fw(o, out);
  const char delim = static_cast<char>(o.delimiter);
  const auto& cols = df.columns();
  if (o.write_header) {
    for (std::size_t c = 0; c < cols.size(); ++c) {
      if (c != 0) out.put(delim);
      fw.field(cols[c]->name(), cols.size() == 1);
    }
    out.put('\n');
  }
  std::vector<CellFormatter> fmt;
  fmt.reserve(cols.size());
  for (const auto& c : cols) fmt.emplace_back(*c);
  std::string scratch;
  const std::size_t rows = df.nrows();
  base::CancelCounter cancel;
  for (std::size_t r = 0; r < rows; ++r) {
    // The extra one per row makes the count advance even for a table without columns.
    cancel.add(cols.size() + 1);
    for (std::size_t c = 0; c < cols.size(); ++c) {
      if (c != 0) out.put(delim);
      // The null text passes through the same quoting as a cell. In a one-column table under
      // AsNeeded, an empty null text is therefore written as a pair of quotes.
      fw.field(cols[c]->is_null(r) ? std::string_view(o.null_value) : fmt[c].text(r, scratch), cols.size() == 1);
    }
    out.put('\n');
  }
  out.flush();
}

}  // namespace

// Only the delimiter and the header switch can be set this way; the quote, the policy and the null
// text keep their defaults.
CsvWriterBuilder CsvWriteOptions::builder() const {
  CsvWriterBuilder b;
  b.delimiter = common::first_byte_or(delimiter, ',');
  b.write_header = write_header.value_or(true);
  return b;
}

void CsvWriterBuilder::validate() const {
  check_ascii_byte(delimiter, "delimiter");
  check_ascii_byte(quote, "quote");
}

void CsvWriterBuilder::write_path(const std::string& path, const DataFrame& df) const {
  validate();
  const base::file::Opened f = file::create_file(path);
  Output out(f.fd, f.replaced);
  write_table(*this, out, df);
}

void CsvWriterBuilder::write(int fd, const DataFrame& df, bool replaced) const {
  // Output takes the descriptor before the options are checked, so it is closed even when
  // validate() throws.
  Output out(fd, replaced);
  validate();
  write_table(*this, out, df);
}

}  // namespace ondrel_io::csv
