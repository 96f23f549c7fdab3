#pragma once
// Keeps one harmless line of Mesa's Vulkan device-selection layer off the
// process's standard error while a layer instance is created.

#include <mutex>

namespace ondrel_gpu::internal {

// Mesa's implicit device-selection layer looks for a Wayland display while it
// orders the devices, and the Wayland client library then prints
// "error: XDG_RUNTIME_DIR is invalid or not set in the environment." on every
// machine without a desktop session, though nothing failed and the device
// works. Without a session there is no display device for the layer to put
// first either, so while this object lives the layer is switched off through
// the loader's own switch, NODEVICE_SELECT=1, which the loader reads when the
// instance is created; the destructor removes it again, so child processes
// never see it. Standard error itself is never touched.
//
// Nothing is changed when XDG_RUNTIME_DIR is set (the library is silent then),
// nor when the user set NODEVICE_SELECT or chose a device through the layer's
// own MESA_VK_DEVICE_SELECT variables. Instances of this library are created
// one at a time, so that one creation never takes the switch away from another.
class QuietDisplayProbe {
 public:
  QuietDisplayProbe() noexcept;
  ~QuietDisplayProbe();
  QuietDisplayProbe(const QuietDisplayProbe&) = delete;
  QuietDisplayProbe& operator=(const QuietDisplayProbe&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
  bool set_ = false;
};

}  // namespace ondrel_gpu::internal
