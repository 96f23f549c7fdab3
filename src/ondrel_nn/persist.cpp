#include "ondrel_nn/persist.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/little_endian.hpp"
#include "ondrel_nn/error.hpp"
#include "ondrel_nn/internal/file_io.hpp"
#include "voveve_zida/tensor/convert.hpp"

namespace ondrel_nn::persist {

namespace {

using variable::Tensor;

constexpr std::array<char, 4> kMagic = {'O', 'D', 'N', 'N'};
constexpr std::uint64_t kQuietNan = 0x7FF8000000000000ULL;
// The smallest record: ndim 0 and its one element.
constexpr std::uint64_t kMinRecord = 16;

constexpr std::string_view kIoReason = "I/O error during weight persistence";

[[noreturn]] void io_error() { throw NnError::invalid_parameter("io", std::string(kIoReason)); }
// A file that cannot be created or written names the system's cause.
[[noreturn]] void write_error(const internal::FileWriter& w) {
  throw NnError::invalid_parameter("io", w.failure(kIoReason));
}

void put(internal::FileWriter& w, const void* p, std::size_t n) {
  if (!w.write(p, n)) write_error(w);
}
template <class T>
void put_le(internal::FileWriter& w, T v) {
  char bytes[sizeof v];
  base::store_le(bytes, v);
  put(w, bytes, sizeof v);
}

// The elements, with every NaN replaced by the one quiet NaN. A tensor
// without NaN goes straight to the writer; one with NaN goes through a
// block of canonical copies.
void put_values(internal::FileWriter& w, const Tensor& t) {
  const double* d = t.raw();
  const std::size_t n = t.numel();
  bool has_nan = false;
  for (std::size_t i = 0; i < n; ++i) has_nan |= std::isnan(d[i]);
  if (!has_nan) {
    put(w, d, n * sizeof(double));
    return;
  }
  std::array<std::uint64_t, internal::kFileBuffer / sizeof(double)> block{};
  for (std::size_t at = 0; at < n; at += block.size()) {
    const std::size_t k = std::min(block.size(), n - at);
    for (std::size_t i = 0; i < k; ++i)
      block[i] = std::isnan(d[at + i]) ? kQuietNan : std::bit_cast<std::uint64_t>(d[at + i]);
    put(w, block.data(), k * sizeof(double));
  }
}

template <class T>
T get(internal::FileReader& r) {
  char bytes[sizeof(T)];
  if (!r.read(bytes, sizeof bytes)) io_error();
  return base::load_le<T>(bytes);
}

Tensor read_record(internal::FileReader& r) {
  const auto ndim = get<std::uint64_t>(r);
  std::vector<std::size_t> shape;
  if (!r.read_array(shape, ndim)) io_error();
  const auto count = voveve_zida::tensor::checked_count(shape);
  if (!count) io_error();
  std::vector<double> values;
  if (!r.read_array(values, *count)) io_error();
  return Tensor::from_vec(std::move(values), std::move(shape));
}

}  // namespace

void save_weights(const std::string& path, const std::vector<Variable>& params) {
  internal::FileWriter w(path);
  if (!w.ok()) write_error(w);
  put(w, kMagic.data(), kMagic.size());
  put_le(w, std::uint32_t{kWeightFileVersion});
  put_le(w, std::uint64_t{params.size()});
  for (const Variable& p : params) {
    auto value = p.read();
    const Tensor& t = value.data();
    put_le(w, std::uint64_t{t.ndim()});
    put(w, t.shape().data(), t.ndim() * sizeof(std::uint64_t));
    put_values(w, t);
  }
  if (!w.finish()) write_error(w);
}

std::vector<Tensor> load_weights(const std::string& path) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  internal::FileReader r(path);
  if (!r.ok()) io_error();
  std::array<char, 4> magic{};
  if (!r.read(magic.data(), magic.size())) io_error();
  if (magic != kMagic) throw NnError::invalid_parameter("file", "not a valid ODNN weight file");
  if (get<std::uint32_t>(r) > kWeightFileVersion)
    throw NnError::invalid_parameter("version", "file version is newer than supported");
  const auto n = get<std::uint64_t>(r);
  // Every record takes at least kMinRecord bytes: a count the file cannot
  // hold is refused before anything is set aside for it.
  if (n > UINT64_MAX / kMinRecord || !r.may_hold(n * kMinRecord)) io_error();
  std::vector<Tensor> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1024)));
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(read_record(r));
  return out;
}

}  // namespace ondrel_nn::persist
