#pragma once
// Writing a whole file for the library's save operations.
#include <cstdint>
#include <span>
#include <string>

namespace varodo_duz::internal {

// Creates or truncates `path` and writes every byte. Throws VizError::IoError
// with the system's description when the file cannot be opened or written,
// base::Cancelled when Ctrl-C stops the open or the write (a FIFO that no
// process reads).
void write_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace varodo_duz::internal
