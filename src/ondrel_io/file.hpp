#pragma once
// Opening files for the readers and writers, with failures as IoError.
#include <string>
#include <string_view>

#include "base/file.hpp"

namespace ondrel_io::file {

// A descriptor open for reading. Throws IoError: the system's error, or a
// fixed description for a path holding a NUL byte (which the system would
// silently cut short).
int open_for_reading(const std::string& path);

// A descriptor open for writing, the file created when missing and truncated
// when present (permission bits 0666 before the umask). Throws IoError as
// open_for_reading.
int create_for_writing(const std::string& path);

// create_for_writing, with whether the open truncated a file that was there
// (Opened::replaced, for base::file::WriteOut).
base::file::Opened create_file(const std::string& path);

// Writes all of `bytes` to fd in pieces of base::file::kWritePiece, Ctrl-C
// answered between them, telling `out` of each (a replaced file is handed to the disk as it
// goes). Throws IoError: the system's error, or a device that takes nothing.
void write_all(int fd, std::string_view bytes, base::file::WriteOut& out);

}  // namespace ondrel_io::file
