#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "csv_test_util.hpp"
#include "ondrel_io/csv/internal/parser.hpp"
#include "ondrel_io/csv/reader.hpp"
#include "ondrel_io/error.hpp"

using namespace csv_test;
using ondrel_frame::DType;
using ondrel_frame::dataframe::DataFrame;
using ondrel_io::IoError;
using ondrel_io::common::ColumnType;
using ondrel_io::csv::CsvReaderBuilder;
using ondrel_io::csv::RecordParser;

namespace {

class CsvRead : public ::testing::Test {
 protected:
  DataFrame read(const std::string& bytes, const CsvReaderBuilder& o = {}) {
    return o.read_path(dir.write("in.csv", bytes));
  }
  // The display text of the error a read throws.
  std::string error_of(const std::string& bytes, const CsvReaderBuilder& o = {}) {
    try {
      read(bytes, o);
    } catch (const IoError& e) {
      return e.what();
    }
    return "(no error)";
  }
  TempDir dir;
};

const std::string kEmpty = "empty input: no data to read";

}  // namespace

TEST_F(CsvRead, ShortRecordsArePaddedWithNulls) {
  auto df = read("a,b\n1,2\n3\n");
  EXPECT_EQ(df.dtypes(), (std::vector<DType>{DType::I64, DType::I64}));
  EXPECT_EQ(cells(df, "a"), (Cells{"1", "3"}));
  EXPECT_EQ(cells(df, "b"), (Cells{"2", std::nullopt}));
}

TEST_F(CsvRead, LongRecordsAreCut) {
  auto df = read("a,b\n1,2,3\n");
  EXPECT_EQ(names(df), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cells(df, "b"), (Cells{"2"}));
}

TEST_F(CsvRead, WithoutHeaderNamesAreGeneratedForTheLongestRecord) {
  CsvReaderBuilder o;
  o.has_header = false;
  auto df = read("1,2\n3,4,5\n", o);
  EXPECT_EQ(names(df), (std::vector<std::string>{"column_0", "column_1", "column_2"}));
  EXPECT_EQ(cells(df, "column_2"), (Cells{std::nullopt, "5"}));
}

TEST_F(CsvRead, ColumnsAppearingLateArePaddedBackToTheFirstRow) {
  // Past the row-count estimate, so the late column also gets the size hint.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += std::to_string(i) + (i == 2500 ? ",x,y\n" : "\n");
  CsvReaderBuilder o;
  o.has_header = false;
  auto df = read(text, o);
  ASSERT_EQ(df.shape(), (std::pair<std::size_t, std::size_t>{3000, 3}));
  const auto c1 = cells(df, "column_1");
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(c1[i].has_value(), i == 2500) << i;
  EXPECT_EQ(c1[2500], "x");
  EXPECT_EQ(df.column("column_2").dtype(), DType::Str);  // its window is all null but one cell
  EXPECT_EQ(cells(df, "column_0")[2999], "2999");
}

TEST_F(CsvRead, EmptyLinesAndTheFinalLineFeed) {
  auto df = read("a,b\n1,2\n\n3,4\n");
  EXPECT_EQ(cells(df, "a"), (Cells{"1", std::nullopt, "3"}));
  EXPECT_EQ(cells(df, "b"), (Cells{"2", std::nullopt, "4"}));
  EXPECT_EQ(read("a\n1").nrows(), 1u);
}

TEST_F(CsvRead, QuotedFields) {
  struct Case { std::string body; std::vector<std::string> a; };
  const Case cases[] = {
      {"\"a\nb\",c\n", {"a\nb"}},                   // spans lines
      {"\"a\r\nb\",c\r\n", {"a\r\nb"}},             // the file's own break, kept
      {"\"a\rb\",c\r", {"a\rb"}},
      {"\"x\"\"y\"\"\",c\n", {"x\"y\""}},           // doubled quotes
      {"\"ab\"cd,c\n", {"abcd"}},                   // text after the closing quote joins
      {"ab\"cd\",c\n", {"ab\"cd\""}},              // quotes inside an unquoted field are text
      {"\"1,2\",c\n", {"1,2"}},
      {"\"\n\n\",c\n", {"\n\n"}},
  };
  for (const auto& c : cases) {
    auto df = read("a,b\n" + c.body);
    std::vector<std::string> got;
    for (auto& v : cells(df, "a")) got.push_back(v.value_or("<null>"));
    EXPECT_EQ(got, c.a) << ::testing::PrintToString(c.body);
    EXPECT_EQ(cells(df, "b"), (Cells{"c"})) << ::testing::PrintToString(c.body);
  }
}

TEST_F(CsvRead, UnclosedQuoteAtTheEndIsRefused) {
  // The rest of the input would pass for one field: the file was cut.
  EXPECT_EQ(error_of("a,b\n1,\"x\ny,z\n\n"),
            "format error: the input ends inside a quoted field of row 1, which starts on line 2 (its closing quote "
            "is missing)");
  // Lines are counted as the file has them: skipped, comment and empty lines too.
  CsvReaderBuilder o;
  o.skip_rows = 1;
  o.comment = '#';
  EXPECT_EQ(error_of("skip\n#c\na\n1\n\n#c\n\"2\n", o),
            "format error: the input ends inside a quoted field of row 3, which starts on line 7 (its closing quote "
            "is missing)");
  // The header's quoted names span lines like any field; one whose quote
  // never closes cannot leave a record, and says so.
  auto h = read("\"a,\r\nb\",\"c\"\"\nd\"\n1,2\n");
  EXPECT_EQ(names(h), (std::vector<std::string>{"a,\r\nb", "c\"\nd"}));
  EXPECT_EQ(error_of("\"a,b\nx\n"),
            "format error: the header row ends inside a quoted name (its closing quote is missing)");
}

TEST_F(CsvRead, Comments) {
  CsvReaderBuilder o;
  o.comment = '#';
  auto df = read("#top\na,b\n#x\na#,\"q\n#inside\nr\"\n", o);
  EXPECT_EQ(cells(df, "a"), (Cells{"a#"}));
  EXPECT_EQ(cells(df, "b"), (Cells{"q\nr"}));  // a comment line inside a quoted field is dropped too
}

TEST_F(CsvRead, SkipRowsAndMaxRows) {
  CsvReaderBuilder o;
  o.skip_rows = 2;
  auto df = read("junk\nmore,junk,here\na,b\n1,2\n", o);
  EXPECT_EQ(names(df), (std::vector<std::string>{"a", "b"}));
  o.skip_rows = 5;
  EXPECT_EQ(error_of("x\ny\n", o), kEmpty);

  CsvReaderBuilder m;
  m.max_rows = 1;
  df = read("a\n1\n\"2\n3\"\n4\n", m);
  EXPECT_EQ(cells(df, "a"), (Cells{"1"}));
  m.max_rows = 2;
  // A cut inside a quoted field is refused; past max_rows it goes unread.
  EXPECT_EQ(error_of("a\n1\n\"2\n3\n", m),
            "format error: the input ends inside a quoted field of row 2, which starts on line 3 (its closing quote "
            "is missing)");
  m.max_rows = 1;
  df = read("a\n1\n\"2\n3\n", m);
  EXPECT_EQ(cells(df, "a"), (Cells{"1"}));
  m.max_rows = 0;
  EXPECT_EQ(error_of("a\n1\n", m), kEmpty);
}

TEST_F(CsvRead, EmptyInputs) {
  EXPECT_EQ(error_of(""), kEmpty);
  EXPECT_EQ(error_of("a,b\n"), kEmpty);
  EXPECT_EQ(error_of("a,b"), kEmpty);
  CsvReaderBuilder o;
  o.comment = '#';
  EXPECT_EQ(error_of("#a\n#b\n", o), kEmpty);
  o.has_header = false;
  EXPECT_EQ(error_of("", o), kEmpty);
}

TEST_F(CsvRead, HeaderEdgeCases) {
  EXPECT_EQ(error_of("a,a\n1,2\n"), "frame error: duplicate column name: \"a\"");
  // Empty lines before the header are skipped; a quoted empty name is a name.
  auto df = read("\n\r\n\r\na,b\n1,2\n");
  EXPECT_EQ(names(df), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(error_of("\n1\n"), kEmpty);
  df = read("\"\"\n\n1\n");
  EXPECT_EQ(names(df), (std::vector<std::string>{""}));
  EXPECT_EQ(cells(df, ""), (Cells{std::nullopt, "1"}));
  // A byte-order mark starting the file is dropped; a second one is text.
  df = read("\xEF\xBB\xBF" "id,v\n1,2\n");
  EXPECT_EQ(names(df)[0], "id");
  df = read("\xEF\xBB\xBF\xEF\xBB\xBF" "id,v\n1,2\n");
  EXPECT_EQ(names(df)[0], "\xEF\xBB\xBF" "id");
}

TEST_F(CsvRead, ColumnNamesReplaceTheHeader) {
  CsvReaderBuilder o;
  o.column_names = std::vector<std::string>{"x", "y"};
  auto df = read("a,b,c\n1,2,3\n", o);
  EXPECT_EQ(names(df), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(cells(df, "y"), (Cells{"2"}));
  o.has_header = false;
  df = read("1,2,3\n", o);
  EXPECT_EQ(cells(df, "x"), (Cells{"1"}));
  o.column_names = std::vector<std::string>{"d", "d"};
  EXPECT_EQ(error_of("1,2\n", o), "frame error: duplicate column name: \"d\"");
  o.column_names = std::vector<std::string>{};  // empty: generated names again
  df = read("1,2\n", o);
  EXPECT_EQ(names(df), (std::vector<std::string>{"column_0", "column_1"}));
}

TEST_F(CsvRead, NullWordsAndExtraNullValues) {
  CsvReaderBuilder o;
  o.null_values = {"missing"};
  auto df = read("n,s\n1,NA\nn/a,x\n-,.\n,missing\nmissing,y\n", o);
  EXPECT_EQ(df.column("n").dtype(), DType::I64);
  EXPECT_EQ(cells(df, "n"), (Cells{"1", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(cells(df, "s"), (Cells{std::nullopt, "x", std::nullopt, std::nullopt, "y"}));
}

TEST_F(CsvRead, TrimIsAppliedToNamesAndCells) {
  CsvReaderBuilder o;
  o.trim = true;
  auto df = read(" a \t, b\n 5 ,\xC2\xA0x\xE3\x80\x80\n", o);
  EXPECT_EQ(names(df), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(df.column("a").dtype(), DType::I64);
  EXPECT_EQ(cells(df, "b"), (Cells{"x"}));
  auto raw = read("a\n 5 \n");
  EXPECT_EQ(raw.column("a").dtype(), DType::Str);
  EXPECT_EQ(cells(raw, "a"), (Cells{" 5 "}));
}

TEST_F(CsvRead, ForcedTypesAndInferenceWindow) {
  CsvReaderBuilder o;
  o.dtypes = {{"a", ColumnType::Str}, {"b", ColumnType::Int}, {"b", ColumnType::Float}, {"zz", ColumnType::Int}};
  auto df = read("a,b,c\n1,2.5,yes\n2,x,No\n", o);
  EXPECT_EQ(df.dtypes(), (std::vector<DType>{DType::Str, DType::F64, DType::U8}));
  EXPECT_EQ(cells(df, "b"), (Cells{"2.5", std::nullopt}));
  EXPECT_EQ(cells(df, "c"), (Cells{"1", "0"}));

  // Forced types match generated names too.
  CsvReaderBuilder g;
  g.has_header = false;
  g.dtypes = {{"column_1", ColumnType::Str}};
  df = read("1,2\n", g);
  EXPECT_EQ(df.dtypes(), (std::vector<DType>{DType::I64, DType::Str}));

  std::string text = "v\n";
  for (int i = 1; i <= 1000; ++i) text += std::to_string(i) + "\n";
  text += "x\n";
  df = read(text);
  EXPECT_EQ(df.column("v").dtype(), DType::I64);
  EXPECT_TRUE(df.column("v").is_null(1000));

  CsvReaderBuilder none;
  none.infer_rows = 0;
  df = read("a\n1\n", none);
  EXPECT_EQ(df.column("a").dtype(), DType::Str);
}

TEST_F(CsvRead, DelimitersAndLineEnds) {
  CsvReaderBuilder o;
  o.delimiter = ';';
  auto df = read("a;b\n1,5;2\n", o);
  EXPECT_EQ(df.column("a").dtype(), DType::Str);
  EXPECT_EQ(cells(df, "a"), (Cells{"1,5"}));
  EXPECT_EQ(cells(df, "b"), (Cells{"2"}));

  df = read("a,b\r\n1,2\r\n");
  EXPECT_EQ(names(df), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cells(df, "b"), (Cells{"2"}));
  // A lone carriage return ends a line too, mixed with the others or not.
  df = read("a,b\r1,2\r");
  EXPECT_EQ(cells(df, "b"), (Cells{"2"}));
  df = read("a\nx\ry\r\n\r1\r");
  EXPECT_EQ(cells(df, "a"), (Cells{"x", "y", std::nullopt, "1"}));
  // Unless it is the delimiter.
  CsvReaderBuilder r;
  r.delimiter = '\r';
  df = read("a\rb\r\n1\r2\n", r);
  EXPECT_EQ(cells(df, "b"), (Cells{"2"}));

  CsvReaderBuilder t;
  t.delimiter = '\t';
  t.quote = '\'';
  df = read("a\tb\n'x\ty'\t\"q\"\n", t);
  EXPECT_EQ(cells(df, "a"), (Cells{"x\ty"}));
  EXPECT_EQ(cells(df, "b"), (Cells{"\"q\""}));
}

TEST_F(CsvRead, NonAsciiOptionBytesAreRefused) {
  CsvReaderBuilder o;
  o.delimiter = 0xC3;
  EXPECT_EQ(error_of("a\xC3\xA9" "b\n1\n", o), "format error: delimiter must be a single ASCII character, got the byte 0xC3");
  CsvReaderBuilder q;
  q.quote = 0xE9;
  EXPECT_EQ(error_of("a\n1\n", q), "format error: quote must be a single ASCII character, got the byte 0xE9");
  CsvReaderBuilder c;
  c.comment = 0x80;
  EXPECT_EQ(error_of("a\n1\n", c), "format error: comment must be a single ASCII character, got the byte 0x80");
}

TEST_F(CsvRead, FileErrors) {
  CsvReaderBuilder o;
  auto message = [&](const std::string& path) {
    try {
      o.read_path(path);
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoError::Kind::IoError);
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(message(dir.path("missing.csv")), "I/O error: No such file or directory (os error 2)");
  std::filesystem::create_directory(dir.path("sub"));
  EXPECT_EQ(message(dir.path("sub")), "I/O error: Is a directory (os error 21)");
  EXPECT_EQ(message(dir.path("a") + std::string(1, '\0') + "b"),
            "I/O error: file name contained an unexpected NUL byte");
  // A read error while skipping lines is reported, not counted as a skipped line.
  o.skip_rows = 3;
  EXPECT_EQ(message(dir.path("sub")), "I/O error: Is a directory (os error 21)");
}

TEST_F(CsvRead, InvalidUtf8AnywhereFailsTheWholeRead) {
  const auto bad = [](int offset) {
    return "I/O error: stream did not contain valid UTF-8: invalid byte sequence at byte offset " +
           std::to_string(offset);
  };
  EXPECT_EQ(error_of("a,b\n1,\xFF\n"), bad(6));
  EXPECT_EQ(error_of("a,\xC3\n1,2\n"), bad(2));
  CsvReaderBuilder m;
  m.max_rows = 1;
  EXPECT_EQ(error_of("a\n1\n2\n\xFE\n", m), bad(6));  // after the last kept record
  CsvReaderBuilder s;
  s.skip_rows = 1;
  EXPECT_EQ(error_of("\xFF\na\n1\n", s), bad(0));  // in a skipped line
  CsvReaderBuilder c;
  c.comment = '#';
  EXPECT_EQ(error_of("a\n#\xFF\n1\n", c), bad(3));  // in a comment line
  EXPECT_EQ(error_of(std::string("\x1F\x8B\x08\0", 4)),
            "I/O error: stream did not contain valid UTF-8: the file is gzip-compressed (it starts with the "
            "gzip magic bytes 1f 8b)");
  // A multi-byte character split across the 8 KiB reads is fine.
  std::string ok = "a\n" + std::string(8190, 'x') + "\xC3\xA9\n";
  EXPECT_EQ(cells(read(ok), "a")[0]->size(), 8192u);
}

TEST_F(CsvRead, LinesLongerThanTheBuffer) {
  std::string big(20000, 'y');
  std::string quoted_big = "\"" + std::string(9000, 'q') + "\n" + std::string(9000, 'r') + "\"";
  auto df = read("a,b\n" + big + "," + quoted_big + "\r\nz,w");
  EXPECT_EQ(cells(df, "a"), (Cells{big, "z"}));
  EXPECT_EQ(cells(df, "b"), (Cells{std::string(9000, 'q') + "\n" + std::string(9000, 'r'), "w"}));
}

// Quote-free reads take whole runs of lines at once; every option still holds.
TEST_F(CsvRead, RunsOfPlainLinesKeepEveryOption) {
  std::string text = "k,v\r\n";
  for (int i = 0; i < 5000; ++i) {
    text += ' ';
    text += std::to_string(i);
    text += " ,";
    text += i % 10 == 3 ? std::string("missing") : std::to_string(i * 2);
    text += "\r\n";
  }
  CsvReaderBuilder o;
  o.trim = true;
  o.null_values = {"missing"};
  o.max_rows = 4321;
  auto df = read(text, o);
  ASSERT_EQ(df.nrows(), 4321u);
  EXPECT_EQ(df.dtypes(), (std::vector<DType>{DType::I64, DType::I64}));
  const auto k = cells(df, "k");
  const auto v = cells(df, "v");
  for (int i = 0; i < 4321; ++i) {
    ASSERT_EQ(k[i], std::to_string(i));
    ASSERT_EQ(v[i], i % 10 == 3 ? std::nullopt : std::optional<std::string>(std::to_string(i * 2))) << i;
  }
  CsvReaderBuilder c;
  c.comment = ' ';
  EXPECT_EQ(error_of(text, c), kEmpty);  // every data line starts with the comment byte
}

// The splitter's state machine, written out character by character as an
// independent reference for the splitter and its shortcut for unquoted lines.
namespace {

// `breaks[i]` ended line i. `open` tells whether the last line ended inside
// a quoted field, which leaves its record out.
std::vector<std::vector<std::string>> reference_split(const std::vector<std::string>& lines,
                                                      const std::vector<std::string>& breaks, char d, char q,
                                                      bool* open = nullptr) {
  enum S { Start, Unq, Quo, QiQ } s = Start;
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> fields;
  std::string cur;
  bool cont = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (cont) cur += breaks[i - 1];
    for (char c : lines[i]) {
      switch (s) {
        case Start:
          if (c == q) s = Quo;
          else if (c == d) fields.push_back(cur), cur.clear();
          else cur += c, s = Unq;
          break;
        case Unq:
          if (c == d) fields.push_back(cur), cur.clear(), s = Start;
          else cur += c;
          break;
        case Quo:
          if (c == q) s = QiQ;
          else cur += c;
          break;
        case QiQ:
          if (c == q) cur += q, s = Quo;
          else if (c == d) fields.push_back(cur), cur.clear(), s = Start;
          else cur += c, s = Unq;
          break;
      }
    }
    if (s == Quo) {
      cont = true;
      continue;
    }
    cont = false;
    fields.push_back(cur), cur.clear();
    s = Start;
    out.push_back(fields);
    fields.clear();
  }
  if (open) *open = cont;
  return out;
}

}  // namespace

TEST_F(CsvRead, RandomFilesMatchTheReferenceSplitter) {
  std::mt19937 rng(7);
  // Some rounds have no quote at all, so that whole reads take the indexed
  // splitting; long rounds cross the 64-byte words and the 8 KiB reads.
  const std::string with_quotes = "ab,\"\n\r1 ;";
  const std::string without_quotes = "ab,,\n\r1 ;xyz,";
  for (int round = 0; round < 400; ++round) {
    const std::string& alphabet = round % 2 == 0 ? with_quotes : without_quotes;
    std::size_t len = rng() % (round < 300 ? 60 : 30000);
    std::string body;
    for (std::size_t i = 0; i < len; ++i) body += alphabet[rng() % alphabet.size()];
    // The lines as the reader cuts them, at LF, CR LF and CR, and their breaks.
    std::vector<std::string> lines, breaks;
    std::size_t start = 0;
    while (start < body.size()) {
      std::size_t end = body.find_first_of("\r\n", start);
      if (end == std::string::npos) {
        lines.push_back(body.substr(start));
        breaks.push_back("");
        break;
      }
      lines.push_back(body.substr(start, end - start));
      const bool pair = body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n';
      breaks.push_back(body.substr(end, pair ? 2 : 1));
      start = end + (pair ? 2 : 1);
    }
    bool open = false;
    auto expect = reference_split(lines, breaks, ',', '"', &open);

    CsvReaderBuilder o;
    o.has_header = false;
    o.infer_rows = 0;  // every column is text: cells compare exactly
    if (open) {
      // A cut inside a quoted field is refused, naming the open record's row.
      const std::string row = "row " + std::to_string(expect.size() + 1) + ",";
      const std::string message = error_of(body, o);
      EXPECT_NE(message.find("the input ends inside a quoted field of " + row), std::string::npos) << message;
      EXPECT_THROW(o.parse_lines(lines), IoError);
      continue;
    }
    if (expect.empty()) {
      EXPECT_EQ(error_of(body, o), kEmpty);
      continue;
    }
    // Lines handed over in memory have no breaks of their own: a line feed each.
    auto [header, records] = o.parse_lines(lines);
    ASSERT_EQ(records, reference_split(lines, std::vector<std::string>(lines.size(), "\n"), ',', '"'))
        << ::testing::PrintToString(body);

    std::size_t width = 0;
    for (const auto& r : expect) width = std::max(width, r.size());
    auto df = read(body, o);
    ASSERT_EQ(df.shape(), (std::pair<std::size_t, std::size_t>{expect.size(), width}));
    for (std::size_t c = 0; c < width; ++c) {
      auto got = cells(df, "column_" + std::to_string(c));
      for (std::size_t r = 0; r < expect.size(); ++r) {
        std::optional<std::string> want;
        if (c < expect[r].size() && !ondrel_io::common::is_null_sentinel(expect[r][c])) want = expect[r][c];
        ASSERT_EQ(got[r], want) << "round " << round << " row " << r << " col " << c;
      }
    }
  }
}

TEST(RecordParser, FeedLine) {
  RecordParser p(',', '"');
  EXPECT_EQ(p.feed_line("\"a"), std::nullopt);
  EXPECT_TRUE(p.continuing());
  EXPECT_EQ(p.feed_line("b\",c"), (std::vector<std::string>{"a\nb", "c"}));
  EXPECT_EQ(p.feed_line(""), (std::vector<std::string>{""}));
  EXPECT_EQ(p.feed_line("x,"), (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(p.feed_line("\"a", "\r\n"), std::nullopt);
  EXPECT_EQ(p.feed_line("b", "\r"), std::nullopt);
  EXPECT_EQ(p.feed_line("c\""), (std::vector<std::string>{"a\r\nb\rc"}));
  EXPECT_THROW(RecordParser(0xE9, '"'), IoError);
}

TEST(CsvStages, ParseLinesThenBuild) {
  CsvReaderBuilder o;
  o.max_rows = 2;
  auto [header, records] = o.parse_lines({"a,b", "1,x", "2,\"y", "z\"", "3,w"});
  EXPECT_EQ(header, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], (std::vector<std::string>{"2", "y\nz"}));
  auto df = o.build_dataframe(header, records);
  EXPECT_EQ(df.dtypes(), (std::vector<DType>{DType::I64, DType::Str}));
  EXPECT_THROW(o.parse_lines({"a,b"}), IoError);
}
