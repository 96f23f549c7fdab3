// The model writer's file handling: a save takes the path's place only once
// finished, and Ctrl-C is answered every few mebibytes of a long vector.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

  void put(const char* name, const std::string& bytes, mode_t mode = 0644) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
    ::chmod(path(name).c_str(), mode);
  }

  // What the folder holds: each name with its link target, or its
  // permission bits and bytes.
  std::map<std::string, std::string> listing() const {
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (e.is_symlink()) {
        out[name] = "link to " + fs::read_symlink(e.path()).string();
      } else {
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        std::ostringstream text;
        text << std::oct << (st.st_mode & 07777) << ' ' << std::ifstream(e.path(), std::ios::binary).rdbuf();
        out[name] = text.str();
      }
    }
    return out;
  }

  fs::path dir_;
};

// What the path is before the save: nothing, a file, or a symbolic link to one.
enum class Before { absent, file, link };

class StoppedSave : public ModelFile, public ::testing::WithParamInterface<Before> {};

TEST_P(StoppedSave, StopsInsideALongVectorAndLeavesThePathAsItWas) {
  if (GetParam() == Before::file) put("m", "the previous model", 0600);
  if (GetParam() == Before::link) {
    put("target", "the previous model", 0600);
    fs::create_symlink("target", path("m"));
  }
  const auto before = listing();
  {
    // Question 1 comes before the open; 3 falls 8 MiB into the vector.
    counting_host::Host host(3);
    BinWriter w = BinWriter::create(path("m"), "T");
    EXPECT_THROW(w.write_option_vec_float(long_vector()), base::Cancelled);
    EXPECT_EQ(counting_host::asked, 3);
    // the bytes so far are in a file of their own, not at the path
    std::uintmax_t written = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_))
      if (!before.count(e.path().filename().string())) written += e.file_size();
    EXPECT_GE(written, std::uintmax_t{8} << 20);
    EXPECT_LT(written, long_vector().size() * 8);
  }
  EXPECT_EQ(listing(), before);
}

INSTANTIATE_TEST_SUITE_P(Paths, StoppedSave, ::testing::Values(Before::absent, Before::file, Before::link),
                         [](const ::testing::TestParamInfo<Before>& info) {
                           return std::string(info.param == Before::absent ? "absent"
                                              : info.param == Before::file ? "a_file"
                                                                           : "a_link_to_a_file");
                         });

TEST_F(ModelFile, AsksTheHostEveryFewMebibytesNotPerValue) {
  counting_host::Host host(0);
  BinWriter w = BinWriter::create(path("m"), "T");
  w.write_option_vec_float(long_vector());
  w.finish();
  // 32 MiB: the open, one per 4 MiB piece and the last before the rename
  // (one per 8 KiB buffer would be 4096)
  EXPECT_GE(counting_host::asked, 9);
  EXPECT_LE(counting_host::asked, 12);
  BinReader r = BinReader::open(path("m"), "T");
  EXPECT_EQ(r.read_option_vec_float(), long_vector());
}

TEST_F(ModelFile, AFinishedSaveTakesThePathsPlaceWithItsPermissionsAndLinks) {
  put("file", "the previous model", 0640);
  put("target", "the previous model", 0600);
  fs::create_symlink("target", path("link"));
  fs::create_symlink("missing", path("dangling"));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const char* name : {"new", "file", "link", "dangling"}) {
    BinWriter w = BinWriter::create(path(name), "T");
    w.write_f64(2.5);
    w.finish();
    BinReader r = BinReader::open(path(name), "T");
    EXPECT_EQ(r.read_f64(), 2.5) << name;
  }
  const auto after = listing();
  std::vector<std::string> names;
  for (const auto& [name, what] : after) names.push_back(name + ": " + what.substr(0, what.find(' ')));
  // a link that names nothing is written through, creating what it names
  std::ostringstream fresh;
  fresh << std::oct << (0666 & ~mask);
  EXPECT_EQ(names, (std::vector<std::string>{"dangling: link", "file: 640", "link: link", "missing: " + fresh.str(),
                                             "new: " + fresh.str(), "target: 600"}));
}

TEST_F(ModelFile, AnUnfinishedSaveWrittenInPlaceLeavesAFileNoLoadAccepts) {
  // A link that names nothing is the regular file written in place.
  fs::create_symlink("missing", path("m"));
  {
    BinWriter w = BinWriter::create(path("m"), "T");
    w.write_option_vec_float(long_vector());
  }
  EXPECT_EQ(fs::file_size(path("missing")), 0u);
  EXPECT_THROW(BinReader::open(path("m"), "T"), MlError);
}

}  // namespace
