// The HDF5 reader on arbitrary bytes: listing, then reading every path listed
// and a few fixed ones. Each call either gives its result or throws IoError;
// anything else (a crash, a hang, a sanitizer report, another exception) is a
// finding, except a MemoryLimit for a dataset whose storage was never written
// and whose declared size goes past the (capped) budget: nothing in the file
// bounds it. A dataset read is written back and must read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "base/memory.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/hdf5/reader.hpp"
#include "ondrel_io/hdf5/writer.hpp"

namespace {

namespace hdf5 = ondrel_io::hdf5;

hdf5::Hdf5Input input(std::span<const std::uint8_t> bytes) { return hdf5::Hdf5Input::from_memory(bytes); }

void round_trip(const hdf5::Tensor<double>& t) {
  if (t.ndim() > 255) return;
  std::string file;
  {
    auto out = hdf5::Hdf5Output::to_memory(file);
    hdf5::write_hdf5_dataset(out, "x", t);
  }
  auto in = input(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  try {
    const auto back = hdf5::read_hdf5_dataset(in, "x");
    if (back.shape() != t.shape()) std::abort();
    if (!t.data().empty() && std::memcmp(back.raw(), t.raw(), 8 * t.data().size()) != 0) std::abort();
  } catch (const ondrel_io::IoError&) {
    std::abort();  // our own file must read
  }
}

void read(std::span<const std::uint8_t> bytes, const std::string& path) {
  try {
    auto in = input(bytes);
    round_trip(hdf5::read_hdf5_dataset(in, path));
  } catch (const ondrel_io::IoError&) {
  } catch (const base::MemoryLimit&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool capped = (base::cap_memory_budget(std::uint64_t{16} << 20), true);
  (void)capped;
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    auto in = input(bytes);
    for (const auto& path : hdf5::list_hdf5_datasets(in)) read(bytes, path);
  } catch (const ondrel_io::IoError&) {
  }
  for (const char* path : {"x", "a/b", "/"}) read(bytes, path);
  return 0;
}
