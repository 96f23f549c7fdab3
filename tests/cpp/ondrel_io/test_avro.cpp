// What Python cannot reach of the Avro writer: the column types no Python
// table holds (narrow and unsigned integers, singles), written as the longs,
// floats and booleans of the schema and read back as the reader's kinds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/series/series.hpp"
#include "ondrel_io/avro/reader.hpp"
#include "ondrel_io/avro/writer.hpp"

using ondrel_frame::DataFrame;
using ondrel_frame::DType;
using ondrel_frame::series::Series;
namespace avro = ondrel_io::avro;

namespace {

template <class T>
std::unique_ptr<Series<T>> col(const char* name, std::vector<T> v) {
  return std::make_unique<Series<T>>(name, std::move(v));
}

// The output writes into the caller's string, so file is declared before out and outlives it.
std::string written(const DataFrame& df) {
  std::string file;
  auto out = avro::AvroOutput::to_memory(file);
  avro::write_avro(out, df);
  return file;
}

// The span only views the bytes of file, which must stay alive until read_avro returns.
DataFrame read_back(const std::string& file) {
  auto in = avro::AvroInput::from_memory(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  return avro::read_avro(in);
}

std::string varint(std::int64_t v) {
  std::string s;
  avro::zigzag_encode_i64(s, v);
  return s;
}

}  // namespace

// Follows each narrow type through the file and back. Signed and unsigned integers other than u8
// become longs, u8 becomes a boolean, and float stays a 4-byte float that is read back as a
// double.
TEST(AvroWriter, EveryIntegerWidthIsALongAndSinglesStayFloats) {
  std::vector<ondrel_frame::dataframe::SeriesBox> cols;
  cols.push_back(col<std::int32_t>("i32", {-7, std::numeric_limits<std::int32_t>::max()}));
  cols.push_back(col<std::int16_t>("i16", {-300, 5}));
  cols.push_back(col<std::int8_t>("i8", {-128, 1}));
  cols.push_back(col<std::uint64_t>("u64", {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63}));
  cols.push_back(col<std::uint32_t>("u32", {4294967295u, 0}));
  cols.push_back(col<std::uint16_t>("u16", {65535, 2}));
  cols.push_back(col<std::uint8_t>("u8", {5, 0}));
  cols.push_back(col<float>("f32", {0.1f, -2.5f}));
  const DataFrame df(std::move(cols));
  const std::string file = written(df);
  EXPECT_NE(file.find("{\"name\":\"u8\",\"type\":\"boolean\"},{\"name\":\"f32\",\"type\":\"float\"}"),
            std::string::npos);

  // The first row's cells, in column order, right after the block's two longs.
  float tenth = 0.1f;
  // The u64 maximum has all bits set, which as a signed long is -1, hence varint(-1) for the
  // fourth cell. The u8 value 5 is written as the boolean byte 1, so the number itself is lost.
  std::string row0 = varint(-7) + varint(-300) + varint(-128) + varint(-1) +
                     varint(4294967295) + varint(65535) + std::string(1, '\x01');
  // Avro stores a float as four little-endian bytes, so copying the memory of tenth matches on a
  // little-endian host.
  row0.append(reinterpret_cast<const char*>(&tenth), 4);
  EXPECT_NE(file.find(row0), std::string::npos);

  const DataFrame back = read_back(file);
  auto types = back.dtypes();
  EXPECT_EQ(std::vector<DType>(types.begin(), types.begin() + 6), std::vector<DType>(6, DType::I64));
  EXPECT_EQ(types[6], DType::U8);
  EXPECT_EQ(types[7], DType::F64);
  // The upper half of the u64 range comes back negative: 2^64-1 reads as -1 and 2^63 as INT64_MIN.
  EXPECT_EQ(back.column("u64").as<Series<std::int64_t>>()->data, (std::vector<std::int64_t>{-1, INT64_MIN}));
  EXPECT_EQ(back.column("u8").as<Series<std::uint8_t>>()->data, (std::vector<std::uint8_t>{1, 0}));
  // The expected value is double(0.1f), not 0.1: widening is exact and keeps the rounding of the
  // single.
  EXPECT_EQ(back.column("f32").as<Series<double>>()->data, (std::vector<double>{double(0.1f), -2.5}));
  EXPECT_EQ(back.column("i8").null_count(), 0u);
}

// Zigzag maps 0, -1, 1 to 0, 1, 2, and each byte then carries seven bits, low group first. So -64
// becomes 127 and fits in one byte, while 64 becomes 128 and takes 80 01. INT64_MIN becomes
// 2^64-1, whose 64 bits need nine full bytes and a tenth for the last bit.
TEST(AvroWriter, ZigzagVarintsTakeOneToTenBytes) {
  // Built by count, because a "\0" literal would compare as an empty string.
  EXPECT_EQ(varint(0), std::string(1, '\0'));
  EXPECT_EQ(varint(-1), "\x01");
  EXPECT_EQ(varint(1), "\x02");
  EXPECT_EQ(varint(-64), "\x7f");
  EXPECT_EQ(varint(64), "\x80\x01");
  EXPECT_EQ(varint(INT64_MIN), "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01");
  for (const std::int64_t v : {INT64_MIN, INT64_MAX, std::int64_t{-1} << 40, std::int64_t{12345}}) {
    const std::string s = varint(v);
    auto in = avro::AvroInput::from_memory(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    EXPECT_EQ(avro::zigzag_decode_i64(in), v);
  }
}
