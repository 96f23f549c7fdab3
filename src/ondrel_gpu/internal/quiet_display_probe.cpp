#include "ondrel_gpu/internal/quiet_display_probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ondrel_gpu::internal {

namespace {

constexpr std::string_view kNoise = "error: XDG_RUNTIME_DIR is invalid or not set in the environment.";

void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

QuietDisplayProbe::QuietDisplayProbe() noexcept {
  if (std::getenv("XDG_RUNTIME_DIR") != nullptr) return;
  std::fflush(stderr);
  char path[] = "/tmp/dizidoda-stderr-XXXXXX";
  capture_ = ::mkstemp(path);
  if (capture_ < 0) return;
  ::unlink(path);
  saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0 || ::dup2(capture_, 2) < 0) {
    if (saved_ >= 0) ::close(saved_);
    ::close(capture_);
    saved_ = capture_ = -1;
  }
}

QuietDisplayProbe::~QuietDisplayProbe() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  try {
    pass_on();
  } catch (...) {  // out of memory for a few lines of text: they are dropped
  }
  ::close(capture_);
}

void QuietDisplayProbe::pass_on() const {
  std::string text;
  char buf[4096];
  if (::lseek(capture_, 0, SEEK_SET) == 0) {
    for (ssize_t n; (n = ::read(capture_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const std::string_view with_end = end == std::string_view::npos ? rest : rest.substr(0, end + 1);
    if (line != kNoise) write_all(2, with_end);
    rest.remove_prefix(with_end.size());
  }
}

}  // namespace ondrel_gpu::internal
