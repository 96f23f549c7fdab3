#pragma once
// A file in memory for the targets whose readers take a path: each input is
// written into it whole, so the readers' size checks see a regular file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz {

struct MemoryFile {
  int fd = memfd_create("fuzz_input", 0);
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  void write_all(const std::uint8_t* data, std::size_t size) const {
    if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace fuzz
