/*
 * Checks the CSV writer by comparing whole output files byte for byte, and reads some of them back
 * through the CSV reader. Small helpers build a frame column by column, the fixture writes it into
 * its temporary directory, and the raw text of that file is what the expectations see. Options are
 * plain fields set on a builder before the write, so a case that needs another policy or delimiter
 * sets up another builder. The last cases go through the reader, where column types come from the
 * text unless they are given.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "csv_test_util.hpp"
#include "ondrel_io/csv/reader.hpp"
#include "ondrel_io/csv/writer.hpp"
#include "ondrel_io/error.hpp"

using namespace csv_test;
using ondrel_frame::DType;
using ondrel_frame::dataframe::DataFrame;
using ondrel_frame::dataframe::SeriesBox;
using ondrel_frame::series::Mask;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringSeries;
using ondrel_io::IoError;
using ondrel_io::csv::CsvReaderBuilder;
using ondrel_io::csv::CsvWriterBuilder;
using ondrel_io::csv::QuotePolicy;

namespace {

template <class T>
SeriesBox num(const char* name, std::vector<T> v) {
  return std::make_unique<Series<T>>(name, std::move(v));
}
SeriesBox str(const char* name, std::vector<std::string> v) { return std::make_unique<StringSeries>(name, v); }

// The boxes are moved in one at a time, as an initializer list would have to copy them. The comma
// fold runs left to right, so columns keep the order of the arguments.
template <class... B>
DataFrame table(B... cols) {
  std::vector<SeriesBox> v;
  (v.push_back(std::move(cols)), ...);
  return DataFrame(std::move(v));
}

class CsvWrite : public ::testing::Test {
 protected:
  // Each call writes to the same out.csv, so a test that calls it twice also relies on the second
  // write replacing all of the first.
  std::string written(const DataFrame& df, const CsvWriterBuilder& o = {}) {
    std::string p = dir.path("out.csv");
    o.write_path(p, df);
    return TempDir::read(p);
  }
  TempDir dir;
};

}  // namespace

// By default a field is quoted when it holds the delimiter, the quote, a line feed or a carriage
// return, and inner quotes are doubled.
TEST_F(CsvWrite, QuotesOnlyWhatNeedsIt) {
  auto df = table(num<std::int64_t>("a", {1, 2}), str("b", {"x", "y,z"}));
  EXPECT_EQ(written(df), "a,b\n1,x\n2,\"y,z\"\n");
  auto t = table(str("t", {"say \"hi\"", "two\nlines", "cr\rhere", "", "plain"}));
  // A record's only field, empty, is quoted: an empty line would be skipped.
  EXPECT_EQ(written(t), "t\n\"say \"\"hi\"\"\"\n\"two\nlines\"\n\"cr\rhere\"\n\"\"\nplain\n");
  // An empty name beside another column stays bare, since the comma already keeps the line from
  // being empty. As the only field it has to be quoted.
  EXPECT_EQ(written(table(str("", {"x"}), str("b", {""}))), ",b\nx,\n");
  EXPECT_EQ(written(table(str("", {"x"}))), "\"\"\nx\n");
}

TEST_F(CsvWrite, Policies) {
  auto df = table(str("n,m", {"a;b", ""}), num<std::int64_t>("v", {1, 2}));
  CsvWriterBuilder always;
  always.quote_policy = QuotePolicy::Always;
  EXPECT_EQ(written(df, always), "\"n,m\",\"v\"\n\"a;b\",\"1\"\n\"\",\"2\"\n");
  CsvWriterBuilder never;
  // Without quotes the header line n,m,v looks like three fields over rows of two or three.
  never.quote_policy = QuotePolicy::Never;
  EXPECT_EQ(written(df, never), "n,m,v\na;b,1\n,2\n");
  CsvWriterBuilder semi;
  // What needs quoting follows the delimiter: with ';' the name n,m is plain and a;b is quoted.
  semi.delimiter = ';';
  EXPECT_EQ(written(df, semi), "n,m;v\n\"a;b\";1\n;2\n");
  CsvWriterBuilder single;
  // Doubling follows the chosen quote too, so the double quotes in the second text are ordinary
  // characters.
  single.quote = '\'';
  EXPECT_EQ(written(table(str("s", {"it's", "\"x\""})), single), "s\n'it''s'\n\"x\"\n");
}

TEST_F(CsvWrite, NullCells) {
  std::vector<SeriesBox> cols;
  // A 1 in the mask marks a null. The 7.0 and the "x" kept under nulls must not reach the file.
  cols.push_back(std::make_unique<Series<double>>(Series<double>::with_nulls("a", {1.0, 7.0}, Mask{0, 1})));
  cols.push_back(std::make_unique<StringSeries>(StringSeries::with_nulls("b", std::vector<std::string>{"x", ""}, Mask{1, 1})));
  DataFrame df(std::move(cols));
  EXPECT_EQ(written(df), "a,b\n1,\n,\n");
  CsvWriterBuilder o;
  o.null_value = "NA";
  EXPECT_EQ(written(df, o), "a,b\n1,NA\nNA,NA\n");
  CsvWriterBuilder always;
  // Under this policy a null comes out as a quoted empty field, the same bytes as an empty text.
  always.quote_policy = QuotePolicy::Always;
  EXPECT_EQ(written(df, always), "\"a\",\"b\"\n\"1\",\"\"\n\"\",\"\"\n");
}

TEST_F(CsvWrite, CellTextsOfEveryColumnType) {
  // Numbers are written without an exponent, so 1e21 takes 22 digits, and whole doubles lose their
  // fraction. The float 0.1f must print as 0.1, not as the longer text of its value widened to
  // double, and uint8 cells as digits, not characters.
  auto df = table(num<double>("f", {1.0, 2.5, 1e21, 1e-7, NAN, -INFINITY}),
                  num<std::int64_t>("i", {0, -5, INT64_MIN, 3, 4, 5}),
                  num<std::uint8_t>("b", {0, 1, 1, 0, 0, 1}),
                  num<float>("s", {0.1f, 2.0f, 3.5f, 4.0f, 5.0f, 6.0f}),
                  num<std::uint64_t>("u", {UINT64_MAX, 1, 2, 3, 4, 5}));
  EXPECT_EQ(written(df),
            "f,i,b,s,u\n"
            "1,0,0,0.1,18446744073709551615\n"
            "2.5,-5,1,2,1\n"
            "1000000000000000000000,-9223372036854775808,1,3.5,2\n"
            "0.0000001,3,0,4,3\n"
            "NaN,4,0,5,4\n"
            "-inf,5,1,6,5\n");
}

// The header line does not depend on rows: a frame without columns still writes a bare line end
// unless the header is turned off.
TEST_F(CsvWrite, EmptyTables) {
  CsvWriterBuilder no_header;
  no_header.write_header = false;
  auto rows0 = table(num<double>("a", {}));
  EXPECT_EQ(written(rows0, no_header), "");
  EXPECT_EQ(written(rows0), "a\n");
  EXPECT_EQ(written(DataFrame()), "\n");
  EXPECT_EQ(written(DataFrame(), no_header), "");
}

TEST_F(CsvWrite, DescriptorEntryWritesTheSameBytes) {
  std::vector<std::string> texts;
  std::vector<double> values;
  for (int i = 0; i < 5000; ++i) {
    // Every third text holds a comma, so quoted and plain fields are mixed. Multiples of 0.25 are
    // exact in binary and give short texts, up to 1249.75.
    std::string t = i % 3 == 0 ? "with,comma " : "t";
    t += std::to_string(i);
    texts.push_back(t);
    values.push_back(i * 0.25);
  }
  auto df = table(str("t", texts), num<double>("v", values));
  std::string via_path = written(df);
  std::string p = dir.path("fd.csv");
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0);
  // The write takes over the descriptor and closes it, so the test must not close it again.
  CsvWriterBuilder().write(fd, df);
  EXPECT_EQ(TempDir::read(p), via_path);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the descriptor was closed
}

TEST_F(CsvWrite, OptionsAreCheckedBeforeTheFileIsTouched) {
  std::string p = dir.write("keep.csv", "old contents\n");
  CsvWriterBuilder o;
  // 0xC3 is outside ASCII. The check has to come before the file is opened for writing, because
  // truncation would already have lost the old contents.
  o.delimiter = 0xC3;
  try {
    o.write_path(p, table(num<double>("a", {1.0})));
    FAIL() << "expected an error";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "format error: delimiter must be a single ASCII character, got the byte 0xC3");
  }
  EXPECT_EQ(TempDir::read(p), "old contents\n");
  CsvWriterBuilder q;
  q.quote = 0xFF;
  EXPECT_THROW(q.validate(), IoError);
}

TEST_F(CsvWrite, WriteFailures) {
  auto df = table(num<double>("a", {1.0}));
  try {
    CsvWriterBuilder().write_path(dir.path("no/such/dir.csv"), df);
    FAIL() << "expected an error";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "I/O error: No such file or directory (os error 2)");
  }
  // A C path ends at its first NUL, so passing this one on would name the file "x" instead; it has
  // to be refused.
  EXPECT_THROW(CsvWriterBuilder().write_path(dir.path("x") + std::string(1, '\0'), df), IoError);
  // Writes to this Linux device fail with "no space left"; where it is absent the step is skipped.
  if (::access("/dev/full", W_OK) == 0) {
    // The last, partial buffer fails when it is flushed.
    try {
      CsvWriterBuilder().write_path("/dev/full", df);
      FAIL() << "expected an error";
    } catch (const IoError& e) {
      EXPECT_STREQ(e.what(), "I/O error: No space left on device (os error 28)");
    }
  }
}

TEST_F(CsvWrite, RoundTrips) {
  auto df = table(num<double>("half", {1.0, 2.5}), num<double>("whole", {1.0, 2.0}),
                  num<std::uint8_t>("flag", {1, 0}), str("text", {"a \"q\",\nb", "plain"}));
  std::string p = dir.path("rt.csv");
  CsvWriterBuilder().write_path(p, df);
  auto back = CsvReaderBuilder().read_path(p);
  // Types are inferred from the text: 1.0 and 2.0 were written as 1 and 2, so "whole" returns as
  // I64, and so do the uint8 flags.
  EXPECT_EQ(back.dtypes(), (std::vector<DType>{DType::F64, DType::I64, DType::I64, DType::Str}));
  EXPECT_EQ(cells(back, "half"), (Cells{"1", "2.5"}));
  EXPECT_EQ(cells(back, "text"), (Cells{"a \"q\",\nb", "plain"}));

  // Never quoting splits a text holding the delimiter into two fields.
  CsvWriterBuilder never;
  never.quote_policy = QuotePolicy::Never;
  // The file holds the line a and then x,y. Read without a header it has two columns, although its
  // first record has one field.
  never.write_path(p, table(str("a", {"x,y"})));
  CsvReaderBuilder no_header;
  no_header.has_header = false;
  EXPECT_EQ(CsvReaderBuilder().read_path(p).ncols(), 1u);
  EXPECT_EQ(no_header.read_path(p).ncols(), 2u);
}

TEST_F(CsvWrite, RandomDoublesReadBackExactly) {
  std::mt19937_64 rng(11);
  std::vector<double> v;
  for (int i = 0; i < 20000; ++i) {
    double x;
    do {
      // Random bits reach exponents across the whole range, subnormals included; infinities and
      // NaN are drawn again. Copying the bytes avoids an aliasing violation.
      std::uint64_t bits = rng();
      std::memcpy(&x, &bits, sizeof x);
    } while (!std::isfinite(x));
    // Odd rows hold an integer below 1000000 divided by a power of two up to 2^39, which is exact.
    v.push_back(i % 2 == 0 ? x : std::ldexp(static_cast<double>(rng() % 1000000), -(int)(rng() % 40)));
  }
  v[0] = 0.5;  // keep the column Float whatever the window holds
  std::string p = dir.path("d.csv");
  CsvWriterBuilder().write_path(p, table(num<double>("x", v)));
  CsvReaderBuilder o;
  o.dtypes = {{"x", ondrel_io::common::ColumnType::Float}};
  auto back = o.read_path(p);
  const auto* s = back.column("x").as<Series<double>>();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->data.size(), v.size());
  // The comparison has no tolerance, so each text must carry enough digits to give back the same
  // double.
  for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(s->data[i], v[i]) << i;
}
