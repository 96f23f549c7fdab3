#include "ondrel_io/csv/reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cerrno>
#include <cstring>
#include <span>
#include <unordered_map>

#include "base/cancel.hpp"
#include "base/utf8.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_io/csv/internal/parser.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/internal/growth_budget.hpp"
#include "ondrel_io/internal/text_start.hpp"
#include "ondrel_io/file.hpp"

namespace ondrel_io::csv {

using common::ColumnBuilder;
using common::ColumnType;
using ondrel_frame::dataframe::DataFrame;
using ondrel_frame::dataframe::SeriesBox;

namespace {

constexpr std::size_t kBufferSize = 8192;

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

// Where a byte occurs in a buffer: bit i of word i/64 is set when byte i
// equals it. Built for a whole read at once, so that lines and fields are
// found by walking bits instead of searching each line again. Lines end at a
// line feed and, unless the delimiter or the quote is one, at a carriage
// return that no line feed follows (a CR LF pair is one break, ending at its
// line feed).
class ByteIndex {
 public:
  static constexpr std::size_t kWords = kBufferSize / 64;

  // Indexes the bytes `p[0..n)` (n <= kBufferSize; p must be readable up to
  // the next multiple of 64 past n) for the line ends, the delimiter and the
  // quote; the bytes past n are ignored. A carriage return at p[n - 1] counts
  // as a line end: the reader never ends a read with one unless the file
  // ends there.
  void build(const char* p, std::size_t n, char delim, char quote) noexcept {
    words_ = (n + 63) / 64;
    // Carriage returns of the previous word, known as line ends once the
    // next word tells whether a line feed follows the last of them.
    const char cr_byte = delim == '\r' || quote == '\r' ? '\n' : '\r';
    std::uint64_t high = 0, quotes = 0, last_cr = 0;
    for (std::size_t w = 0; w < words_; ++w) {
      std::uint64_t nl = 0, cr = 0, dl = 0, qt = 0;
#if defined(__SSE2__)
      const __m128i vn = _mm_set1_epi8('\n'), vr = _mm_set1_epi8(cr_byte), vd = _mm_set1_epi8(delim),
                    vq = _mm_set1_epi8(quote);
      for (int k = 0; k < 4; ++k) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + w * 64 + k * 16));
        nl |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vn)))) << (16 * k);
        cr |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vr)))) << (16 * k);
        dl |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vd)))) << (16 * k);
        qt |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vq)))) << (16 * k);
        high |= static_cast<std::uint32_t>(_mm_movemask_epi8(x));
      }
#else
      for (int k = 0; k < 64; ++k) {
        char ch = p[w * 64 + k];
        nl |= static_cast<std::uint64_t>(ch == '\n') << k;
        cr |= static_cast<std::uint64_t>(ch == cr_byte) << k;
        dl |= static_cast<std::uint64_t>(ch == delim) << k;
        qt |= static_cast<std::uint64_t>(ch == quote) << k;
        high |= static_cast<unsigned char>(ch) >> 7;
      }
#endif
      if (w + 1 == words_ && n % 64 != 0) {
        std::uint64_t live = (std::uint64_t(1) << (n % 64)) - 1;
        nl &= live;
        cr &= live;
        dl &= live;
        qt &= live;
        // Bytes past n are zeroed by the reader, so they never set `high`.
      }
      // (With no carriage return looked for, `cr` repeats the line feeds,
      // which are line ends already.)
      if (w > 0) ends_[w - 1] |= last_cr & ~((ends_[w - 1] >> 1) | (nl << 63));
      ends_[w] = nl;
      last_cr = cr;
      dl_[w] = dl;
      qt_[w] = qt;
      quotes |= qt;
    }
    if (words_ > 0) ends_[words_ - 1] |= last_cr & ~(ends_[words_ - 1] >> 1);
    ascii_ = high == 0;
    quote_free_ = quotes == 0;
  }

  bool ascii() const noexcept { return ascii_; }
  std::size_t words() const noexcept { return words_; }
  // The line ends and the delimiters of 64-byte word w, one bit per byte.
  std::uint64_t line_ends(std::size_t w) const noexcept { return ends_[w]; }
  std::uint64_t delimiters(std::size_t w) const noexcept { return dl_[w]; }
  bool quote_free() const noexcept { return quote_free_; }

  // The first line end at or after `from`, or `none`.
  std::size_t next_line_end(std::size_t from, std::size_t none) const noexcept {
    std::size_t w = from / 64;
    if (w >= words_) return none;
    std::uint64_t m = ends_[w] & (~std::uint64_t(0) << (from % 64));
    while (m == 0) {
      if (++w == words_) return none;
      m = ends_[w];
    }
    return w * 64 + static_cast<std::size_t>(std::countr_zero(m));
  }

  bool any_quote(std::size_t from, std::size_t to) const noexcept {
    return any_in(qt_, from, to);
  }

  // Calls f(position) for each delimiter in [from, to), in order.
  template <class F>
  void each_delimiter(std::size_t from, std::size_t to, F&& f) const {
    for (std::size_t w = from / 64; w * 64 < to; ++w) {
      std::uint64_t m = dl_[w] & range_mask(w, from, to);
      while (m != 0) {
        f(w * 64 + static_cast<std::size_t>(std::countr_zero(m)));
        m &= m - 1;
      }
    }
  }

 private:
  // The bits of word w that lie in [from, to).
  static std::uint64_t range_mask(std::size_t w, std::size_t from, std::size_t to) noexcept {
    std::uint64_t m = ~std::uint64_t(0);
    if (from > w * 64) m &= ~std::uint64_t(0) << (from - w * 64);
    if (to < w * 64 + 64) m &= (std::uint64_t(1) << (to - w * 64)) - 1;
    return m;
  }
  bool any_in(const std::uint64_t* words, std::size_t from, std::size_t to) const noexcept {
    for (std::size_t w = from / 64; w * 64 < to; ++w) {
      if ((words[w] & range_mask(w, from, to)) != 0) return true;
    }
    return false;
  }

  std::size_t words_ = 0;
  bool ascii_ = false;
  bool quote_free_ = false;
  std::uint64_t ends_[kWords];
  std::uint64_t dl_[kWords];
  std::uint64_t qt_[kWords];
};

// Lines of a file read through one 8 KiB buffer. A line ends at a line feed,
// a carriage return and a line feed, or a carriage return alone (as old
// exporters write), and the break is removed; a final line without one is
// still a line. When the delimiter or the quote is a carriage return, only
// the first two are breaks. A line is viewed in place in the buffer and only
// copied when it straddles two reads. A UTF-8 byte-order mark starting the
// file is dropped.
class LineReader {
 public:
  LineReader(int fd, char delim, char quote)
      : fd_(fd), delim_(delim), quote_(quote), cr_breaks_(delim != '\r' && quote != '\r') {}

  // False at the end of the file. The view stays valid until the next call.
  // `valid` tells whether the line is already known to be UTF-8 (it lies in a
  // read of pure ASCII); otherwise the caller checks it.
  bool next(std::string_view& line, bool& valid) {
    bool pending = false;
    in_buffer_ = false;
    for (;;) {
      if (pos_ == len_ && !refill()) break;
      std::size_t nl = index_.next_line_end(pos_, len_);
      if (nl != len_) {
        const char* start = buf_ + pos_;
        std::size_t n = nl - pos_;
        if (pending) {
          pending_.append(start, n);
          line = pending_;
          valid = false;
          line_origin_ = pending_origin_;
        } else {
          line = std::string_view(start, n);
          valid = index_.ascii();
          in_buffer_ = true;
          line_start_ = pos_;
          line_origin_ = buf_origin_ + pos_;
        }
        pos_ = nl + 1;
        if (buf_[nl] == '\r') {
          break_ = "\r";
        } else if (!line.empty() && line.back() == '\r') {
          line.remove_suffix(1);
          break_ = "\r\n";
        } else {
          break_ = "\n";
        }
        return true;
      }
      if (!pending) {
        pending_.clear();
        pending = true;
        pending_origin_ = buf_origin_ + pos_;
      }
      pending_.append(buf_ + pos_, len_ - pos_);
      pos_ = len_;
    }
    if (pending) {
      line = pending_;
      valid = false;
      line_origin_ = pending_origin_;
      break_ = "";
      return true;
    }
    return false;
  }

  // The break that ended the last line returned: "\n", "\r\n" or "\r", or
  // nothing for a final line without one.
  std::string_view line_break() const noexcept { return break_; }

  // Splits the line last returned, of length `n` (after its line break was
  // removed), at the delimiter from the index of its read. False when that
  // is not possible: the line holds a quote, or straddled two reads.
  bool split(std::size_t n, std::vector<std::string_view>& fields) const {
    if (!in_buffer_) return false;
    const std::size_t from = line_start_, to = line_start_ + n;
    if (index_.any_quote(from, to)) return false;
    fields.clear();
    std::size_t start = from;
    index_.each_delimiter(from, to, [&](std::size_t pos) {
      fields.emplace_back(buf_ + start, pos - start);
      start = pos + 1;
    });
    fields.emplace_back(buf_ + start, to - start);
    return true;
  }

  // When the current read is pure ASCII and holds no quote, none of its lines
  // needs more than splitting at delimiters: hands the fields of each of its
  // remaining complete lines to f, at most `limit` lines, in one loop. Returns
  // how many lines were taken (0 when the read does not qualify).
  template <class F>
  std::size_t take_simple_lines(std::size_t limit, std::vector<std::string_view>& fields, F&& f) {
    if (pos_ == len_ || !index_.ascii() || !index_.quote_free() || delim_ == '\r' || delim_ == '\n') return 0;
    // One walk over the delimiters and line ends together, in file order:
    // a delimiter ends a field, a line end a record. (Walking the line ends
    // first and then each line's delimiters costs a loop per line whose
    // length varies, and so a mispredicted exit nearly every line.)
    std::size_t taken = 0;
    std::size_t line = pos_, start = pos_;
    std::size_t w = pos_ / 64;
    const std::size_t words = index_.words();
    std::uint64_t nl = index_.line_ends(w);
    std::uint64_t stops = (nl | index_.delimiters(w)) & (~std::uint64_t(0) << (pos_ % 64));
    fields.clear();
    while (taken < limit) {
      while (stops == 0) {
        if (++w == words) return taken;  // the rest is an incomplete line
        nl = index_.line_ends(w);
        stops = nl | index_.delimiters(w);
      }
      const std::size_t at = w * 64 + static_cast<std::size_t>(std::countr_zero(stops));
      stops &= stops - 1;
      if (((nl >> (at % 64)) & 1) == 0) {
        fields.emplace_back(buf_ + start, at - start);
        start = at + 1;
        continue;
      }
      std::size_t to = at;
      if (to > line && buf_[to - 1] == '\r') --to;
      fields.emplace_back(buf_ + start, to - start);
      pos_ = at + 1;
      line = start = pos_;
      in_buffer_ = false;
      f();
      ++taken;
      fields.clear();
    }
    return taken;
  }

  // Bytes of the file taken up to the end of the last line returned.
  std::uint64_t consumed() const noexcept { return buf_origin_ + pos_; }

  // The error for the last line returned, which is not UTF-8: where in the
  // file its first invalid sequence lies, or that the file is compressed.
  IoError invalid_utf8(std::string_view line) const { return internal::invalid_utf8(line, line_origin_, gzip_); }

 private:
  // A carriage return that ends a read is held back and starts the next
  // one, so that whether a line feed follows it is known where it stands and
  // a CR LF pair never straddles two reads.
  bool refill() {
    if (eof_) return false;
    pos_ = 0;
    len_ = 0;
    buf_origin_ = read_total_ - (held_cr_ ? 1 : 0);
    if (held_cr_) {
      buf_[len_++] = '\r';
      held_cr_ = false;
    }
    for (;;) {
      std::size_t got = file::read_some(fd_, buf_ + len_, kBufferSize - len_);
      if (read_total_ == 0) got = first_read(got);
      read_total_ += got;
      len_ += got;
      if (got == 0) {
        eof_ = true;
        break;
      }
      if (cr_breaks_ && buf_[len_ - 1] == '\r') {
        if (len_ == 1) continue;  // nothing but the carriage return yet
        held_cr_ = true;
        --len_;
      }
      break;
    }
    // The index reads whole 64-byte words: clear the stale bytes past the end.
    std::memset(buf_ + len_, 0, kBufferSize + 64 - len_);
    index_.build(buf_, len_, delim_, quote_);
    return len_ != 0;
  }

  // The file's first read, of `got` bytes, completed to more than the length
  // of a byte-order mark when the file has that many; the mark is dropped
  // (its bytes still count as read). Returns the bytes in the buffer, none
  // only at the end of the file.
  std::size_t first_read(std::size_t got) {
    while (got > 0 && got <= internal::kUtf8Bom.size()) {
      const std::size_t more = file::read_some(fd_, buf_ + got, kBufferSize - got);
      if (more == 0) break;
      got += more;
    }
    const std::string_view first(buf_, got);
    gzip_ = internal::is_gzip_magic(first);
    if (!first.starts_with(internal::kUtf8Bom)) return got;
    const std::size_t bom = internal::kUtf8Bom.size();
    std::memmove(buf_, buf_ + bom, got - bom);
    read_total_ = bom;
    buf_origin_ = bom;
    return got - bom;
  }

  int fd_;
  char delim_;
  char quote_;
  bool cr_breaks_;
  bool held_cr_ = false;
  std::string_view break_;
  alignas(64) char buf_[kBufferSize + 64] = {};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t read_total_ = 0;
  bool eof_ = false;
  bool in_buffer_ = false;
  std::size_t line_start_ = 0;
  std::uint64_t buf_origin_ = 0;      // the file offset of buf_[0]
  std::uint64_t line_origin_ = 0;     // the file offset of the last line returned
  std::uint64_t pending_origin_ = 0;  // the file offset of the line being gathered
  bool gzip_ = false;
  ByteIndex index_;
  std::string pending_;
};

// Splits a line at the delimiter when it holds no quote character: the
// splitter then never leaves its unquoted states, so the fields are exactly
// the pieces between delimiters. False when the line holds a quote and must
// go through the splitter.
bool split_unquoted(std::string_view line, char delim, char quote, std::vector<std::string_view>& fields) {
  if (line.find(quote) != std::string_view::npos) return false;
  fields.clear();
  std::size_t start = 0;
  for (;;) {
    std::size_t d = line.find(delim, start);
    if (d == std::string_view::npos) break;
    fields.push_back(line.substr(start, d - start));
    start = d + 1;
  }
  fields.push_back(line.substr(start));
  return true;
}

void trim_all(std::vector<std::string_view>& fields) {
  for (auto& f : fields) f = common::trim_white_space(f);
}

// A line, the break that ended it, which a quoted field continuing past it
// keeps, and its 1-based number among the lines read (skipped lines and
// comments counted), for messages.
struct Line {
  std::string_view text;
  std::string_view brk;
  std::size_t number = 0;
};

// The header: the first record once empty lines are skipped (exporters write
// them before it), split like any record, so that quoted names may span
// lines as the writer writes them.
template <class NextLine>
std::vector<std::string> read_header(const CsvReaderBuilder& o, NextLine& next_line) {
  Line line;
  do {
    if (!next_line(line)) throw IoError::empty_input();
  } while (line.text.empty());
  RecordParser parser(o.delimiter, o.quote);
  while (!parser.feed(line.text, line.brk)) {
    if (!next_line(line))
      throw IoError::format("the header row ends inside a quoted name (its closing quote is missing)");
  }
  std::vector<std::string> header;
  for (const auto& name : parser.record())
    header.emplace_back(o.trim ? common::trim_white_space(name) : std::string_view(name));
  return header;
}

// Splits the lines (after skipping and comment removal) into the header and
// the records, handing each record over as views that stay valid until the
// next line is asked for. `on_header` receives the final column names (empty
// when they are to be generated). Throws EmptyInput when no record results.
// `take_simple` may hand over a run of lines that need nothing but splitting
// at delimiters (see LineReader::take_simple_lines), or return 0.
template <class NextLine, class SplitLine, class TakeSimple, class OnHeader, class OnRecord>
void split_records(const CsvReaderBuilder& o, NextLine&& next_line, SplitLine&& split_line, TakeSimple&& take_simple,
                   OnHeader&& on_header, OnRecord&& on_record) {
  Line line;
  std::vector<std::string> header;
  if (o.has_header) header = read_header(o, next_line);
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
  // Comment lines must be seen one by one, so runs are taken only without them.
  const bool runs = !o.comment;
  std::size_t record_line = 0;  // where the record being split started
  for (;;) {
    if (runs && !parser.continuing()) {
      std::size_t budget = o.max_rows ? *o.max_rows - records : SIZE_MAX;
      if (budget != 0) take_simple(budget, fields, emit);
    }
    if (!next_line(line)) break;
    if (limit_reached()) continue;  // the rest is still read, and so still checked
    if (!parser.continuing() && (split_line(line.text, fields) || split_unquoted(line.text, delim, quote, fields))) {
      emit();
      continue;
    }
    if (!parser.continuing()) record_line = line.number;
    if (parser.feed(line.text, line.brk)) {
      fields.clear();
      for (const auto& f : parser.record()) fields.emplace_back(f);
      emit();
    }
  }
  // A file cut inside a quoted field: the rest of the input would otherwise
  // pass for one field. (Past max_rows no line is split, so a cut there
  // leaves no record open.)
  if (parser.continuing())
    throw IoError::format("the input ends inside a quoted field of row " + std::to_string(records + 1) +
                          ", which starts on line " + std::to_string(record_line) +
                          " (its closing quote is missing)");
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
    // A value and a null flag per cell, or a text's offset, and the text of a
    // column that keeps it.
    for (std::size_t i = 0; i < cols_.size(); ++i)
      budget_.add(i, 9 + (i < n && cols_[i].holds_text() ? fields[i].size() : 0));
    budget_.end_row();
    if (o_.null_values.empty()) {
      for (std::size_t i = 0; i < n; ++i) cols_[i].push(fields[i]);
    } else {
      for (std::size_t i = 0; i < n; ++i) cols_[i].push(cell(fields[i]));
    }
    for (std::size_t i = n; i < cols_.size(); ++i) cols_[i].push(std::string_view());
    ++records_;
    cancel_.add(cols_.size() + 1);
  }

  std::size_t records() const noexcept { return records_; }
  std::size_t columns() const noexcept { return cols_.size(); }
  std::string size_text() const { return budget_.text(); }

  void reserve(std::size_t rows) {
    reserve_rows_ = rows;
    for (auto& c : cols_) c.reserve(rows);
  }

  DataFrame finish() {
    std::vector<SeriesBox> columns;
    columns.reserve(cols_.size());
    for (auto& c : cols_) {
      base::check_cancel();
      columns.push_back(c.finish());
    }
    cols_.clear();
    return base::error::rewrap<IoError, ondrel_frame::FrameError>([&] { return DataFrame(std::move(columns)); });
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
  base::CancelCounter cancel_;
  // The columns' values as they arrive; the table takes them over without a copy.
  internal::GrowthBudget budget_{"a CSV table"};
  std::size_t reserve_rows_ = 0;
};

// After this many records the remaining row count is estimated from the bytes
// they took, so that the columns grow once instead of doubling repeatedly.
constexpr std::size_t kEstimateAfter = 1024;
// The estimate is raised by a fifth and by a fixed number of rows, so that
// later rows a little shorter than the first ones still fit without a regrowth.
constexpr double kEstimateMargin = 1.2;
constexpr double kEstimateExtraRows = 1024.0;

}  // namespace

DataFrame CsvReaderBuilder::read_path(const std::string& path) const {
  check_options(*this);
  Fd fd(file::open_for_reading(path));
  std::uint64_t file_size = 0;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    file_size = static_cast<std::uint64_t>(st.st_size);
  }

  // Heap-allocated: the buffer and its index are too large for the stack.
  auto reader_box = std::make_unique<LineReader>(fd.get(), static_cast<char>(delimiter), static_cast<char>(quote));
  LineReader& reader = *reader_box;
  std::string_view line;
  bool valid = false;
  base::CancelCounter skip_cancel;
  for (std::size_t i = 0; i < skip_rows; ++i) {
    skip_cancel.add();
    if (!reader.next(line, valid)) throw IoError::empty_input();
    if (!valid && !base::utf8::is_valid(line)) throw reader.invalid_utf8(line);
  }
  const std::uint64_t skipped_bytes = reader.consumed();

  base::CancelCounter line_cancel;
  std::size_t line_number = skip_rows;
  auto next_line = [&](Line& out) {
    while (reader.next(out.text, valid)) {
      // Lines past max_rows or skipped as comments reach no table row.
      line_cancel.add();
      out.number = ++line_number;
      if (!valid && !base::utf8::is_valid(out.text)) throw reader.invalid_utf8(out.text);
      if (comment && !out.text.empty() && static_cast<std::uint8_t>(out.text[0]) == *comment) continue;
      out.brk = reader.line_break();
      return true;
    }
    return false;
  };

  std::optional<TableAssembler> table;
  auto split_line = [&](std::string_view l, std::vector<std::string_view>& fields) {
    return reader.split(l.size(), fields);
  };
  auto take_simple = [&](std::size_t limit, std::vector<std::string_view>& fields, auto& emit) {
    const std::size_t taken = reader.take_simple_lines(limit, fields, emit);
    line_number += taken;
    return taken;
  };
  // What the budget's margin missed: the system's refusal, with the size.
  try {
    split_records(
        *this, next_line, split_line, take_simple,
        [&](std::vector<std::string> names) { table.emplace(*this, std::move(names)); },
        [&](std::span<const std::string_view> fields) {
          table->add(fields);
          if (table->records() == kEstimateAfter && file_size != 0) {
            std::uint64_t used = reader.consumed() - skipped_bytes;
            if (used != 0 && file_size > skipped_bytes) {
              double per_byte = static_cast<double>(kEstimateAfter) / static_cast<double>(used);
              double rows =
                  static_cast<double>(file_size - skipped_bytes) * per_byte * kEstimateMargin + kEstimateExtraRows;
              if (max_rows) rows = std::min(rows, static_cast<double>(*max_rows));
              // A record takes at least one byte per column (its delimiters and
              // line break), which bounds the estimate whatever the first rows were.
              double width = static_cast<double>(std::max<std::size_t>(1, table->columns()));
              rows = std::min(rows, static_cast<double>(file_size) / width + 1.0);
              table->reserve(static_cast<std::size_t>(rows));
            }
          }
        });
    return table->finish();
  } catch (const std::bad_alloc&) {
    throw base::MemoryLimit((table ? table->size_text() : std::string("a CSV table")) + " does not fit in memory");
  }
}

std::pair<std::vector<std::string>, std::vector<CsvReaderBuilder::Record>> CsvReaderBuilder::parse_lines(
    const std::vector<std::string>& lines) const {
  check_options(*this);
  std::size_t i = 0;
  auto next_line = [&](Line& out) {
    if (i == lines.size()) return false;
    out = Line{lines[i], "\n", i + 1};
    ++i;
    return true;
  };
  std::vector<std::string> header;
  std::vector<Record> records;
  auto split_line = [](std::string_view, std::vector<std::string_view>&) { return false; };
  auto take_simple = [](std::size_t, std::vector<std::string_view>&, auto&) { return std::size_t(0); };
  split_records(
      *this, next_line, split_line, take_simple,
      [&](std::vector<std::string> names) { header = std::move(names); },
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
