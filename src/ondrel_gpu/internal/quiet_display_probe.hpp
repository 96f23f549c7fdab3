#pragma once
// Keeps one harmless line of Mesa's software Vulkan driver off the process's
// standard error while a device is created.

namespace ondrel_gpu::internal {

// While it lives, file descriptor 2 goes to a temporary file; when it ends,
// everything written there is passed on to the real standard error except the
// line "error: XDG_RUNTIME_DIR is invalid or not set in the environment.".
// The driver looks for a Wayland display while it enumerates devices, and the
// Wayland client library prints that line on every machine without a
// desktop session, though nothing failed and the device works. With
// XDG_RUNTIME_DIR set the library says nothing, and nothing is redirected.
class QuietDisplayProbe {
 public:
  QuietDisplayProbe() noexcept;
  ~QuietDisplayProbe();
  QuietDisplayProbe(const QuietDisplayProbe&) = delete;
  QuietDisplayProbe& operator=(const QuietDisplayProbe&) = delete;

 private:
  void pass_on() const;

  int saved_ = -1;  // the real standard error, while redirected
  int capture_ = -1;
};

}  // namespace ondrel_gpu::internal
