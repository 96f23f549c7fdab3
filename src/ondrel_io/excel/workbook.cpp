#include "ondrel_io/excel/workbook.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "base/memory.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/excel/internal/kinds.hpp"
#include "ondrel_io/file.hpp"

namespace ondrel_io::excel {

namespace {

constexpr std::string_view kCompoundMagic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr std::string_view kZipMagic("PK\x03\x04", 4);
constexpr WorkbookKind kTrialOrder[] = {WorkbookKind::Xls, WorkbookKind::Xlsx, WorkbookKind::Xlsb, WorkbookKind::Ods};

const char* kind_name(WorkbookKind k) noexcept {
  switch (k) {
    case WorkbookKind::Xls: return "xls";
    case WorkbookKind::Xlsx: return "xlsx";
    case WorkbookKind::Xlsb: return "xlsb";
    case WorkbookKind::Ods: return "ods";
  }
  return "";
}

// The whole file, its size asked of the memory budget first. `what` names
// the file in the refusal ("an xlsx workbook"); an allocation that fails
// anyway is a refusal too.
std::string read_whole(const std::string& path, const std::string& what) {
  const int fd = file::open_for_reading(path);
  std::string out;
  std::uint64_t size = 0;
  try {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      size = static_cast<std::uint64_t>(st.st_size);
      base::require_memory(size, what + " of " + std::to_string(size) + " bytes");
      out.reserve(size);
    }
    char buf[1 << 16];
    for (;;) {
      const std::size_t n = file::read_some(fd, buf, sizeof buf);
      if (n == 0) break;
      out.append(buf, n);
    }
  } catch (const std::bad_alloc&) {
    ::close(fd);
    throw base::MemoryLimit(what + " of " + std::to_string(std::max<std::uint64_t>(size, out.size())) +
                            " bytes does not fit in memory");
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return out;
}

}  // namespace

std::unique_ptr<Workbook> open_workbook_bytes(std::string bytes, WorkbookKind kind) {
  const std::size_t size = bytes.size();
  try {
    switch (kind) {
      case WorkbookKind::Xls: return internal::open_xls(std::move(bytes));
      case WorkbookKind::Xlsx: return internal::open_xlsx(std::move(bytes));
      case WorkbookKind::Xlsb: return internal::open_xlsb(std::move(bytes));
      case WorkbookKind::Ods: return internal::open_ods(std::move(bytes));
    }
  } catch (const std::bad_alloc&) {
    throw base::MemoryLimit(std::string(kind_name(kind)) + ": opening a workbook of " + std::to_string(size) +
                            " bytes does not fit in memory");
  }
  throw IoError::format("unknown workbook kind");
}

bool kind_from_extension(std::string_view path, WorkbookKind& out) noexcept {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name whose only dot is its first character has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext == "xls" || ext == "xla") {
    out = WorkbookKind::Xls;
  } else if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") {
    out = WorkbookKind::Xlsx;
  } else if (ext == "xlsb") {
    out = WorkbookKind::Xlsb;
  } else if (ext == "ods") {
    out = WorkbookKind::Ods;
  } else {
    return false;
  }
  return true;
}

std::unique_ptr<Workbook> open_workbook(const std::string& path) {
  WorkbookKind kind;
  if (kind_from_extension(path, kind)) {
    std::string bytes;
    try {
      bytes = read_whole(path, std::string("an ") + kind_name(kind) + " workbook");
    } catch (const IoError& e) {
      throw IoError::format(std::string("cannot open ") + kind_name(kind) + " workbook: " + e.message());
    }
    return open_workbook_bytes(std::move(bytes), kind);
  }
  std::string bytes;
  try {
    bytes = read_whole(path, "a workbook");
  } catch (const IoError&) {
    throw IoError::format("Cannot detect file format");
  }
  const bool compound = bytes.size() >= 8 && std::string_view(bytes).substr(0, 8) == kCompoundMagic;
  const bool zip = bytes.size() >= 4 && std::string_view(bytes).substr(0, 4) == kZipMagic;
  for (WorkbookKind k : kTrialOrder) {
    // Only kinds whose container the bytes start like are tried; each trial
    // gets its own copy, as a failed opener has consumed its bytes.
    if ((k == WorkbookKind::Xls && !compound) || (k != WorkbookKind::Xls && !zip)) continue;
    try {
      base::require_memory(bytes.size(), std::string("a copy of a workbook of ") + std::to_string(bytes.size()) + " bytes");
      return open_workbook_bytes(bytes, k);
    } catch (const IoError&) {
    } catch (const std::bad_alloc&) {
      throw base::MemoryLimit("a copy of a workbook of " + std::to_string(bytes.size()) + " bytes does not fit in memory");
    }
  }
  throw IoError::format("Cannot detect file format");
}

}  // namespace ondrel_io::excel
