// The NPY and NPZ readers on arbitrary bytes, through a memory file so that
// the length checks see a regular file's size. Both readers see every input
// ('P' first, as an archive's local header starts, the NPZ reader first). A
// read either gives tensors whose shapes agree with their data or throws
// IoError; anything else (a crash, a sanitizer report, another exception) is a
// finding. What was read is written again and must read back bit for bit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "memory_file.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/npy/reader.hpp"
#include "ondrel_io/npy/writer.hpp"
#include "voveve_zida/tensor/convert.hpp"

namespace {

namespace npy = ondrel_io::npy;
using npy::Tensor;

void check(const Tensor<double>& t) {
  const auto count = voveve_zida::tensor::checked_count(t.shape());
  if (!count || *count != t.numel()) std::abort();
}

bool same(const Tensor<double>& a, const Tensor<double>& b) {
  // An empty tensor may hold no buffer at all, and memcmp must not see a null pointer.
  return a.shape() == b.shape() && (a.numel() == 0 || std::memcmp(a.raw(), b.raw(), a.numel() * sizeof(double)) == 0);
}

// What the writer made must read back: an IoError there is a finding too.
template <class F>
auto must_read(F read) {
  try {
    return read();
  } catch (const ondrel_io::IoError&) {
    std::abort();
  }
}

void npy_file(const std::string& path, const std::string& out) {
  Tensor<double> t;
  try {
    t = npy::read_npy_path(path);
  } catch (const ondrel_io::IoError&) {
    return;
  }
  check(t);
  npy::write_npy_path(out, t);
  if (!same(must_read([&] { return npy::read_npy_path(out); }), t)) std::abort();
}

void npz_file(const std::string& path, const std::string& out) {
  std::map<std::string, Tensor<double>> members;
  try {
    members = npy::read_npz_path(path);
  } catch (const ondrel_io::IoError&) {
    return;
  }
  for (const auto& [name, t] : members) check(t);
  // Names that an archive cannot hold again are refused by the writer.
  try {
    npy::write_npz_path(out, members);
  } catch (const ondrel_io::IoError&) {
    return;
  }
  const auto back = must_read([&] { return npy::read_npz_path(out); });
  if (back.size() != members.size()) std::abort();
  for (const auto& [name, t] : members) {
    const auto it = back.find(name);
    if (it == back.end() || !same(it->second, t)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::MemoryFile in, out;
  in.write_all(data, size);
  if (size > 0 && data[0] == 'P') {
    npz_file(in.path, out.path);
    npy_file(in.path, out.path);
  } else {
    npy_file(in.path, out.path);
    npz_file(in.path, out.path);
  }
  return 0;
}
