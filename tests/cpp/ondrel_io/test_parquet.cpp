// What Python cannot reach of the Parquet reader: its column selection and
// batch size, which read_parquet leaves at their defaults, and the copying
// conversion of a table with nulls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/series/series.hpp"
#include "ondrel_frame/series/string.hpp"
#include "ondrel_io/arrow/conv.hpp"
#include "ondrel_io/arrow/parquet.hpp"
#include "ondrel_io/file.hpp"

using ondrel_frame::DataFrame;
using ondrel_frame::DType;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringSeries;
using ondrel_io::parquet::ParquetReaderBuilder;

namespace {

std::string parquet_path() {
  const auto dir = std::filesystem::temp_directory_path();
  return (dir / ("ondrel_parquet_" + std::to_string(::getpid()) + ".parquet")).string();
}

// Columns a (i64), b (f64), c (text) of 10 rows.
std::string abc_file() {
  std::vector<std::int64_t> a;
  std::vector<double> b;
  std::vector<std::string> c;
  for (int i = 0; i < 10; ++i) {
    a.push_back(i);
    b.push_back(i * 0.5);
    c.push_back(std::string("r").append(std::to_string(i)));
  }
  std::vector<std::unique_ptr<ondrel_frame::series::AnySeries>> cols;
  cols.push_back(std::make_unique<Series<std::int64_t>>("a", a));
  cols.push_back(std::make_unique<Series<double>>("b", b));
  cols.push_back(std::make_unique<StringSeries>("c", c));
  const std::string path = parquet_path();
  ondrel_io::parquet::write_parquet(DataFrame(std::move(cols)), path);
  return path;
}

std::vector<std::string> names(const DataFrame& df) {
  std::vector<std::string> out;
  for (auto n : df.column_names()) out.emplace_back(n);
  return out;
}

DataFrame read(const std::string& path, ParquetReaderBuilder opts) {
  return opts.read_file(ondrel_io::file::open_for_reading(path));
}

struct Selection {
  const char* label;
  std::vector<std::string> asked;
  std::vector<std::string> read;
};

class ParquetSelection : public ::testing::TestWithParam<Selection> {};

TEST_P(ParquetSelection, KeepsFileOrderOnceEach) {
  const std::string path = abc_file();
  ParquetReaderBuilder opts;
  opts.columns = GetParam().asked;
  const DataFrame df = read(path, opts);
  EXPECT_EQ(names(df), GetParam().read);
  if (df.ncols() > 0) {
    EXPECT_EQ(df.nrows(), 10u);
  }
  std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Columns, ParquetSelection,
                         ::testing::Values(Selection{"Reversed", {"b", "a"}, {"a", "b"}},
                                           Selection{"Repeated", {"c", "a", "c"}, {"a", "c"}},
                                           Selection{"Unknown", {"x"}, {}}, Selection{"Empty", {}, {}},
                                           Selection{"CaseMatters", {"B", "c"}, {"c"}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ParquetReader, SmallBatchesJoinInOrder) {
  const std::string path = abc_file();
  ParquetReaderBuilder opts;
  opts.batch_size = 3;
  const DataFrame df = read(path, opts);
  const auto* a = df.column("a").as<Series<std::int64_t>>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->data, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(df.column("c").display_value(9), "r9");
  std::filesystem::remove(path);
}

// The copying conversion writes zero under null rows and no bytes for null
// texts, whatever the column keeps there, and reads back the same nulls.
TEST(ArrowConversion, CopiesLeaveNullRowsEmpty) {
  std::vector<std::unique_ptr<ondrel_frame::series::AnySeries>> cols;
  cols.push_back(std::make_unique<Series<std::int16_t>>(
      Series<std::int16_t>::with_nulls("n", {5, 6, 7}, {0, 1, 0})));
  cols.push_back(std::make_unique<StringSeries>(
      StringSeries::with_nulls("s", std::vector<std::string>{"x", "hidden", "z"}, {0, 1, 0})));
  const DataFrame df(std::move(cols));
  const auto batch = ondrel_io::arrow_conv::dataframe_to_record_batch(df);
  const DataFrame back = ondrel_io::arrow_conv::record_batches_to_dataframe({batch});
  const auto* n = back.column("n").as<Series<std::int16_t>>();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->data, (std::vector<std::int16_t>{5, 0, 7}));
  EXPECT_EQ(n->null_mask, (ondrel_frame::series::Mask{0, 1, 0}));
  const auto* s = back.column("s").as<StringSeries>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->data.bytes(), "xz");
  EXPECT_EQ(s->null_count(), 1u);
}

// Text read back from a batch: with empty null rows (a copy) the rows' bytes
// are taken as one run, with bytes under null rows (a borrowed batch) row by
// row; both give the same column, null rows empty. Twenty rows cover whole
// bitmap bytes and a partial one.
TEST(ArrowConversion, TextNullRowsReadEmptyWhateverTheyHold) {
  std::vector<std::string> texts;
  ondrel_frame::series::Mask mask;
  for (int i = 0; i < 20; ++i) {
    texts.push_back(std::string("t").append(std::to_string(i)));
    mask.push_back(i % 7 == 3 ? 1 : 0);
  }
  std::vector<std::unique_ptr<ondrel_frame::series::AnySeries>> cols;
  cols.push_back(std::make_unique<StringSeries>(StringSeries::with_nulls("s", texts, mask)));
  const DataFrame df(std::move(cols));
  for (const auto& batch : {ondrel_io::arrow_conv::dataframe_to_record_batch(df),
                            ondrel_io::arrow_conv::borrowed_record_batch(df)}) {
    const DataFrame back = ondrel_io::arrow_conv::record_batches_to_dataframe({batch, batch});
    const auto* s = back.column("s").as<StringSeries>();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->data.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) {
      const std::size_t row = i % 20;
      EXPECT_EQ(s->data[i], mask[row] ? std::string() : texts[row]) << i;
      EXPECT_EQ(s->null_mask->at(i), mask[row]) << i;
    }
  }
}

}  // namespace
