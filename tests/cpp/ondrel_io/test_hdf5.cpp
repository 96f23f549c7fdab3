// What Python cannot reach of the HDF5 writer: files of several datasets,
// whose one symbol table node grows past its usual 8 entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ondrel_io/error.hpp"
#include "ondrel_io/hdf5/reader.hpp"
#include "ondrel_io/hdf5/writer.hpp"

namespace hdf5 = ondrel_io::hdf5;
using hdf5::Tensor;

namespace {

// Reads two bytes, low one first. The casts to unsigned char matter where char is signed: a byte
// of 0x80 or more would otherwise extend its sign into the high bits.
std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

hdf5::Hdf5Input input(const std::string& file) {
  return hdf5::Hdf5Input::from_memory(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
}

}  // namespace

TEST(Hdf5Writer, ManyDatasetsShareOneNodeOfRaisedCapacity) {
  std::vector<Tensor<double>> tensors;
  for (int i = 0; i < 21; ++i) tensors.push_back(Tensor<double>::from_vec({double(i), -double(i)}, {2}));
  // The map points into the vector, so all tensors are added first; growing it later would move
  // them and leave the pointers dangling.
  std::map<std::string, const Tensor<double>*> named;
  // The names run from d100 down to d80, so the map's order differs from the order of creation.
  for (int i = 0; i < 21; ++i) named[std::string("d").append(std::to_string(100 - i))] = &tensors[i];
  std::string file;
  auto out = hdf5::Hdf5Output::to_memory(file);
  hdf5::write_hdf5_datasets(out, named);

  EXPECT_EQ(le16(file, 16), 11);  // leaf K: 2K entries hold all 21
  const std::size_t snod = file.find("SNOD");
  ASSERT_NE(snod, std::string::npos);
  EXPECT_EQ(le16(file, snod + 6), 21);
  // An 8-byte node header is followed by 22 slots of 40 bytes, the unused one included, which puts
  // the tree 888 bytes after the node's start.
  EXPECT_EQ(file.find("TREE"), snod + 8 + 22 * 40);

  auto in = input(file);
  const auto paths = hdf5::list_hdf5_datasets(in);
  ASSERT_EQ(paths.size(), 21u);
  EXPECT_EQ(paths.front(), "d100");
  EXPECT_EQ(paths.back(), "d99");  // byte order of the names
  // Looking up each name with its own values shows that sorting did not pair names with the wrong
  // data.
  for (int i = 0; i < 21; ++i) {
    const auto t = hdf5::read_hdf5_dataset(in, std::string("d").append(std::to_string(100 - i)));
    EXPECT_EQ(t.data(), (std::vector<double>{double(i), -double(i)}));
  }
}

TEST(Hdf5Writer, NoDatasetsIsAnEmptyRootGroup) {
  std::string file;
  auto out = hdf5::Hdf5Output::to_memory(file);
  hdf5::write_hdf5_datasets(out, {});
  auto in = input(file);
  EXPECT_TRUE(hdf5::list_hdf5_datasets(in).empty());
  EXPECT_THROW(hdf5::read_hdf5_dataset(in, "x"), ondrel_io::IoError);
}
