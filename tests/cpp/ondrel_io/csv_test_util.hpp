/*
 * Gives the CSV tests a scratch directory that lives as long as its TempDir object, and flattens
 * the columns of a frame into plain vectors that can be compared in one expectation.
 */
#pragma once
// Temporary files and column accessors shared by the CSV tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/series/string.hpp"

namespace csv_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ondrel_io_csv_XXXXXX").string();
    // mkdtemp replaces the six X in place, so tmpl holds the real directory name only after this
    // call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream f(path(name), std::ios::binary);
    f << bytes;
    // The stream closes as the function returns, so the caller finds the bytes already flushed.
    return path(name);
  }
  static std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path dir_;
};

// Every cell of a column as an optional text (nothing for a null).
inline std::vector<std::optional<std::string>> cells(const ondrel_frame::dataframe::DataFrame& df,
                                                     std::string_view name) {
  const auto& col = df.column(name);
  std::vector<std::optional<std::string>> out;
  for (std::size_t i = 0; i < col.len(); ++i) {
    if (col.is_null(i)) {
      // A null stays an empty optional, which keeps it distinct from a cell whose text is empty.
      out.emplace_back();
    } else {
      out.emplace_back(col.display_value(i));
    }
  }
  return out;
}

inline std::vector<std::string> names(const ondrel_frame::dataframe::DataFrame& df) {
  std::vector<std::string> out;
  for (auto n : df.column_names()) out.emplace_back(n);
  return out;
}

using Cells = std::vector<std::optional<std::string>>;

}  // namespace csv_test
