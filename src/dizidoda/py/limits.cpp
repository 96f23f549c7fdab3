#include "dizidoda/py/limits.hpp"

#include <Python.h>

#include "base/cancel.hpp"
#include "base/memory.hpp"

namespace dizidoda::py {

namespace {

// Only the thread holding the interpreter can run signal handlers; a worker
// thread of a parallel loop answers false and leaves the test to the caller's
// thread. PyErr_CheckSignals is one flag load when no signal is pending.
bool python_signal_pending() noexcept {
  if (!PyGILState_Check()) return false;
  return PyErr_CheckSignals() != 0;
}

}  // namespace

void install_cancel_check() noexcept { base::set_cancel_hook(&python_signal_pending); }

// A float or int object takes about 40 bytes besides its list slot.
void require_room_for(std::uint64_t n, std::string_view what) {
  constexpr std::uint64_t kBytesPerItem = 48;
  base::require_memory(base::bytes_for(n, kBytesPerItem), what);
}

}  // namespace dizidoda::py
