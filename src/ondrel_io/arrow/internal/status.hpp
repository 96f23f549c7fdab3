#pragma once
// Arrow's Status and Result as IoError, for the sources that call Arrow C++.
#include <arrow/result.h>
#include <arrow/status.h>

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_io/error.hpp"

namespace ondrel_io::arrow_status {

// Marks a pool's refusal of a buffer that the file's bytes cannot back: a
// fault of the file, reported as the file's error, where any other refused
// allocation is a want of memory.
class DeclaredBeyondData final : public arrow::StatusDetail {
 public:
  static constexpr const char* kTypeId = "ondrel_io.declared_beyond_data";
  const char* type_id() const override { return kTypeId; }
  std::string ToString() const override { return "declared beyond the file's data"; }
};

// The layer's own text ("Invalid: ...", "IOError: ...") after "Arrow/Parquet
// error: "; an allocation the memory refused (Arrow names its size) as
// MemoryLimit.
[[noreturn]] inline void fail(const arrow::Status& s) {
  // Only the writers' output stream answers Cancelled: Ctrl-C between two of
  // its pieces, handed back through Arrow's code as a status.
  if (s.IsCancelled()) throw base::Cancelled();
  if (s.IsOutOfMemory()) {
    const auto& detail = s.detail();
    if (detail && std::string_view(detail->type_id()) == DeclaredBeyondData::kTypeId)
      throw IoError::arrow_parquet("Out of memory: " + s.message());
    throw base::MemoryLimit("reading Arrow data: " + s.message());
  }
  throw IoError::arrow_parquet(s.ToString());
}

inline void check(const arrow::Status& s) {
  if (!s.ok()) fail(s);
}

template <class T>
T value(arrow::Result<T> r) {
  if (!r.ok()) fail(r.status());
  return std::move(r).ValueUnsafe();
}

// Runs `read` (a reader's work on a file's bytes) so that whatever escapes
// Arrow C++ or Parquet C++ leaves as the reader's own error: hostile bytes can
// make them throw standard exceptions (a length_error from a negative count, a
// bad_alloc from a declared size) where a Status was due. Our own errors, the
// budget's refusals and a cancellation pass through as they are; an
// allocation the system refused is a MemoryLimit naming the file's size.
template <class F>
auto guard_foreign(const char* what, std::int64_t file_bytes, F&& read) {
  try {
    return read();
  } catch (const IoError&) {
    throw;
  } catch (const ondrel_frame::FrameError&) {
    throw;
  } catch (const base::MemoryLimit&) {
    throw;
  } catch (const base::Cancelled&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw base::MemoryLimit(std::string("the table of ") + what + " of " + std::to_string(file_bytes) +
                            " bytes does not fit in memory (an allocation failed)");
  } catch (const std::exception& e) {
    throw IoError::arrow_parquet(std::string("Invalid: ") + what + " cannot be read: " + e.what());
  }
}

}  // namespace ondrel_io::arrow_status
