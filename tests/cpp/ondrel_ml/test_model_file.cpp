// The model writer's file handling: a save rewrites the file in place, an
// unfinished one leaves it empty, and Ctrl-C is answered every few mebibytes
// of a long vector.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../counting_host.hpp"
#include "base/cancel.hpp"
#include "ondrel_ml/error.hpp"
#include "ondrel_ml/persist/model_file.hpp"

namespace {

namespace fs = std::filesystem;
using ondrel_ml::MlError;
using ondrel_ml::persist::BinReader;
using ondrel_ml::persist::BinWriter;

// 32 MiB of values: eight write pieces.
const std::vector<double>& long_vector() {
  static const std::vector<double> v = [] {
    std::vector<double> out(std::size_t{4} << 20);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(i) * 0.5;
    return out;
  }();
  return v;
}

class ModelFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/model-file-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  struct stat status(const char* name) const {
    struct stat st {};
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0) << name;
    return st;
  }

  fs::path dir_;
};

TEST_F(ModelFile, AsksTheHostEveryFewMebibytesNotPerValue) {
  counting_host::Host host(0);
  BinWriter w = BinWriter::create(path("m"), "T");
  w.write_option_vec_float(long_vector());
  w.finish();
  // 32 MiB: the open, one per 4 MiB piece and the last before the save
  // reports success (one per 8 KiB buffer would be 4096)
  EXPECT_GE(counting_host::asked, 9);
  EXPECT_LE(counting_host::asked, 12);
  BinReader r = BinReader::open(path("m"), "T");
  EXPECT_EQ(r.read_option_vec_float(), long_vector());
}

TEST_F(ModelFile, AFinishedSaveRewritesTheFileThroughItsLinkKeepingItsInodeAndPermissions) {
  std::ofstream(path("target"), std::ios::binary) << "the previous model, longer than the new one";
  ::chmod(path("target").c_str(), 0640);
  fs::create_symlink("target", path("link"));
  const struct stat before = status("target");
  {
    BinWriter w = BinWriter::create(path("link"), "T");
    w.write_f64(2.5);
    w.finish();
  }
  EXPECT_TRUE(fs::is_symlink(path("link")));
  const struct stat after = status("target");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // the header, 4 + 4 + 4 + 1 bytes, and the value: nothing of the previous bytes
  EXPECT_EQ(after.st_size, 21);
  BinReader r = BinReader::open(path("target"), "T");
  EXPECT_EQ(r.read_f64(), 2.5);
}

TEST_F(ModelFile, AStoppedSaveEmptiesTheFileItWrote) {
  std::ofstream(path("m"), std::ios::binary) << "the previous model";
  const ino_t inode = status("m").st_ino;
  {
    // Question 1 comes before the open; 3 falls 8 MiB into the vector.
    counting_host::Host host(3);
    BinWriter w = BinWriter::create(path("m"), "T");
    EXPECT_THROW(w.write_option_vec_float(long_vector()), base::Cancelled);
    EXPECT_EQ(counting_host::asked, 3);
    // the bytes so far are in the file itself
    EXPECT_GE(status("m").st_size, off_t{8} << 20);
  }
  EXPECT_EQ(status("m").st_ino, inode);
  EXPECT_EQ(status("m").st_size, 0);
  EXPECT_THROW(BinReader::open(path("m"), "T"), MlError);
}

}  // namespace
