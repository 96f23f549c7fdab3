#include "ondrel_io/excel/workbook.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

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

std::string read_whole(const std::string& path) {
  const int fd = file::open_for_reading(path);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      throw IoError::os(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::unique_ptr<Workbook> open_workbook_bytes(std::string bytes, WorkbookKind kind) {
  switch (kind) {
    case WorkbookKind::Xls: return internal::open_xls(std::move(bytes));
    case WorkbookKind::Xlsx: return internal::open_xlsx(std::move(bytes));
    case WorkbookKind::Xlsb: return internal::open_xlsb(std::move(bytes));
    case WorkbookKind::Ods: return internal::open_ods(std::move(bytes));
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
      bytes = read_whole(path);
    } catch (const IoError& e) {
      throw IoError::format(std::string("cannot open ") + kind_name(kind) + " workbook: " + e.message());
    }
    return open_workbook_bytes(std::move(bytes), kind);
  }
  std::string bytes;
  try {
    bytes = read_whole(path);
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
      return open_workbook_bytes(bytes, k);
    } catch (const IoError&) {
    }
  }
  throw IoError::format("Cannot detect file format");
}

}  // namespace ondrel_io::excel
