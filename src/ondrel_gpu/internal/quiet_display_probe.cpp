/*
 * Sets an environment variable for the object's lifetime, under a process-wide lock.
 */
#include "ondrel_gpu/internal/quiet_display_probe.hpp"

#include <cstdlib>

namespace ondrel_gpu::internal {

namespace {

constexpr const char* kSwitch = "NODEVICE_SELECT";

std::mutex& creation_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

QuietDisplayProbe::QuietDisplayProbe() noexcept : lock_(creation_mutex()) {
  for (const char* name : {"XDG_RUNTIME_DIR", kSwitch, "MESA_VK_DEVICE_SELECT",
                           "MESA_VK_DEVICE_SELECT_FORCE_DEFAULT_DEVICE"}) {
    // A variable set to an empty string counts too.
    if (std::getenv(name) != nullptr) return;
  }
  set_ = ::setenv(kSwitch, "1", 0) == 0;
}

QuietDisplayProbe::~QuietDisplayProbe() {
  // This runs before lock_ is destroyed, so the variable goes while the lock is held.
  if (set_) ::unsetenv(kSwitch);
}

}  // namespace ondrel_gpu::internal
