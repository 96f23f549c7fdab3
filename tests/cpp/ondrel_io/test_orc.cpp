// What Python cannot reach of the ORC code: the wire format's edge cases, the
// run-length encodings byte for byte, zlib chunking on writing, and the
// column types no Python table holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/series/series.hpp"
#include "ondrel_frame/series/string.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/orc/encoding.hpp"
#include "ondrel_io/orc/proto.hpp"
#include "ondrel_io/orc/reader.hpp"
#include "ondrel_io/orc/stripe.hpp"
#include "ondrel_io/orc/writer.hpp"

namespace orc = ondrel_io::orc;
using ondrel_frame::DataFrame;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringSeries;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The result only points into the string, so the string must outlive it and stay unchanged.
std::span<const std::uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A call that does not throw gives "no error", so a missing failure shows up as a text mismatch.
// Exceptions of other types pass through and fail the test.
std::string message_of(auto&& f) {
  try {
    f();
  } catch (const ondrel_io::IoError& e) {
    return e.display();
  }
  return "no error";
}

}  // namespace

TEST(OrcProto, PostScriptBytes) {
  orc::PostScript ps;
  ps.version = {0, 12};
  ps.magic = "ORC";
  // Each tag is the field number times 8 plus the wire type: 0x10 is field 2 as a varint. The
  // default block size 262144 is the varint 80 80 10, and zero values are written out as well. The
  // version numbers each carry their own 0x20 tag.
  EXPECT_EQ(bytes(ps.encode()), (Bytes{0x10, 0x00, 0x18, 0x80, 0x80, 0x10, 0x20, 0x00, 0x20, 0x0C, 0x3A, 0x03, 'O', 'R', 'C'}));
  const auto empty = orc::PostScript::parse({});
  EXPECT_EQ(empty.compression, orc::CompressionKind::None);
  EXPECT_EQ(empty.compression_block_size, 262144u);
  EXPECT_TRUE(empty.version.empty() && empty.magic.empty());
  // A repeated number may arrive packed, under one tag with a length, or as one tag per value. The
  // parser has to take both.
  const Bytes packed{0x22, 0x02, 0x00, 0x0C};
  const Bytes single{0x20, 0x00, 0x20, 0x0C};
  EXPECT_EQ(orc::PostScript::parse(packed).version, (std::vector<std::uint32_t>{0, 12}));
  EXPECT_EQ(orc::PostScript::parse(single).version, (std::vector<std::uint32_t>{0, 12}));
}

TEST(OrcProto, Failures) {
  // The 0x49 and 0x4D entries are field 9 with fixed-size values that are one byte short. Other
  // entries stop after a tag, use wire types 3 and 4, or declare a length beyond the input.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{0x08}, "unexpected end of varint"},
      {{0x1B}, "unknown protobuf wire type: 3"},
      {{0x0C}, "unknown protobuf wire type: 4"},
      {{0x49, 1, 2, 3, 4, 5, 6, 7}, "truncated fixed64"},
      {{0x4D, 1, 2, 3}, "truncated fixed32"},
      {{0x10, 0x06}, "unknown ORC compression kind: 6"},
      {{0x3A, 0x05, 'O'}, "truncated magic string"},
      {{0x22, 0x03, 0x00}, "unexpected end of varint"},
  };
  // The init capture gives the lambda an ordinary reference in place of a structured binding.
  for (const auto& [b, text] : cases)
    EXPECT_EQ(message_of([&b = b] { orc::PostScript::parse(b); }), "format error: " + text);
  EXPECT_EQ(message_of([&] { orc::Footer::parse(Bytes{0x22, 0x02, 0x08, 0x12}); }),
            "format error: unknown ORC type kind: 18");
  EXPECT_EQ(message_of([&] { orc::StripeFooter::parse(Bytes{0x12, 0x02, 0x08, 0x04}); }),
            "format error: unknown ORC column encoding kind: 4");
  // The stream entry holds only field 2, so its kind falls back to Data.
  const auto sf = orc::StripeFooter::parse(Bytes{0x0A, 0x02, 0x10, 0x03});
  EXPECT_EQ(sf.streams.at(0).kind, orc::StreamKind::Data);
}

TEST(OrcProto, TenByteVarints) {
  // Nine bytes carry 63 bits, so the tenth may add only bit 63. Turning it into 0x81 sets the
  // continuation bit and asks for an eleventh byte.
  const Bytes top{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_EQ(orc::decode_varint(top).value, std::uint64_t{1} << 63);
  Bytes too_long = top;
  too_long[9] = 0x81;
  EXPECT_EQ(message_of([&] { orc::decode_varint(too_long); }), "format error: varint too long");
}

TEST(OrcEncoding, ByteRunsAndLiterals) {
  struct Case {
    Bytes values, encoded;
  };
  // No value comes three times in a row, so all of these stay literals. Entries 127 and 128 are
  // both 127, but a pair is too short for a run.
  const auto byte = [](int i) { return static_cast<std::uint8_t>(i % 2 ? i : 255 - i); };
  Bytes b128;
  for (int i = 0; i < 128; ++i) b128.push_back(byte(i));
  Bytes b129 = b128;
  b129.push_back(byte(128));
  Bytes lit128 = b128;
  // A literal group starts with its negated length, and 0x80 is -128, the longest possible. The
  // 129th value therefore opens a new group with 0xFF, or -1.
  lit128.insert(lit128.begin(), 0x80);
  Bytes lit129 = lit128;
  lit129.insert(lit129.end(), {0xFF, b129.back()});
  // A run's header is its length minus 3, so 0x7F covers 130 equal bytes and the 131st is left as
  // a single literal.
  const std::vector<Case> cases = {
      {Bytes(130, 7), {0x7F, 7}},
      {Bytes(131, 7), {0x7F, 7, 0xFF, 7}},
      {{5, 5, 6}, {0xFD, 5, 5, 6}},
      {b128, lit128},
      {b129, lit129},
  };
  for (const auto& c : cases) {
    std::string out;
    orc::encode_byte_rle(out, c.values);
    EXPECT_EQ(bytes(out), c.encoded);
    EXPECT_EQ(orc::decode_byte_rle(span(out), c.values.size()), c.values);
  }
  // Header 0x01 promises a run of four but its value is missing; below, 0xFE promises two literals
  // and only one follows.
  EXPECT_EQ(message_of([] { orc::decode_byte_rle(Bytes{0x01}, 5); }), "format error: byte RLE: unexpected end of run data");
  EXPECT_EQ(message_of([] { orc::decode_byte_rle(Bytes{0xFE, 1}, 5); }),
            "format error: byte RLE: unexpected end of literal data");
}

TEST(OrcEncoding, Booleans) {
  std::string out;
  orc::encode_booleans(out, Bytes{1, 0, 1});
  // Bits fill each byte from the high end: 1, 0, 1 gives 0xA0, stored as one literal byte.
  EXPECT_EQ(bytes(out), (Bytes{0xFF, 0xA0}));
  EXPECT_EQ(orc::decode_booleans(span(out), 3), (Bytes{1, 0, 1}));
  // The unused low bits decode as zeros, so only the count passed in tells real values from
  // padding.
  EXPECT_EQ(orc::decode_booleans(span(out), 8), (Bytes{1, 0, 1, 0, 0, 0, 0, 0}));
}

TEST(OrcEncoding, IntegerRunsVersionOne) {
  struct Case {
    std::vector<std::int64_t> values;
    bool is_signed;
    Bytes encoded;  // empty: only the round trip is checked
  };
  std::vector<std::int64_t> distinct(200);
  for (int i = 0; i < 200; ++i) distinct[i] = i * i - 500;  // no two equal differences in a row
  // The run 1, 2, 3 is length 3 as 0x00, step 1, then the start 1 in zigzag form as 0x02. A step
  // of 1000 does not fit the single signed byte a run has for it. The INT64 extremes would
  // overflow a plain signed subtraction.
  const std::vector<Case> cases = {
      {{1, 2, 3}, true, {0x00, 0x01, 0x02}},
      {{-1}, true, {0xFF, 0x01}},
      {{300}, false, {0xFF, 0xAC, 0x02}},
      {{0, 1000, 2000, 3000}, true, {}},
      {{INT64_MIN, INT64_MAX, 0, -1}, true, {}},
      {distinct, true, {}},
  };
  for (const auto& c : cases) {
    std::string out;
    orc::encode_int_rle_v1(out, c.values, c.is_signed);
    if (!c.encoded.empty()) {
      EXPECT_EQ(bytes(out), c.encoded);
    }
    // Asking for five values too many is not an error: the decoder stops when the input ends
    // between groups. The lone 0x05 further down ends inside a run and does fail.
    EXPECT_EQ(orc::decode_int_rle_v1(span(out), c.values.size() + 5, c.is_signed), c.values);
  }
  std::string out;
  orc::encode_int_rle_v1(out, distinct, true);
  // 0x80 announces 128 literals, the most one group holds, so the 200 values need a second group.
  EXPECT_EQ(static_cast<std::uint8_t>(out[0]), 0x80);
  EXPECT_EQ(message_of([] { orc::decode_int_rle_v1(Bytes{0x05}, 5, true); }),
            "format error: int RLE v1: unexpected end of run data");
}

TEST(OrcEncoding, StringSplitting) {
  const std::string abcd = "abcd";
  // The lengths cut the bytes one after another. Lengths 2 and 3 below add up to 5, one more than
  // there is.
  EXPECT_EQ(orc::decode_string_dictionary(span(abcd), std::vector<std::int64_t>{2, 2}).to_vector(),
            (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(message_of([&] { orc::decode_string_dictionary(span(abcd), std::vector<std::int64_t>{2, 3}); }),
            "format error: string dictionary: unexpected end of data");
  const std::string cut = "\xC3\xA9";  // é split in the middle
  // Each half is invalid UTF-8 by itself and becomes the three-byte replacement character, so a
  // decoded text can be longer than its stored length.
  EXPECT_EQ(orc::decode_string_dictionary(span(cut), std::vector<std::int64_t>{1, 1}).to_vector(),
            (std::vector<std::string>{"\xEF\xBF\xBD", "\xEF\xBF\xBD"}));
}

TEST(OrcZlib, ChunksAtTheBlockSizeAndStoresWhatDoesNotShrink) {
  const std::string same(1000, 'a');
  const std::string z = orc::compress(span(same), orc::CompressionKind::Zlib, orc::kDefaultBlockSize);
  // A chunk header is three bytes, low one first: twice the length, plus 1 when the chunk is
  // stored as it is. A clear lowest bit means compressed.
  EXPECT_EQ(z[0] & 1, 0);
  EXPECT_EQ(orc::decompress(span(z), orc::CompressionKind::Zlib, orc::kDefaultBlockSize), same);
  const std::string two = "\x8f\x13";
  // Two bytes would not shrink, so they are stored: 2 * 2 + 1 = 5. Empty input still gives one
  // chunk of length zero, with header 1.
  EXPECT_EQ(bytes(orc::compress(span(two), orc::CompressionKind::Zlib, orc::kDefaultBlockSize)),
            (Bytes{0x05, 0x00, 0x00, 0x8f, 0x13}));
  EXPECT_EQ(bytes(orc::compress({}, orc::CompressionKind::Zlib, orc::kDefaultBlockSize)), (Bytes{0x01, 0x00, 0x00}));

  std::mt19937_64 rng(3);
  // Random bytes do not compress, which forces stored chunks. The extra 17 bytes check that a
  // short last chunk gets its own length.
  std::string noise(3 * 262144 + 17, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::string stored = orc::compress(span(noise), orc::CompressionKind::Zlib, orc::kDefaultBlockSize);
  // four stored chunks: three of 262144 bytes and one of 17
  ASSERT_EQ(stored.size(), noise.size() + 4 * 3);
  const auto header = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(stored[at]) | (static_cast<std::uint8_t>(stored[at + 1]) << 8) |
                                      (static_cast<std::uint8_t>(stored[at + 2]) << 16));
  };
  EXPECT_EQ(header(0), 262144u * 2 + 1);
  // The fourth header comes after three full chunks, each with its own three header bytes.
  EXPECT_EQ(header(3 * (262144 + 3)), 17u * 2 + 1);
  EXPECT_EQ(orc::decompress(span(stored), orc::CompressionKind::Zlib, orc::kDefaultBlockSize), noise);
}

TEST(OrcWriter, ZlibFilesWithNullsAndStripesReadBack) {
  std::vector<ondrel_frame::dataframe::SeriesBox> cols;
  std::vector<std::int64_t> ids(25003);
  ondrel_frame::series::Mask nulls(ids.size(), 0);
  std::vector<std::string> words(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i] = static_cast<std::int64_t>(i * i % 1000);
    // Rows 4, 13, 22 and so on are null in both "id" and "w", while "i32" has none.
    nulls[i] = i % 9 == 4;
    words[i] = "w" + std::to_string(i % 37);
  }
  cols.push_back(std::make_unique<Series<std::int64_t>>(Series<std::int64_t>::with_nulls("id", ids, nulls)));
  cols.push_back(std::make_unique<StringSeries>(StringSeries::with_nulls("w", words, nulls)));
  cols.push_back(std::make_unique<Series<std::int32_t>>("i32", std::vector<std::int32_t>(ids.size(), -3)));
  const DataFrame df(std::move(cols));
  const std::string file = orc::write_orc_to_bytes(df, orc::CompressionKind::Zlib, 0);
  const DataFrame back = orc::read_orc_bytes(span(file));
  ASSERT_EQ(back.shape(), df.shape());
  // Steps of 997 keep the comparison short and still land on null rows, such as 6979. The null
  // count below covers the rows in between.
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < ids.size(); i += 997)
      EXPECT_EQ(back.columns()[c]->display_value(i), df.columns()[c]->display_value(i)) << c << " " << i;
  EXPECT_EQ(back.columns()[0]->null_count(), df.columns()[0]->null_count());
  // The 32-bit column must keep its width and not come back as a 64-bit one.
  EXPECT_EQ(back.columns()[2]->dtype(), ondrel_frame::DType::I32);
}

// A 16-bit column is not widened on writing; the call fails with an error that names the column
// and its type.
TEST(OrcWriter, NarrowColumnsAreRefusedByKind) {
  std::vector<ondrel_frame::dataframe::SeriesBox> cols;
  cols.push_back(std::make_unique<Series<std::int16_t>>("small", std::vector<std::int16_t>{1, 2}));
  const DataFrame df(std::move(cols));
  EXPECT_EQ(message_of([&] { orc::write_orc_to_bytes(df, orc::CompressionKind::None, 0); }),
            "format error: cannot encode column 'small' (dtype I16) as int");
}
