#pragma once
// Opening files for the readers and writers, with failures as IoError.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/file.hpp"

namespace ondrel_io::file {

// A descriptor open for reading. Throws IoError: the system's error, or a
// fixed description for a path holding a NUL byte (which the system would
// silently cut short); base::Cancelled when Ctrl-C stopped the open (of a
// FIFO that no process opens for writing).
int open_for_reading(const std::string& path);

// A descriptor open for writing, the file created when missing and truncated
// when present (permission bits 0666 before the umask). Throws IoError as
// open_for_reading.
int create_for_writing(const std::string& path);

// create_for_writing, with whether the open truncated a file that was there
// (Opened::replaced, for base::file::WriteOut).
base::file::Opened create_file(const std::string& path);

// One read() of at most n bytes into dst, 0 only at the end of the file; a
// pread() at `offset`. Throws IoError with the system's error, base::Cancelled
// when Ctrl-C interrupted a read that was waiting (a pipe, a device).
std::size_t read_some(int fd, void* dst, std::size_t n);
std::size_t pread_some(int fd, void* dst, std::size_t n, std::uint64_t offset);

// Writes all of `bytes` to fd in pieces of base::file::kWritePiece, Ctrl-C
// answered between them, telling `out` of each (a replaced file is handed to the disk as it
// goes). Throws IoError: the system's error, or a device that takes nothing.
void write_all(int fd, std::string_view bytes, base::file::WriteOut& out);

}  // namespace ondrel_io::file
