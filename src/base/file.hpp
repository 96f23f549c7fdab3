#pragma once
// Opening files by path. Failures are returned, not thrown: each library turns
// them into its own error.
#include <string>

namespace base::file {

struct Opened {
  int fd = -1;               // the descriptor, or -1
  int os_error = 0;          // errno when the system refused
  bool nul_in_path = false;  // refused before asking the system
  bool ok() const noexcept { return fd >= 0; }
};

// A descriptor open for reading. A path holding a NUL byte is refused: the
// system would silently cut it short there and open another file.
Opened open_for_reading(const std::string& path) noexcept;

// A descriptor open for writing, the file created when missing and truncated
// when present (permission bits 0666 before the umask). Refuses a NUL byte as
// open_for_reading.
Opened create_for_writing(const std::string& path) noexcept;

}  // namespace base::file
