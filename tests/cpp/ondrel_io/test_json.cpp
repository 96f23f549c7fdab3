// What Python cannot reach of the JSON code: the value trees of the writer, the
// mappings over a tree parsed elsewhere, and text columns' invalid UTF-8.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ondrel_frame/series/string.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/json/reader.hpp"
#include "ondrel_io/json/writer.hpp"

using ondrel_frame::DataFrame;
using ondrel_frame::DType;
using ondrel_frame::dataframe::SeriesBox;
using ondrel_frame::series::Mask;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringSeries;
using ondrel_io::IoError;
using ondrel_io::json::JsonOrient;
using ondrel_io::json::JsonWriterBuilder;

namespace {

// Gathers values that are awkward in JSON: infinity and NaN, which it has no numbers for, a quote
// and a control character that need escaping, the largest uint64, and nulls lying over both a
// number and an empty text.
DataFrame mixed_frame() {
  std::vector<SeriesBox> cols;
  cols.push_back(std::make_unique<Series<float>>(
      Series<float>::with_nulls("f32", {0.1f, std::numeric_limits<float>::infinity(), 2.0f}, Mask{0, 0, 1})));
  cols.push_back(std::make_unique<Series<double>>("f64", std::vector<double>{1.0, NAN, -2.5e-300}));
  cols.push_back(std::make_unique<Series<std::int16_t>>("i16", std::vector<std::int16_t>{-3, 0, 32767}));
  cols.push_back(std::make_unique<Series<std::uint64_t>>(
      "U64", std::vector<std::uint64_t>{0, 18446744073709551615ULL, 7}));
  cols.push_back(std::make_unique<StringSeries>(
      StringSeries::with_nulls("Str", std::vector<std::string>{"a\"b", "", "\x1f"}, Mask{0, 1, 0})));
  return DataFrame(std::move(cols));
}

}  // namespace

// The serialised text and the value tree describe the same document.
TEST(JsonWriter, TextMatchesTheValueTree) {
  const DataFrame df = mixed_frame();
  // Parsing before comparing makes the whitespace of the pretty form irrelevant. Both layouts are
  // checked for each setting, as only the orientation changes on the reused builder.
  for (bool pretty : {false, true}) {
    JsonWriterBuilder w;
    w.pretty = pretty;
    EXPECT_EQ(nlohmann::json::parse(w.to_text(df)), JsonWriterBuilder::to_records_value(df));
    w.orient = JsonOrient::Columns;
    EXPECT_EQ(nlohmann::json::parse(w.to_text(df)), JsonWriterBuilder::to_columns_value(df));
  }
  const auto rows = JsonWriterBuilder::to_records_value(df);
  // A float is widened to double before it is written, so 0.1f shows its full double value, not
  // 0.1.
  EXPECT_EQ(rows[0]["f32"], 0.10000000149011612);
  EXPECT_EQ(rows[1]["f32"], "inf");
  EXPECT_TRUE(rows[2]["f32"].is_null());
  EXPECT_EQ(rows[1]["f64"], "NaN");
  // The value must stay an integer all the way; a double would round it up to 2^64.
  EXPECT_EQ(rows[1]["U64"], 18446744073709551615ULL);
  EXPECT_TRUE(rows[1]["Str"].is_null());
}

TEST(JsonWriter, TextThatIsNotUtf8IsAJsonError) {
  std::vector<SeriesBox> cols;
  cols.push_back(std::make_unique<StringSeries>("s", std::vector<std::string>{"ok", "bad\xff"}));
  const DataFrame df(std::move(cols));
  try {
    (void)JsonWriterBuilder{}.to_text(df);
    FAIL() << "no error";
  } catch (const IoError& e) {
    // The index counts bytes within the cell, not rows or positions in the document: b, a and d
    // take 0 to 2, and the bad byte is at 3.
    EXPECT_EQ(e.kind(), IoError::Kind::Json);
    EXPECT_STREQ(e.what(), "JSON error: invalid UTF-8 byte at index 3: 0xFF");
  }
}

// The mappings over a tree parsed by the caller give what the file reader gives.
TEST(JsonReader, MappingsOverAParsedTree) {
  const std::string text = R"([{"b": 1, "a": [2, {"y": 1, "x": 0.5}]}, 3, {"c": 18446744073709551615}])";
  const DataFrame from_tree = ondrel_io::json::parse_records(nlohmann::json::parse(text));
  const DataFrame from_text = ondrel_io::json::JsonReaderBuilder{}.read_text(text);
  EXPECT_EQ(from_tree.debug(), from_text.debug());
  // The columns come out as a, b, c although b is written first. The value of c is too large for a
  // signed 64-bit integer, so that column is U64.
  EXPECT_EQ(from_tree.dtypes(), (std::vector<DType>{DType::Str, DType::I64, DType::U64}));
  // A nested value becomes compact JSON text with its keys sorted, which puts x before y.
  EXPECT_EQ(from_tree.column("a").display_value(0), R"([2,{"x":0.5,"y":1}])");

  // One fractional number makes the whole column F64, and the null inside it stays a null.
  const auto doc = nlohmann::json::parse(R"({"v": [1, null, 2.5]})");
  const DataFrame cols = ondrel_io::json::parse_columns(doc);
  EXPECT_EQ(cols.dtypes(), std::vector<DType>{DType::F64});
  EXPECT_TRUE(cols.column("v").is_null(1));

  const nlohmann::json one = 1, word = "NA";
  // The values are passed by pointer, and a null pointer stands for a missing one. The text "NA"
  // also counts as null here, which is why two nulls are expected from three entries.
  const auto s = ondrel_io::json::build_json_string_series("s", {&one, nullptr, &word});
  EXPECT_EQ(s->dtype(), DType::Str);
  EXPECT_EQ(s->display_value(0), "1");
  EXPECT_EQ(s->null_count(), 2u);
  const auto n = ondrel_io::json::build_series_from_json_values("n", {&one, nullptr});
  EXPECT_EQ(n->dtype(), DType::I64);
  EXPECT_TRUE(n->is_null(1));
}
