#pragma once
// Arrow's Status and Result as IoError, for the sources that call Arrow C++.
#include <arrow/result.h>
#include <arrow/status.h>

#include <new>
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_io/error.hpp"

namespace ondrel_io::arrow_status {

// The layer's own text ("Invalid: ...", "IOError: ...") after "Arrow/Parquet error: ".
[[noreturn]] inline void fail(const arrow::Status& s) { throw IoError::arrow_parquet(s.ToString()); }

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
// budget's refusals and a cancellation pass through as they are.
template <class F>
auto guard_foreign(const char* what, F&& read) {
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
    // As Arrow reports its own pool's refusals: a status of the read.
    throw IoError::arrow_parquet(std::string("Out of memory: ") + what + " declares more than memory holds");
  } catch (const std::exception& e) {
    throw IoError::arrow_parquet(std::string("Invalid: ") + what + " cannot be read: " + e.what());
  }
}

}  // namespace ondrel_io::arrow_status
