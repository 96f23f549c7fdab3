/*
 * Checks how text cells become typed columns. The word lists and number parsers are tested first,
 * then the inference of a column type, then building a series from a whole list or cell by cell
 * through a ColumnBuilder. Null words do not influence the inferred type, and a cell that does not
 * fit the chosen type turns into a masked null instead of an error. The number parsers are also
 * compared with std::from_chars on random and hand-picked texts, with fixed seeds so that a
 * failure can be repeated.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ondrel_frame/series/string.hpp"
#include "ondrel_io/common.hpp"
#include "ondrel_io/error.hpp"

using namespace ondrel_io::common;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringSeries;

namespace {

// The views borrow from v, so the strings must outlive the result.
std::vector<std::string_view> views(const std::vector<std::string>& v) {
  return std::vector<std::string_view>(v.begin(), v.end());
}

}  // namespace

// The match is exact in letter case and does not trim: "NA" is null, but "Na" and " NA" are
// ordinary text.
TEST(NullWords, ExactlyTheFourteenWords) {
  for (const char* w : {"", "-", ".", "NA", "na", "N/A", "n/a", "NaN", "nan", "null", "NULL", "Null", "None", "none"}) {
    EXPECT_TRUE(is_null_sentinel(w)) << w;
  }
  for (const char* w : {"Na", "nAn", "NONE", " NA", "NA ", "--", "nil", "N/a", "NULl", "none "}) {
    EXPECT_FALSE(is_null_sentinel(w)) << w;
  }
}

// Comparing the optional with true or false also fails when it is empty, so an unrecognized word
// cannot pass as false.
TEST(BooleanWords, ExactlyTheFourteenWords) {
  for (const char* w : {"1", "yes", "Yes", "YES", "true", "True", "TRUE"}) EXPECT_EQ(try_parse_bool(w), true) << w;
  for (const char* w : {"0", "no", "No", "NO", "false", "False", "FALSE"}) EXPECT_EQ(try_parse_bool(w), false) << w;
  for (const char* w : {"yEs", "tRUE", "y", "t", "", "2", " 1", "nO", "fals"}) EXPECT_FALSE(try_parse_bool(w)) << w;
}

// The whole text must be one integer with at most one sign. The rows at both ends of the 64-bit
// range show that overflow gives no value and does not wrap or clamp.
TEST(NumberSyntax, Integers) {
  struct Case { const char* text; std::optional<std::int64_t> value; };
  const Case cases[] = {
      {"0", 0}, {"+5", 5}, {"-0", 0}, {"007", 7}, {"-12", -12},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt},
      {"--1", std::nullopt}, {"1_000", std::nullopt}, {"1.0", std::nullopt}, {"1e3", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.value) << c.text;
}

TEST(NumberSyntax, Floats) {
  struct Case { const char* text; double value; };
  // Overflow and underflow are values, not failures. 123456789e310 is about 1.2e318 and becomes
  // infinity, whereas 123456789e300 is about 1.2e308 and still fits, so the exponent alone cannot
  // decide. 9007199254740993 is 2^53+1, halfway between two doubles.
  const Case ok[] = {
      {"1", 1.0}, {"1.", 1.0}, {".5", 0.5}, {"1.25", 1.25}, {"-.5", -0.5}, {"+.5", 0.5},
      {"1e5", 1e5}, {"1E-5", 1e-5}, {"2.5e+3", 2500.0}, {"007.5", 7.5},
      {"0.1", 0.1}, {"9007199254740993", 9007199254740992.0},  // ties to even
      {"inf", INFINITY}, {"+inf", INFINITY}, {"-Infinity", -INFINITY}, {"INFINITY", INFINITY},
      {"1e400", INFINITY}, {"-1e400", -INFINITY}, {"123456789e310", INFINITY}, {"123456789e300", 1.23456789e308},
      {"1e-400", 0.0}, {"0.0000001e-330", 0.0}, {"4.9e-324", 4.9e-324},
  };
  for (const auto& c : ok) {
    auto v = parse_float(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  auto neg_zero = parse_float("-1e-400");
  ASSERT_TRUE(neg_zero);
  EXPECT_EQ(*neg_zero, 0.0);
  // Needed beside the comparison above, because -0.0 == 0.0 holds.
  EXPECT_TRUE(std::signbit(*neg_zero));
  for (const char* t : {"nan", "NAN", "NaN", "-nan"}) {
    auto v = parse_float(t);
    ASSERT_TRUE(v) << t;
    EXPECT_TRUE(std::isnan(*v)) << t;
  }
  for (const char* t : {"", ".", "-.", "-", "+", "e5", "1e", "1e+", "0x10", "1,5", " 1", "1 ", "+-1", "++1", "nan(1)",
                        "infinit", "in", "1.2.3", "1_0", "--1"}) {
    EXPECT_FALSE(parse_float(t)) << t;
  }
}

TEST(Inference, PrecedenceOverNonNullCells) {
  struct Case { std::vector<std::string> cells; ColumnType type; };
  // Integers win over booleans: "0" and "1" alone make an Int column, and adding "yes" and "no"
  // rules out integers and leaves Bool. One fraction widens integers to Float, and so does an
  // integer past the 64-bit range. Cells that are all null, or no cells, give Str. "nan" and "NaN"
  // are null words and do not vote, while "NAN" does, as a float. Blanks around a number make it
  // text.
  const Case cases[] = {
      {{}, ColumnType::Str},
      {{"NA", "", "nan", "NaN"}, ColumnType::Str},
      {{"1", "2", "NA"}, ColumnType::Int},
      {{"1", "2.5"}, ColumnType::Float},
      {{"1", "x"}, ColumnType::Str},
      {{"true", "FALSE", ""}, ColumnType::Bool},
      {{"0", "1"}, ColumnType::Int},
      {{"1", "0", "yes", "no"}, ColumnType::Bool},
      {{"9223372036854775807"}, ColumnType::Int},
      {{"9223372036854775807", "9223372036854775808"}, ColumnType::Float},
      {{"+5", "-0", "007"}, ColumnType::Int},
      {{"inf", "-Infinity", "NAN"}, ColumnType::Float},
      {{" 1"}, ColumnType::Str},
      {{"1 "}, ColumnType::Str},
      {{"1.5", "yes"}, ColumnType::Str},
  };
  for (const auto& c : cases) {
    auto v = views(c.cells);
    EXPECT_EQ(infer_column_type(v), c.type) << ::testing::PrintToString(c.cells);
  }
}

TEST(BuildSeries, IntWithNullsKeepsZeroUnderTheMask) {
  auto col = build_series_from_strings("n", {"1", "2", "NA"}, ColumnType::Int);
  auto* s = col->as<Series<std::int64_t>>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name(), "n");
  // The masked slot still occupies its place in data and holds 0, so data and mask keep equal
  // lengths.
  EXPECT_EQ(s->data, (std::vector<std::int64_t>{1, 2, 0}));
  ASSERT_TRUE(s->null_mask);
  EXPECT_EQ(*s->null_mask, (ondrel_frame::series::Mask{0, 0, 1}));
}

// Without nulls the mask is absent, not a vector of zeros, so code that reads null_mask has to
// test it first.
TEST(BuildSeries, NoMaskWithoutNulls) {
  auto col = build_series_from_strings("x", {"1.5", "2"}, ColumnType::Float);
  auto* s = col->as<Series<double>>();
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->null_mask.has_value());
  EXPECT_EQ(s->data, (std::vector<double>{1.5, 2.0}));

  auto empty = build_series_from_strings("e", {}, ColumnType::Str);
  auto* e = empty->as<StringSeries>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->len(), 0u);
  EXPECT_FALSE(e->null_mask.has_value());
}

TEST(BuildSeries, UnparsableCellsBecomeNulls) {
  // "2.0" is not cut down to 2 in an Int column; it becomes a null just like "abc".
  auto i = build_series_from_strings("i", {"1", "2.0", "abc"}, ColumnType::Int);
  auto* is = i->as<Series<std::int64_t>>();
  ASSERT_NE(is, nullptr);
  EXPECT_EQ(is->data, (std::vector<std::int64_t>{1, 0, 0}));
  EXPECT_EQ(*is->null_mask, (ondrel_frame::series::Mask{0, 1, 1}));

  auto b = build_series_from_strings("b", {"Yes", "maybe", "0"}, ColumnType::Bool);
  auto* bs = b->as<Series<std::uint8_t>>();
  ASSERT_NE(bs, nullptr);
  // The two zeros differ in the mask alone: "maybe" is a null, and "0" is a real false.
  EXPECT_EQ(bs->data, (std::vector<std::uint8_t>{1, 0, 0}));
  EXPECT_EQ(*bs->null_mask, (ondrel_frame::series::Mask{0, 1, 0}));

  auto s = build_series_from_strings("s", {"a", "-", "."}, ColumnType::Str);
  auto* ss = s->as<StringSeries>();
  ASSERT_NE(ss, nullptr);
  EXPECT_EQ(ss->get(0), "a");
  EXPECT_EQ(ss->null_count(), 2u);

  auto all_null = build_series_from_strings("z", {"NA", ""}, ColumnType::Str);
  EXPECT_EQ(all_null->null_count(), 2u);

  // Of the null words only "nan" and "NaN" read as floats; they stay nulls,
  // while other spellings of NaN are values.
  auto f = build_series_from_strings("f", {"nan", "NaN", "NAN", "-nan", "-", "NA", "x", "1.5", ""}, ColumnType::Float);
  auto* fs = f->as<Series<double>>();
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(*fs->null_mask, (ondrel_frame::series::Mask{1, 1, 0, 0, 1, 1, 1, 0, 1}));
  EXPECT_TRUE(std::isnan(fs->data[2]) && std::isnan(fs->data[3]));
  // A nulled cell holds 0.0 even when its text was "nan", so the data under the mask does not show
  // what was read.
  EXPECT_EQ(fs->data[0], 0.0);
  EXPECT_EQ(fs->data[7], 1.5);
  // "+" is no null word, but it fails to parse as an integer and ends up as a null all the same.
  auto n = build_series_from_strings("n", {"-", "", "+", "7"}, ColumnType::Int);
  EXPECT_EQ(*n->as<Series<std::int64_t>>()->null_mask, (ondrel_frame::series::Mask{1, 1, 1, 0}));
}

TEST(BuildSeries, FloatsAreTheNearestDoubles) {
  auto col = build_series_from_strings("f", {"9223372036854775807", "9223372036854775808", "inf", "NAN"},
                                       ColumnType::Float);
  auto* s = col->as<Series<double>>();
  ASSERT_NE(s, nullptr);
  // The literal 9223372036854775807.0 itself rounds to 2^63, so the first two cells hold the same
  // double.
  EXPECT_EQ(s->data[0], 9223372036854775807.0);
  EXPECT_EQ(s->data[1], 9223372036854775808.0);
  EXPECT_EQ(s->data[2], INFINITY);
  EXPECT_TRUE(std::isnan(s->data[3]));
  EXPECT_FALSE(s->null_mask.has_value());
}

// The first 1000 cells fix the type as Int. The later "x" and "2.5", at indexes 1000 and 1001,
// cannot change it, so both become nulls, and the column is not widened to Float.
TEST(ColumnBuilder, OnlyTheWindowVotes) {
  ColumnBuilder b("c", std::nullopt, 1000);
  for (int i = 1; i <= 1000; ++i) b.push(std::to_string(i));
  b.push("x");
  b.push("2.5");
  auto col = b.finish();
  auto* s = col->as<Series<std::int64_t>>();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->len(), 1002u);
  EXPECT_EQ(s->data[999], 1000);
  EXPECT_FALSE(s->is_null(999));
  EXPECT_TRUE(s->is_null(1000));
  EXPECT_TRUE(s->is_null(1001));
}

// Three nulls fill the window of 3 before "5" arrives. No value has voted by then, so the column
// is text and "5" stays the string "5".
TEST(ColumnBuilder, NullsCountTowardTheWindow) {
  ColumnBuilder b("c", std::nullopt, 3);
  b.push_empty(3);
  b.push("5");
  auto col = b.finish();
  EXPECT_NE(col->as<StringSeries>(), nullptr);
  EXPECT_EQ(col->null_count(), 3u);
  EXPECT_EQ(col->display_value(3), "5");

  // With a window of 0 no cell votes, which again gives text.
  ColumnBuilder zero("z", std::nullopt, 0);
  zero.push("1");
  EXPECT_NE(zero.finish()->as<StringSeries>(), nullptr);
}

TEST(ColumnBuilder, ReserveHintDoesNotChangeTheResult) {
  ColumnBuilder b("c", std::nullopt, 4);
  b.reserve(100000);
  // The window of 4 sees NA, 1.5, 2.5 and 3.5 and settles on Float. The 5000 cells stay well below
  // the reserved 100,000, so the length must come from the pushes and not from the hint.
  for (int i = 0; i < 5000; ++i) b.push(i % 7 == 0 ? "NA" : std::to_string(i) + ".5");
  auto col = b.finish();
  auto* s = col->as<Series<double>>();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->len(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(s->is_null(i), i % 7 == 0) << i;
    if (i % 7 != 0) {
      ASSERT_EQ(s->data[i], i + 0.5);
    }
  }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case { std::string in, out; };
  // Literals are split after an escape where the next letter could be read as another hex digit,
  // as with the "a" after \xA0. White space inside the text stays, and bytes are judged as whole
  // UTF-8 characters.
  const Case cases[] = {
      {" 5 ", "5"}, {"\t\r\n\v\f x \t", "x"}, {"", ""}, {"   ", ""},
      {"\xC2\xA0" "a b" "\xE3\x80\x80", "a b"},             // U+00A0, U+3000
      {"\xE2\x80\xA9" "\xC2\x85" "z" "\xE2\x80\x8A", "z"},  // U+2029, U+0085, U+200A
      {"\xE2\x80\x8B" "z", "\xE2\x80\x8B" "z"},              // U+200B is not white space
      {"\xC3\xA9 ", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

// Pins the prefix each error kind puts before its text. An error wrapped from another library
// keeps the original object, which wrapped<T>() returns as a pointer, so its kind can still be
// examined.
TEST(IoErrorTexts, DisplayTexts) {
  using ondrel_io::IoError;
  EXPECT_STREQ(IoError::os(2).what(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(IoError::os(2).as<IoError::Io>()->os_error, 2);
  EXPECT_STREQ(IoError::io_other("stream did not contain valid UTF-8").what(),
               "I/O error: stream did not contain valid UTF-8");
  EXPECT_STREQ(IoError::empty_input().what(), "empty input: no data to read");
  EXPECT_STREQ(IoError::json("x").what(), "JSON error: x");
  EXPECT_STREQ(IoError::invalid_header("x").what(), "invalid header: x");
  EXPECT_STREQ(IoError::sql("x").what(), "SQL error: x");
  EXPECT_STREQ(IoError::arrow_parquet("x").what(), "Arrow/Parquet error: x");
  EXPECT_STREQ(IoError::format("x").what(), "format error: x");
  auto fe = IoError::frame(ondrel_frame::FrameError::duplicate_column_name("a"));
  EXPECT_EQ(fe.kind(), IoError::Kind::FrameError);
  EXPECT_STREQ(fe.what(), "frame error: duplicate column name: \"a\"");
  ASSERT_NE(fe.wrapped<ondrel_frame::FrameError>(), nullptr);
  EXPECT_EQ(fe.wrapped<ondrel_frame::FrameError>()->kind(), ondrel_frame::FrameError::Kind::DuplicateColumnName);
  auto ce = IoError::core(voveve_zida::error::CoreError::singular_matrix());
  EXPECT_EQ(ce.kind(), IoError::Kind::CoreError);
  EXPECT_STREQ(ce.what(), "core error: singular matrix");
  ASSERT_NE(ce.wrapped<voveve_zida::CoreError>(), nullptr);
}

// The scanner and its fast conversions against the standard library's
// correctly rounded conversion, on random decimal texts of every shape.
TEST(NumberSyntax, FloatsMatchTheStandardConversion) {
  std::mt19937_64 rng(3);
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  for (int i = 0; i < 300000; ++i) {
    std::string t;
    if (rng() % 2) t += (rng() % 2) ? "-" : "+";
    // Both parts get 0 to 21 digits, enough to pass the 19 or 20 digits that a 64-bit significand
    // can hold.
    int int_digits = static_cast<int>(rng() % 22);
    int frac_digits = static_cast<int>(rng() % 22);
    t += digits(int_digits);
    // The dot is required when there are fraction digits or no integer digits, and is otherwise
    // added in a quarter of the cases, which gives forms like "12.".
    if (frac_digits != 0 || int_digits == 0 || rng() % 4 == 0) {
      t += '.';
      t += digits(frac_digits);
    }
    // With no digits at all the text is a lone dot so far; the 7 turns it into the valid ".7".
    if (int_digits + frac_digits == 0) t += "7";
    if (rng() % 3 == 0) {
      t += (rng() % 2) ? "e" : "E";
      // The exponent runs from -700 to 699 in a quarter of the cases, to reach past both ends of
      // the double range, and otherwise from -40 to 39.
      int range = (rng() % 4 == 0) ? 700 : 40;
      t += std::to_string(static_cast<int>(rng() % (2 * range)) - range);
    }
    auto got = parse_float(t);
    ASSERT_TRUE(got.has_value()) << t;
    std::string_view body(t);
    // std::from_chars accepts a minus but no plus, so the plus is dropped for the comparison.
    if (body[0] == '+') body.remove_prefix(1);
    double want = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), want);
    // On a range error from_chars leaves want untouched, so there is no value to compare.
    if (r.ec == std::errc::result_out_of_range) continue;  // covered by the table test above
    ASSERT_EQ(r.ptr, body.data() + body.size()) << t;
    // Comparing bytes demands the same bit pattern, which also tells -0.0 from 0.0.
    ASSERT_EQ(std::memcmp(&*got, &want, sizeof want), 0) << t << " got " << *got << " want " << want;
  }
  // Texts printed from random doubles, which need all 17 digits.
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    // Random bits with an all-ones exponent are infinities or NaNs, whose bits need not survive
    // the trip through text.
    if (!std::isfinite(x)) continue;
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so parse_float must return x bit for bit.
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    auto got = parse_float(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(std::memcmp(&*got, &x, sizeof x), 0) << std::string_view(buf, r.ptr - buf);
  }
}

namespace {

// The standard library's conversion as the oracle. Texts it reports out of
// range must give an infinity or a zero of the text's sign.
void expect_standard_conversion(const std::string& t) {
  auto got = parse_float(t);
  ASSERT_TRUE(got.has_value()) << t;
  std::string_view body(t);
  if (body[0] == '+') body.remove_prefix(1);
  double want = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), want);
  ASSERT_EQ(r.ptr, body.data() + body.size()) << t;
  // Here want is still 0 and says nothing about the result, so just the size class and the sign
  // are checked.
  if (r.ec == std::errc::result_out_of_range) {
    EXPECT_TRUE(std::isinf(*got) || *got == 0.0) << t << " got " << *got;
    EXPECT_EQ(std::signbit(*got), body[0] == '-') << t;
    return;
  }
  ASSERT_EQ(std::memcmp(&*got, &want, sizeof want), 0) << t << " got " << *got << " want " << want;
}

}  // namespace

// Texts where a fast conversion goes wrong first: within a few units of the
// last digit of the midpoint between neighbouring doubles, exact midpoints,
// subnormals, the edge of overflow, and significands of 19 and 20 digits.
TEST(NumberSyntax, HardFloatsMatchTheStandardConversion) {
  std::vector<std::string> texts = {
      "9007199254740993", "9007199254740993.0", "9007199254740995", "900719925474099.3e1", "18014398509481986",
      "18014398509481990", "9223372036854775807", "9223372036854775808", "18446744073709551615",
      "18446744073709551616", "12345678901234567890", "1.234567890123456789", "0.1234567890123456789",
      "123456789012345678.9", "1234567890.123456789", "0.30000000000000004", "0.1", "7.2057594037927933e16", "1e23",
      "8.589973e9", "1e22", "1e-22", "1e-23", "0.000000000000000000001234567890123456789",
      "00000000000000000000000000001.5", "1.5000000000000000000000000000", "0.0000000000",
      "0.00000000000000000", "0.500000000000000166533453693773481063544750213623046875",
      "0.5000000000000001665334536937734810635447502136230468750001",
      "0.500000000000000166533453693773481063544750213623046874999",
      // Subnormals and the smallest normal.
      "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "7.4109846876186982e-324",
      "2.2250738585072011e-308", "2.2250738585072012e-308", "2.2250738585072014e-308", "4.4501477170144023e-308",
      "0." + std::string(307, '0') + "22250738585072014", "0." + std::string(323, '0') + "49406564584124654",
      // The largest double and the midpoint above it.
      "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623158079e308",
      "1.797693134862315807937e308", "1.7976931348623159e308", "179769313486231570" + std::string(291, '0'),
      "17976931348623157e292", "0.17976931348623157e309", "1e308", "1e-307", "1e-324", "1e-325",
  };
  std::mt19937_64 rng(11);
  char buf[400];
  for (int i = 0; i < 20000; ++i) {
    // Midpoints are exact in the 64-bit significand of long double; their
    // texts rounded to 15-20 digits lie on either side within a unit of the
    // last digit.
    std::uint64_t bits = rng() & 0x7FFFFFFFFFFFFFFFULL;
    // The exponent field lands between 1000 and 1039, which after subtracting the bias 1023 gives
    // the powers -23 to 16.
    if (i % 4 == 0) bits = (rng() % 40 + 1000) << 52 | (rng() >> 12);  // magnitudes 2^-23 to 2^16
    // With the sign bit already clear, shifting by 12 leaves bits 0 to 50, so the exponent field
    // is zero. The condition never meets the one above, since i % 8 == 1 implies i % 4 == 1.
    if (i % 8 == 1) bits >>= 12;                                       // subnormals
    double x;
    std::memcpy(&x, &bits, sizeof x);
    // The largest double is left out because its upper neighbour is infinity, which would make the
    // midpoint infinite too.
    if (!std::isfinite(x) || x == std::numeric_limits<double>::max()) continue;
    const long double mid = (static_cast<long double>(x) + std::nextafter(x, INFINITY)) / 2;
    for (int digits = 15; digits <= 20; ++digits) {
      // In scientific format the precision counts the digits after the point, so 15 significant
      // digits need a precision of 14.
      auto r = std::to_chars(buf, buf + sizeof buf, mid, std::chars_format::scientific, digits - 1);
      std::string t(buf, r.ptr);
      expect_standard_conversion(t);
      expect_standard_conversion("-" + t);
    }
    // Positional texts with 9 to 18 decimals, as CSV files usually hold them.
    if (std::abs(mid) >= 1e-3L && std::abs(mid) < 1e9L) {
      for (int decimals = 9; decimals <= 18; decimals += 3) {
        auto r = std::to_chars(buf, buf + sizeof buf, mid, std::chars_format::fixed, decimals);
        expect_standard_conversion(std::string(buf, r.ptr));
      }
    }
  }
  for (const auto& t : texts) {
    expect_standard_conversion(t);
    expect_standard_conversion("-" + t);
    expect_standard_conversion("+" + t);
  }
}

// Random integer texts of every length, with and without sign and leading
// zeros, against the standard conversion (which takes no '+').
TEST(NumberSyntax, IntegersMatchTheStandardConversion) {
  std::mt19937_64 rng(5);
  // 40 digits and 5 other characters, so a draw from here is a non-digit one time in nine and many
  // texts of this kind remain valid.
  const char alphabet[] = "0123456789012345678901234567890123456789+-. e";
  for (int i = 0; i < 200000; ++i) {
    std::string t;
    // Kind 0 puts a sign in front, kind 1 up to three leading zeros, kind 2 leaves plain digits,
    // and kind 3 mixes in characters from the alphabet.
    const int kind = static_cast<int>(rng() % 4);
    if (kind == 0) t += (rng() % 2) ? "-" : "+";
    if (kind == 1) t += std::string(rng() % 4, '0');
    // Lengths of 0 to 21 cover the empty text, a bare sign, and values beyond the 19 digits of the
    // largest 64-bit integer.
    const int n = static_cast<int>(rng() % 22);
    for (int k = 0; k < n; ++k) {
      // The terminating zero of the array is excluded by the - 1.
      t += kind == 3 && rng() % 8 == 0 ? alphabet[rng() % (sizeof alphabet - 1)] : static_cast<char>('0' + rng() % 10);
    }
    std::int64_t want = 0;
    std::string_view body(t);
    bool valid = !body.empty();
    if (valid && body[0] == '+') {
      body.remove_prefix(1);
      // After the plus is removed, from_chars would still accept a minus, so "+-1" would pass as
      // -1 unless a digit is required here.
      valid = !body.empty() && body[0] >= '0' && body[0] <= '9';
    }
    if (valid) {
      auto r = std::from_chars(body.data(), body.data() + body.size(), want);
      // from_chars stops quietly at the first character it cannot use, so "12e" counts as valid
      // only if the end pointer is ignored; comparing it with the end of the text rejects such
      // input.
      valid = r.ec == std::errc() && r.ptr == body.data() + body.size();
    }
    auto got = parse_int(t);
    ASSERT_EQ(got.has_value(), valid) << t;
    if (valid) {
      ASSERT_EQ(*got, want) << t;
    }
  }
}
