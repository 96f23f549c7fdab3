#pragma once
// Arrow's Status and Result as IoError, for the sources that call Arrow C++.
#include <arrow/result.h>
#include <arrow/status.h>

#include <utility>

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

}  // namespace ondrel_io::arrow_status
