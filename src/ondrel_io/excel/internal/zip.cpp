#include "ondrel_io/excel/internal/zip.hpp"

#include <zip.h>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_io/error.hpp"

namespace ondrel_io::excel::internal {

namespace {

constexpr std::size_t kChunk = 1 << 16;

// The library's own allocations failing is running out of memory, not a
// malformed archive.
void throw_if_out_of_memory(int code, std::size_t archive_bytes) {
  if (code == ZIP_ER_MEMORY) {
    throw base::MemoryLimit("the index of a zip archive of " + std::to_string(archive_bytes) +
                            " bytes does not fit in memory");
  }
}

std::string zip_error_text(zip_error_t* e) {
  std::string s = zip_error_strerror(e);
  zip_error_fini(e);
  return s;
}

}  // namespace

ZipArchive::ZipArchive(std::string_view bytes, const char* format) : format_(format) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    throw_if_out_of_memory(zip_error_code_zip(&err), bytes.size());
    throw IoError::format(std::string(format) + ": " + zip_error_text(&err));
  }
  archive_ = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (archive_ == nullptr) {
    zip_source_free(src);
    throw_if_out_of_memory(zip_error_code_zip(&err), bytes.size());
    throw IoError::format(std::string(format) + ": not a zip archive: " + zip_error_text(&err));
  }
  zip_error_fini(&err);
}

ZipArchive::~ZipArchive() {
  if (archive_ != nullptr) zip_discard(archive_);
}

bool ZipArchive::has(const std::string& name) const { return zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE) >= 0; }

void ZipArchive::stream(const std::string& name, const std::function<void(const char*, std::size_t)>& sink) const {
  const zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE);
  if (index < 0) throw IoError::format(std::string(format_) + ": missing part " + name);
  zip_file_t* f = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
  if (f == nullptr) {
    if (zip_error_code_zip(zip_get_error(archive_)) == ZIP_ER_MEMORY) {
      throw base::MemoryLimit(std::string(format_) + ": decompressing part " + name + " in chunks of " +
                              std::to_string(kChunk) + " bytes does not fit in memory");
    }
    throw IoError::format(std::string(format_) + ": cannot open part " + name + ": " + zip_strerror(archive_));
  }
  std::unique_ptr<char[]> buf(new char[kChunk]);
  try {
    for (;;) {
      base::check_cancel();
      const zip_int64_t n = zip_fread(f, buf.get(), kChunk);
      if (n < 0) {
        if (zip_error_code_zip(zip_file_get_error(f)) == ZIP_ER_MEMORY) {
          throw base::MemoryLimit(std::string(format_) + ": decompressing part " + name + " in chunks of " +
                                  std::to_string(kChunk) + " bytes does not fit in memory");
        }
        const std::string why = zip_file_strerror(f);
        throw IoError::format(std::string(format_) + ": cannot read part " + name + ": " + why);
      }
      if (n == 0) break;
      sink(buf.get(), static_cast<std::size_t>(n));
    }
  } catch (...) {
    zip_fclose(f);
    throw;
  }
  zip_fclose(f);
}

std::string ZipArchive::read(const std::string& name, std::size_t max_bytes) const {
  std::string out;
  stream(name, [&](const char* p, std::size_t n) {
    if (n > max_bytes - out.size()) throw IoError::format(std::string(format_) + ": part " + name + " is too large");
    out.append(p, n);
  });
  return out;
}

}  // namespace ondrel_io::excel::internal
